// The PC's screen on a terminal: the video BIOS services and the rows byte.
//
// Escape sequences sent, as few kinds as will do (ECMA-48, all in VT100 or
// VT220 and in every terminal emulator in use):
//   ESC [ r ; c H   CUP      cursor to row r, column c (1-based, 1 omitted)
//   ESC [ n C       CUF      cursor n columns forward on the same row
//   ESC [ ... m     SGR      0 reset, 30-37 and 90-97 foreground,
//                            40-47 background, 5 blink, 25 blink off
//   ESC [ 2 J       ED       erase the whole screen in the current background
//   ESC [ n X       ECH      erase n cells from the cursor, same background
//   ESC [ t ; b r   DECSTBM  scroll region rows t to b (homes the cursor);
//                            ESC [ r gives the whole screen back
//   ESC [ n S       SU       scroll the region up n lines
// ioctl TIOCGWINSZ gives the geometry. Where TERM is dumb, nothing is sent.
//
// Nothing is read back from the terminal. The PC's cursor lives here; the
// terminal's cursor and colours are tracked only so that a move or a colour
// change goes out when the next write needs it, and not otherwise.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/hosted/cp437.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

// Where screen output goes; -1 when there is no terminal to show it.
static int screen_fd = -1;
// The window size, 80x25 when it cannot be read.
static int columns = 80;
static int rows = 25;

// One run's output, sent by screen_flush. A full screen needs about 2 KB;
// only very long names written many times over can fill it early.
static char out[16384];
static unsigned out_used;
// Room one service call may need before the next check, and what
// screen_flush itself adds (a move and a reset).
static const unsigned call_room = 64;
static const unsigned flush_room = 16;

// The PC's cursor as the BIOS keeps it: set by the program, not by writes.
static int cursor_row;
static int cursor_column;
// A run that never touches the screen (the usage text) leaves it alone.
static bool screen_used;
// The terminal's own cursor; row -1 while unknown: at the start, and after
// others have written.
static int term_row = -1;
static int term_column;
// The PC attribute the terminal's colours show; -1 when reset or unknown.
static int term_attribute = -1;

// TERM=dumb (Emacs' shell buffer, some serial consoles) promises no cursor
// addressing: such a terminal gets nothing, as if there were none.
static bool terminal_is_dumb()
{
    const char *type = getenv("TERM");
    return type != nullptr && strcmp(type, "dumb") == 0;
}

void screen_open()
{
    if (terminal_is_dumb())
        return;
    screen_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // Started with a standard descriptor closed, the terminal would take
    // its number, and what goes there (the usage text, bells) would land
    // on the screen instead of nowhere.
    if (screen_fd >= 0 && screen_fd <= STDERR_FILENO) {
        int moved = fcntl(screen_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(screen_fd);
        screen_fd = moved;
    }
    if (screen_fd < 0 && isatty(STDOUT_FILENO))
        screen_fd = STDOUT_FILENO;
    winsize size;
    if (screen_fd >= 0 && ioctl(screen_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 &&
        size.ws_row > 0) {
        // The BIOS hands both out as bytes.
        columns = size.ws_col < 255 ? size.ws_col : 255;
        rows = size.ws_row < 255 ? size.ws_row : 255;
    }
}

int screen_terminal()
{
    return screen_fd;
}

static void append(const char *bytes, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        out[out_used++] = bytes[i];
}

static void append_number(unsigned number)
{
    char digits[10];
    int count = 0;
    do
        digits[count++] = (char)('0' + number % 10);
    while ((number /= 10) != 0);
    while (count > 0)
        out[out_used++] = digits[--count];
}

// Flushes early rather than overflow; a normal screen never gets here.
static void make_room()
{
    if (out_used + call_room + flush_room > sizeof out)
        screen_flush();
}

static void move_to(int row, int column)
{
    if (row == term_row && column == term_column)
        return;
    append("\x1b[", 2);
    if (row == term_row && column > term_column) {
        if (column - term_column > 1)
            append_number((unsigned)(column - term_column));
        append("C", 1);
    } else {
        if (row > 0 || column > 0)
            append_number((unsigned)row + 1);
        if (column > 0) {
            append(";", 1);
            append_number((unsigned)column + 1);
        }
        append("H", 1);
    }
    term_row = row;
    term_column = column;
}

// The PC's colour order (blue is 1, red 4) against ANSI's (red 1, blue 4).
static const unsigned char ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// One SGR parameter; parameters after the first one at start get a ';'.
static void append_parameter(unsigned value, unsigned start)
{
    if (out_used != start)
        append(";", 1);
    append_number(value);
}

static void set_attribute(uint8_t attribute)
{
    if (attribute == term_attribute)
        return;
    int changed = term_attribute < 0 ? 0xFF : attribute ^ term_attribute;
    append("\x1b[", 2);
    unsigned start = out_used;
    if (term_attribute < 0)
        append_parameter(0, start); // whatever an earlier program left set
    if (changed & 0x0F)
        append_parameter((attribute & 0x08 ? 90u : 30u) + ansi_colour[attribute & 0x07], start);
    if (changed & 0x70)
        append_parameter(40u + ansi_colour[(attribute >> 4) & 0x07], start);
    if ((changed & 0x80) && (term_attribute >= 0 || (attribute & 0x80)))
        append_parameter(attribute & 0x80 ? 5u : 25u, start);
    append("m", 1);
    term_attribute = attribute;
}

void screen_flush()
{
    if (screen_used && cursor_row < rows && cursor_column < columns)
        move_to(cursor_row, cursor_column);
    if (term_attribute >= 0) {
        append("\x1b[m", 3);
        term_attribute = -1;
    }
    if (screen_fd >= 0)
        write_all(screen_fd, out, out_used);
    out_used = 0;
}

void screen_forget()
{
    term_row = -1;
    term_attribute = -1;
}

void pc_set_cursor(uint8_t row, uint8_t column)
{
    cursor_row = row;
    cursor_column = column;
    screen_used = true;
}

uint16_t pc_read_cursor()
{
    return (uint16_t)(cursor_row << 8 | cursor_column);
}

void pc_write_char(uint8_t ch, uint8_t attribute)
{
    screen_used = true;
    // A cell beyond the window's edge does not exist; nothing shows it.
    if (cursor_row >= rows || cursor_column >= columns)
        return;
    make_room();
    move_to(cursor_row, cursor_column);
    set_attribute(attribute);
    char glyph[3];
    append(glyph, (unsigned)cp437_utf8(ch, glyph));
    // After the last column the terminal holds a pending wrap. term_column
    // is then `columns`, a place no write or move asks for, so whatever
    // comes next moves explicitly.
    term_column++;
}

static void send_parameters(unsigned first, unsigned second, char final)
{
    append("\x1b[", 2);
    append_number(first);
    if (second) {
        append(";", 1);
        append_number(second);
    }
    append(&final, 1);
}

void pc_scroll_up(uint8_t lines, uint8_t fill, uint8_t top, uint8_t left, uint8_t bottom,
                  uint8_t right)
{
    screen_used = true;
    int last_row = bottom < rows ? bottom : rows - 1;
    int last_column = right < columns ? right : columns - 1;
    if (top > last_row || left > last_column)
        return;
    make_room();
    // Erasing and scrolling fill in the current background.
    set_attribute(fill);
    bool full_width = left == 0 && last_column == columns - 1;
    bool whole_screen = full_width && top == 0 && last_row == rows - 1;
    if (lines != 0 && lines <= last_row - top && full_width) {
        if (!whole_screen)
            send_parameters((unsigned)top + 1, (unsigned)last_row + 1, 'r');
        send_parameters(lines, 0, 'S');
        if (!whole_screen) {
            append("\x1b[r", 3);
            term_row = 0; // both DECSTBM calls home the cursor
            term_column = 0;
        }
        return;
    }
    if (whole_screen) {
        append("\x1b[2J", 4);
        return;
    }
    // Lines cannot be moved within a narrower window without reading the
    // terminal back, so such a window is blanked whole. The program itself
    // only ever scrolls full-width windows.
    for (int row = top; row <= last_row; row++) {
        make_room();
        set_attribute(fill);
        move_to(row, left);
        send_parameters((unsigned)(last_column - left + 1), 0, 'X');
    }
}

uint8_t pc_video_columns()
{
    return (uint8_t)columns;
}

uint8_t pc_rows_minus_one()
{
    return (uint8_t)(rows - 1);
}
