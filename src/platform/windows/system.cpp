// The remaining DOS and BIOS services on Windows.
//   Tick count (BIOS 0040:006C): GetSystemTimeAsFileTime and
//     FileTimeToLocalFileTime, counted at the PC timer's 1193180/65536 ticks
//     a second since local midnight, as the BIOS counts.
//   Idle: Sleep until the next tick.
//   Standard output (INT 21h 40h): GetStdHandle, GetConsoleMode (is it the
//     console?), WriteFile; line feed out as CR LF.
//   Command interpreter (INT 21h 4B00h): GetEnvironmentVariableW COMSPEC,
//     else GetSystemDirectoryW and cmd.exe; CreateProcessW with "/c" and the
//     command line, this process's environment and standard handles;
//     WaitForSingleObject, CloseHandle.
//   End of process (INT 21h 4Ch): the screen flushed, then ExitProcess.
#include <windows.h>

#include "platform/hosted/clock.h"
#include "platform/hosted/cp437.h"
#include "platform/platform.h"
#include "platform/windows/windows.h"

// FILETIME counts 100-nanosecond intervals.
static const uint64_t intervals_per_microsecond = 10;

static uint64_t microseconds_since_midnight()
{
    FILETIME universal, local;
    GetSystemTimeAsFileTime(&universal);
    if (!FileTimeToLocalFileTime(&universal, &local))
        local = universal;
    uint64_t intervals = (uint64_t)local.dwHighDateTime << 32 | local.dwLowDateTime;
    return intervals / intervals_per_microsecond % clock_microseconds_per_day;
}

uint32_t pc_ticks()
{
    return clock_tick_at(microseconds_since_midnight());
}

void pc_idle()
{
    // The pause holds a finished picture: it is shown before the sleep.
    screen_flush();
    uint64_t wait = clock_until_next_tick(microseconds_since_midnight());
    Sleep((DWORD)((wait + 999) / 1000));
}

static void write_all(HANDLE handle, const char *bytes, unsigned count)
{
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, count, &written, nullptr) || written == 0)
            return; // closed, full, or the reader is gone
        bytes += written;
        count -= written;
    }
}

void pc_write_stdout(const char *bytes, unsigned count)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return;
    // On the console these bytes land among the screen's: keep the order,
    // and read the screen afresh afterwards.
    DWORD mode;
    bool console = GetConsoleMode(output, &mode);
    if (console)
        screen_flush();
    char text[256];
    unsigned used = 0;
    for (unsigned i = 0; i < count; i++) {
        if (used + 2 > sizeof text) {
            write_all(output, text, used);
            used = 0;
        }
        if (bytes[i] == '\n')
            text[used++] = '\r';
        text[used++] = bytes[i];
    }
    write_all(output, text, used);
    if (console)
        screen_forget();
}

// "C:\...\cmd.exe" /c, the command line and a NUL fit in one command line.
static const DWORD command_room = 32768;
// The interpreter's path, also the program CreateProcessW starts, so that
// no search path decides which program runs.
static wchar_t interpreter[MAX_PATH + 1];
// CreateProcessW may write to the command line it is given.
static wchar_t command[command_room];

// The command interpreter's path: COMSPEC, else cmd.exe in the system
// directory. Never a bare cmd.exe, which would be looked for in the current
// directory first. False when neither can be had.
static bool find_interpreter()
{
    DWORD length = GetEnvironmentVariableW(L"COMSPEC", interpreter, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH)
        return true;
    static const wchar_t name[] = L"\\cmd.exe";
    const DWORD name_length = sizeof name / sizeof name[0] - 1;
    length = GetSystemDirectoryW(interpreter, MAX_PATH + 1);
    if (length == 0 || length + name_length > MAX_PATH)
        return false;
    for (DWORD i = 0; i <= name_length; i++)
        interpreter[length + i] = name[i];
    return true;
}

void pc_run_command(const char *command_line)
{
    screen_flush();
    if (!find_interpreter())
        return;
    DWORD used = 0;
    command[used++] = L'"';
    for (const wchar_t *c = interpreter; *c; c++)
        command[used++] = *c;
    for (const wchar_t *c = L"\" /c "; *c; c++)
        command[used++] = *c;
    for (const unsigned char *c = (const unsigned char *)command_line;
         *c && used + 1 < command_room; c++)
        command[used++] = *c < 0x80 ? *c : cp437_unicode[*c];
    command[used] = 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (CreateProcessW(interpreter, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &child)) {
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    screen_forget();
}

void pc_exit(int status)
{
    screen_flush();
    ExitProcess((UINT)status);
}
