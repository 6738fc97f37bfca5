// The PC's screen on the Windows console: the video BIOS services and the
// rows byte.
//
// Console calls (kernel32), each made at most once per run for a screen of
// 80x25 (larger windows split the read and the write into bands):
//   CreateFileW "CONOUT$"        the active screen buffer, wherever standard
//                                output goes; none without a console
//   GetConsoleScreenBufferInfo   the window, the PC's screen: its top left
//                                cell is row 0, column 0
//   ReadConsoleOutputW           the window's cells, before the first change
//                                that does not blank the whole window
//   WriteConsoleOutputW          the changed rows, in one rectangle
//   SetConsoleCursorPosition     the cursor, when it is not already there
//
// The run works on a copy of the window: the services change the copy, and
// screen_flush sends the rectangle of rows and columns that changed. Cells
// go out as the UTF-16 glyphs of code page 437, so the console's code page
// does not matter, and none of them is a control code to the console.
// Attributes are the PC's own: the console's colour bits are in the same
// order; bit 7 shows as a bright background, not as blink.
#include <windows.h>

#include "platform/hosted/cp437.h"
#include "platform/platform.h"
#include "platform/windows/windows.h"

// The BIOS hands the geometry out as bytes.
static const int max_side = 255;
// Cells per read or write: older consoles refuse transfers of 64 KiB.
static const int max_cells_per_call = 12000;

// The screen buffer; INVALID_HANDLE_VALUE when there is no console.
static HANDLE screen = INVALID_HANDLE_VALUE;
// The first service call opens the screen: a run that never draws (the
// usage text) makes no console call at all.
static bool screen_opened;
// The window's top left cell in the screen buffer.
static SHORT window_left;
static SHORT window_top;
// The window size, 80x25 when there is no console.
static int columns = 80;
static int rows = 25;
// The window as this run sees it, row by row, columns cells a row.
static CHAR_INFO cells[max_side * max_side];
// The copy holds what the console shows (read back, or blanked whole).
static bool cells_known;
// The rectangle of cells changed since the last flush; empty when
// changed_top > changed_bottom.
static int changed_top = max_side;
static int changed_bottom = -1;
static int changed_left = max_side;
static int changed_right = -1;

// The PC's cursor as the BIOS keeps it: set by the program, not by writes.
static int cursor_row;
static int cursor_column;
// A run that never touches the screen leaves the console's cursor alone.
static bool screen_used;
// Where this run last put the console's cursor; row -1 while unknown.
static int console_row = -1;
static int console_column;

static void open_screen()
{
    if (screen_opened)
        return;
    screen_opened = true;
    screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE)
        return;
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    bool known = GetConsoleScreenBufferInfo(screen, &info);
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (!known || width < 1 || height < 1) {
        CloseHandle(screen);
        screen = INVALID_HANDLE_VALUE;
        return;
    }
    window_left = info.srWindow.Left;
    window_top = info.srWindow.Top;
    columns = width < max_side ? width : max_side;
    rows = height < max_side ? height : max_side;
    // The BIOS cursor is always on the screen: one outside the window
    // starts at the window's nearest edge.
    int row = info.dwCursorPosition.Y - window_top;
    int column = info.dwCursorPosition.X - window_left;
    cursor_row = row < 0 ? 0 : row < rows ? row : rows - 1;
    cursor_column = column < 0 ? 0 : column < columns ? column : columns - 1;
    if (row == cursor_row && column == cursor_column) {
        console_row = row;
        console_column = column;
    }
}

static bool have_screen()
{
    open_screen();
    return screen != INVALID_HANDLE_VALUE;
}

// Rows per read or write, so that a band stays within max_cells_per_call.
static int rows_per_call()
{
    return max_cells_per_call / columns;
}

// Reads the window into the copy; a console that refuses is given up.
static void know_cells()
{
    if (cells_known)
        return;
    int band = rows_per_call();
    for (int top = 0; top < rows; top += band) {
        int count = rows - top < band ? rows - top : band;
        SMALL_RECT region = {window_left, (SHORT)(window_top + top),
                             (SHORT)(window_left + columns - 1),
                             (SHORT)(window_top + top + count - 1)};
        if (!ReadConsoleOutputW(screen, &cells[top * columns], {(SHORT)columns, (SHORT)count},
                                {0, 0}, &region)) {
            CloseHandle(screen);
            screen = INVALID_HANDLE_VALUE;
            return;
        }
    }
    cells_known = true;
}

static void mark_changed(int top, int left, int bottom, int right)
{
    changed_top = top < changed_top ? top : changed_top;
    changed_left = left < changed_left ? left : changed_left;
    changed_bottom = bottom > changed_bottom ? bottom : changed_bottom;
    changed_right = right > changed_right ? right : changed_right;
}

void screen_flush()
{
    if (screen == INVALID_HANDLE_VALUE)
        return;
    if (changed_top <= changed_bottom) {
        int width = changed_right - changed_left + 1;
        int band = max_cells_per_call / width;
        for (int top = changed_top; top <= changed_bottom; top += band) {
            int count = changed_bottom - top + 1 < band ? changed_bottom - top + 1 : band;
            SMALL_RECT region = {(SHORT)(window_left + changed_left), (SHORT)(window_top + top),
                                 (SHORT)(window_left + changed_right),
                                 (SHORT)(window_top + top + count - 1)};
            WriteConsoleOutputW(screen, &cells[top * columns], {(SHORT)columns, (SHORT)count},
                                {(SHORT)changed_left, 0}, &region);
        }
        changed_top = changed_left = max_side;
        changed_bottom = changed_right = -1;
    }
    // Placing the cursor outside the window would scroll the window to it.
    bool on_screen = cursor_row < rows && cursor_column < columns;
    if (screen_used && on_screen &&
        (cursor_row != console_row || cursor_column != console_column)) {
        SetConsoleCursorPosition(
            screen, {(SHORT)(window_left + cursor_column), (SHORT)(window_top + cursor_row)});
        console_row = cursor_row;
        console_column = cursor_column;
    }
}

void screen_forget()
{
    cells_known = false;
    console_row = -1;
}

void pc_set_cursor(uint8_t row, uint8_t column)
{
    open_screen();
    cursor_row = row;
    cursor_column = column;
    screen_used = true;
}

uint16_t pc_read_cursor()
{
    open_screen();
    return (uint16_t)(cursor_row << 8 | cursor_column);
}

void pc_write_char(uint8_t ch, uint8_t attribute)
{
    screen_used = true;
    // A cell beyond the window's edge does not exist; nothing shows it.
    if (!have_screen() || cursor_row >= rows || cursor_column >= columns)
        return;
    know_cells();
    CHAR_INFO &cell = cells[cursor_row * columns + cursor_column];
    cell.Char.UnicodeChar = (WCHAR)cp437_unicode[ch];
    cell.Attributes = attribute;
    mark_changed(cursor_row, cursor_column, cursor_row, cursor_column);
}

void pc_scroll_up(uint8_t lines, uint8_t fill, uint8_t top, uint8_t left, uint8_t bottom,
                  uint8_t right)
{
    screen_used = true;
    if (!have_screen())
        return;
    int last_row = bottom < rows ? bottom : rows - 1;
    int last_column = right < columns ? right : columns - 1;
    if (top > last_row || left > last_column)
        return;
    int height = last_row - top + 1;
    if (lines == 0 || lines > height)
        lines = (uint8_t)height;
    // Blanking the whole window needs nothing of what the console shows.
    if (lines == height && top == 0 && left == 0 && last_row == rows - 1 &&
        last_column == columns - 1)
        cells_known = true;
    know_cells();
    if (screen == INVALID_HANDLE_VALUE)
        return;
    for (int row = top; row <= last_row; row++)
        for (int column = left; column <= last_column; column++) {
            CHAR_INFO &cell = cells[row * columns + column];
            if (row + lines <= last_row) {
                cell = cells[(row + lines) * columns + column];
            } else {
                cell.Char.UnicodeChar = L' ';
                cell.Attributes = fill;
            }
        }
    mark_changed(top, left, last_row, last_column);
}

uint8_t pc_video_columns()
{
    open_screen();
    return (uint8_t)columns;
}

uint8_t pc_rows_minus_one()
{
    open_screen();
    return (uint8_t)(rows - 1);
}
