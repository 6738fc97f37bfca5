// The key wait on standard input, and the break check.
//   GetStdHandle, GetConsoleMode   is standard input a console?
//   ReadConsoleInputW              console input: events until one key goes
//                                  down that is not a modifier or lock key
//   ReadFile                       redirected input: one byte
//   SetConsoleCtrlHandler          Ctrl-C and Ctrl-Break as signals
//   ExitProcess                    ending on either
//
// No console mode is changed, so there is none to put back on any path:
// ReadConsoleInputW takes input events as they come, without echo and
// whatever the line mode. In the usual mode (processed input) the console
// turns Ctrl-C and Ctrl-Break into signals, which end the process with
// STATUS_CONTROL_C_EXIT (0xC000013A) wherever they arrive, as DOS ends the
// program and as Windows programs end on Ctrl-C; where the parent turned
// processed input off, Ctrl-C comes as a key with the character 3, and the
// wait ends the process the same way. Key-up events (the Enter that started
// us among them), mouse, focus and window events do not end the wait.
#include <windows.h>

#include "platform/hosted/cp437.h"
#include "platform/platform.h"
#include "platform/windows/windows.h"

static const WCHAR control_c = 3;

// Keys that only change what other keys mean.
static bool is_modifier(WORD key)
{
    switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

// Returns the key's code page 437 byte, 0 for a key without a character
// (as DOS gives 0 for an extended key), or -1 when input ends or fails.
static int read_console_key(HANDLE input)
{
    for (;;) {
        INPUT_RECORD event;
        DWORD count = 0;
        if (!ReadConsoleInputW(input, &event, 1, &count) || count == 0)
            return -1;
        if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown ||
            is_modifier(event.Event.KeyEvent.wVirtualKeyCode))
            continue;
        WCHAR character = event.Event.KeyEvent.uChar.UnicodeChar;
        if (character == control_c) {
            screen_flush();
            ExitProcess(STATUS_CONTROL_C_EXIT);
        }
        if (character == 0)
            return 0;
        int byte = cp437_from_unicode(character);
        return byte >= 0 ? byte : '?';
    }
}

int pc_read_key()
{
    screen_flush();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return -1; // no standard input: nothing to wait for
    DWORD mode;
    if (GetConsoleMode(input, &mode))
        return read_console_key(input);
    unsigned char byte;
    DWORD count = 0;
    if (!ReadFile(input, &byte, 1, &count, nullptr) || count == 0)
        return -1; // end of input
    return byte;
}

// Runs on a thread of its own. Windows's default handler would end the
// process with the same status, but not every console's does (Wine's ends
// it with 0, as if a key had been pressed), so the status is set here.
// Nothing is flushed: what the run had not yet drawn stays undrawn.
static BOOL WINAPI end_on_break(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE; // closing the window, logging off: the default handling
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

void break_handler_install()
{
    SetConsoleCtrlHandler(end_on_break, TRUE);
}

// Ctrl-C and Ctrl-Break are signals here, and end_on_break ends the program
// wherever they arrive.
void pc_break_check() {}
