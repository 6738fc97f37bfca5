// dump.exe, the Windows tests' probe: "dump NAME" writes the console window
// to the file NAME without touching it. Little-endian record:
//   4 x int16   window columns and rows, cursor column and row (0-based,
//               relative to the window's top left cell)
//   uint64      the time, in 100-nanosecond units (GetSystemTimeAsFileTime)
//   uint32      key presses waiting in the console's input, modifier and lock
//               keys not counted (PeekConsoleInputW; read, never removed)
//   cells       columns x rows of uint16 UTF-16 character, uint16 attribute
// Exit status 0, or 1 when there is no console or the file cannot be made.
#include <windows.h>

#include <stdint.h>

static const int max_cells = 255 * 255;
static CHAR_INFO cells[max_cells];
static unsigned char record[16 + max_cells * 4];
static INPUT_RECORD pending[256];

static unsigned put(unsigned at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        record[at++] = (unsigned char)(value >> (8 * i));
    return at;
}

static bool is_modifier(WORD key)
{
    return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL ||
           key == VK_NUMLOCK || key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN;
}

static uint32_t waiting_keys()
{
    HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD count = 0;
    if (input == INVALID_HANDLE_VALUE || !PeekConsoleInputW(input, pending, 256, &count))
        return 0;
    uint32_t keys = 0;
    for (DWORD i = 0; i < count; i++)
        if (pending[i].EventType == KEY_EVENT && pending[i].Event.KeyEvent.bKeyDown &&
            !is_modifier(pending[i].Event.KeyEvent.wVirtualKeyCode))
            keys++;
    CloseHandle(input);
    return keys;
}

int main(int count, char **vector)
{
    if (count != 2)
        return 2;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info))
        return 1;
    SMALL_RECT window = info.srWindow;
    int columns = window.Right - window.Left + 1;
    int rows = window.Bottom - window.Top + 1;
    if (columns * rows > max_cells)
        return 1;
    // Row by row: small transfers suit every console.
    for (int row = 0; row < rows; row++) {
        SMALL_RECT line = {window.Left, (SHORT)(window.Top + row), window.Right,
                           (SHORT)(window.Top + row)};
        if (!ReadConsoleOutputW(screen, &cells[row * columns], {(SHORT)columns, 1}, {0, 0}, &line))
            return 1;
    }
    unsigned at = 0;
    at = put(at, (uint64_t)columns, 2);
    at = put(at, (uint64_t)rows, 2);
    at = put(at, (uint64_t)(info.dwCursorPosition.X - window.Left), 2);
    at = put(at, (uint64_t)(info.dwCursorPosition.Y - window.Top), 2);
    at = put(at, (uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime, 8);
    at = put(at, waiting_keys(), 4);
    for (int i = 0; i < columns * rows; i++) {
        at = put(at, cells[i].Char.UnicodeChar, 2);
        at = put(at, cells[i].Attributes, 2);
    }
    HANDLE file = CreateFileA(vector[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE || !WriteFile(file, record, at, &written, nullptr) ||
        written != at)
        return 1;
    CloseHandle(file);
    return 0;
}
