/*
 * Writes text at the video cursor, one character at a time. con_printf formats for con_put_string,
 * which feeds con_put_char. The position is kept in no variable here: con_put_char reads the
 * cursor back, works out the next place and sets it with con_goto. The attribute and the screen
 * size are shared globals.
 */
#include "console/console.h"

#include "platform/platform.h"

uint8_t text_attribute = 0x07;
uint8_t screen_columns = 0;
uint8_t screen_rows = 0;

static const int bell = 7;
static const int backspace = 8;
static const int tab = 9;
static const int line_feed = 10;
static const int carriage_return = 13;

void con_query_geometry()
{
    screen_columns = pc_video_columns();
    // A rows byte of 255 wraps to 0, the mark of an unread geometry, and
    // would scroll every character off the top; keep the largest count.
    uint8_t rows = (uint8_t)(pc_rows_minus_one() + 1);
    screen_rows = rows != 0 ? rows : 255;
}

void con_set_background(int colour)
{
    // The % 128 drops bit 7, so this also ends blinking: colour 1 turns 0x87 into 0x17. A blinking
    // foreground must therefore be set afterwards.
    text_attribute = (uint8_t)((colour * 16 + (text_attribute & 0x0F)) % 128);
}

void con_set_foreground(int colour)
{
    // Bit 4 of the colour becomes the blink bit: 0x1E over 0x17 gives 0x9E.
    text_attribute =
        (uint8_t)(((colour & 0x10) ? 0x80 : 0) + colour % 16 + (text_attribute & 0x70));
}

void con_clear()
{
    con_query_geometry();
    pc_scroll_up(0, text_attribute, 0, 0, (uint8_t)(screen_rows - 1),
                 (uint8_t)(screen_columns - 1));
    con_goto(1, 1);
}

void con_goto(int column, int row)
{
    pc_set_cursor((uint8_t)(row - 1), (uint8_t)(column - 1));
}

int con_column()
{
    // The cursor word holds the row in its high byte and the column in its low byte, both from 0:
    // 0x0409 is column 10, row 5.
    return (pc_read_cursor() & 0xFF) + 1;
}

int con_row()
{
    return (pc_read_cursor() >> 8) + 1;
}

void con_put_char(int ch)
{
    if (screen_rows == 0)
        con_query_geometry();
    unsigned row = (unsigned)con_row();
    unsigned column = (unsigned)con_column();

    switch (ch) {
    case bell:
        pc_write_stdout("\a", 1);
        break;
    case backspace:
        if (column > 1)
            column--;
        break;
    case tab:
        // Writes at least one space: from column 10 it takes seven and stops at 17. The inner
        // calls have already wrapped, scrolled and placed the cursor, hence the return.
        do
            con_put_char(' ');
        while ((con_column() - 1) % 8 != 0);
        return;
    case line_feed:
        row++;
        column = 1;
        break;
    case carriage_return:
        column = 1;
        break;
    default:
        pc_write_char((uint8_t)ch, text_attribute);
        column++;
        break;
    }

    if (column > screen_columns) {
        column = 1;
        row++;
    }
    // Line 1 stays put: the scroll window starts at the second line.
    while (row > screen_rows) {
        pc_scroll_up(1, text_attribute, 1, 0, (uint8_t)(screen_rows - 1),
                     (uint8_t)(screen_columns - 1));
        row--;
    }
    con_goto((int)column, (int)row);
}

void con_put_string(const char *s)
{
    pc_break_check();
    while (*s)
        con_put_char((signed char)*s++);
}

void con_printf(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    pc_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    con_put_string(text);
}
