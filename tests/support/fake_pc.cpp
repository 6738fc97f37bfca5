/*
 * Implements the platform calls on plain global variables, so a test can set up the machine before
 * a program run and inspect it afterwards. fake_pc_run builds an argument vector, resets the
 * program's own globals and calls qobview_main; pc_exit jumps back into it. The screen, cursor,
 * tick count and queued keys carry over from run to run, and so do the captures until they are
 * cleared. All of it is shared without locking, so runs must not overlap or nest.
 */
#include "fake_pc.h"

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "invocation/invocation.h"
#include "platform/platform.h"

uint8_t fake_video[fake_rows][fake_columns][2];
uint8_t fake_cursor_row;
uint8_t fake_cursor_column;
uint8_t fake_rows_byte;
uint32_t fake_tick;
unsigned fake_idle_calls;
std::deque<int> fake_keys;
unsigned fake_key_reads;
unsigned fake_break_checks;
std::string fake_stdout;
std::vector<std::string> fake_commands;
unsigned fake_stray_writes;
unsigned fake_char_writes;
uint16_t fake_cursor_at_key_read;
uint16_t fake_cursor_at_idle;

// Where pc_exit lands while fake_pc_run is on the stack.
static jmp_buf exit_point;
// Guards exit_point: outside a run its frame is gone or was never set, and a longjmp there would
// be undefined, so pc_exit aborts instead.
static bool running;
static int exit_status;

// The BIOS tick count restarts at midnight.
static const uint32_t ticks_per_day = 0x1800B0;

// What a fresh process starts with.
static void reset_process_state()
{
    text_attribute = 0x07;
    screen_columns = 0;
    // Zero means the geometry is unread, which makes the console's first write query it again.
    screen_rows = 0;
    display_request = DisplayRequest();
}

void fake_pc_reset()
{
    for (auto &row : fake_video)
        for (auto &cell : row) {
            cell[0] = ' ';
            cell[1] = 0x07;
        }
    fake_cursor_row = 0;
    fake_cursor_column = 0;
    // The byte holds the last row's index, so 25 rows are stored as 24.
    fake_rows_byte = fake_rows - 1;
    fake_tick = 0;
    fake_keys.clear();
    fake_pc_clear_captures();
    reset_process_state();
}

void fake_pc_clear_captures()
{
    fake_idle_calls = 0;
    fake_key_reads = 0;
    fake_break_checks = 0;
    fake_stdout.clear();
    fake_commands.clear();
    fake_stray_writes = 0;
    fake_char_writes = 0;
    // Row 255, column 255 cannot be on the screen, so "never captured" stays distinct from a
    // cursor at the top left, which packs to 0.
    fake_cursor_at_key_read = 0xFFFF;
    fake_cursor_at_idle = 0xFFFF;
}

int fake_pc_run(const std::vector<std::string> &arguments)
{
    // Own copies, writable and NUL-terminated, as a start-up would give;
    // they outlive the run so tests can look at the request.
    static std::vector<std::vector<char>> storage;
    static std::vector<char *> vector;
    storage.clear();
    vector.clear();
    storage.push_back(std::vector<char>{'q', 'o', 'b', 'v', 'i', 'e', 'w', 0});
    for (const std::string &argument : arguments) {
        storage.emplace_back(argument.begin(), argument.end());
        storage.back().push_back(0);
    }
    // Pointers are taken once each string has its terminator, because push_back may move the
    // bytes. The next run clears the storage, so no argument pointer may be used past that.
    for (auto &text : storage)
        vector.push_back(text.data());
    vector.push_back(nullptr);

    // Resetting before the run, not after it, leaves the request and the console state readable
    // once the run is over.
    reset_process_state();
    running = true;
    // setjmp yields 0 at first and 1 when pc_exit jumps back, so the entry is not called twice and
    // the status pc_exit stored is kept. The jump unwinds nothing: frames it crosses must hold no
    // objects whose destructors matter.
    if (setjmp(exit_point) == 0)
        exit_status = qobview_main((int)arguments.size() + 1, vector.data());
    running = false;
    return exit_status;
}

void pc_set_cursor(uint8_t row, uint8_t column)
{
    fake_cursor_row = row;
    fake_cursor_column = column;
}

uint16_t pc_read_cursor()
{
    return (uint16_t)(fake_cursor_row << 8 | fake_cursor_column);
}

void pc_scroll_up(uint8_t lines, uint8_t fill, uint8_t top, uint8_t left, uint8_t bottom,
                  uint8_t right)
{
    // The BIOS clips the window to the screen.
    if (bottom >= fake_rows)
        bottom = fake_rows - 1;
    if (right >= fake_columns)
        right = fake_columns - 1;
    if (top > bottom || left > right)
        return;
    // With top 1 and bottom 24 the height is 24. Zero lines becomes 24 as well, which puts each
    // source row below the window and so blanks all of it.
    int height = bottom - top + 1;
    if (lines == 0 || lines > height)
        lines = (uint8_t)height;
    // Going from the top down reads each source row before it is overwritten.
    for (int row = top; row <= bottom; row++)
        for (int column = left; column <= right; column++) {
            int from = row + lines;
            if (from <= bottom) {
                fake_video[row][column][0] = fake_video[from][column][0];
                fake_video[row][column][1] = fake_video[from][column][1];
            } else {
                fake_video[row][column][0] = ' ';
                fake_video[row][column][1] = fill;
            }
        }
}

std::string fake_row_text(int row)
{
    std::string text;
    for (auto &cell : fake_video[row - 1])
        text += (char)cell[0];
    return text;
}

// The cursor stays put, so the caller has to move it between characters. The write count includes
// stray writes.
void pc_write_char(uint8_t ch, uint8_t attribute)
{
    fake_char_writes++;
    if (fake_cursor_row >= fake_rows || fake_cursor_column >= fake_columns) {
        fake_stray_writes++;
        return;
    }
    fake_video[fake_cursor_row][fake_cursor_column][0] = ch;
    fake_video[fake_cursor_row][fake_cursor_column][1] = attribute;
}

uint8_t pc_video_columns()
{
    return fake_columns;
}

uint8_t pc_rows_minus_one()
{
    return fake_rows_byte;
}

uint32_t pc_ticks()
{
    return fake_tick;
}

void pc_idle()
{
    // Time passes only while the program idles: one tick per call.
    fake_idle_calls++;
    fake_cursor_at_idle = pc_read_cursor();
    fake_tick = (fake_tick + 1) % ticks_per_day;
}

int pc_read_key()
{
    fake_key_reads++;
    fake_cursor_at_key_read = pc_read_cursor();
    // An empty queue answers -1 at once instead of blocking, and the read has already been
    // counted.
    if (fake_keys.empty())
        return -1;
    int key = fake_keys.front();
    fake_keys.pop_front();
    return key;
}

void pc_break_check()
{
    fake_break_checks++;
}

void pc_write_stdout(const char *bytes, unsigned count)
{
    fake_stdout.append(bytes, count);
}

void pc_run_command(const char *command_line)
{
    fake_commands.push_back(command_line);
}

void pc_exit(int status)
{
    if (!running)
        abort();
    exit_status = status;
    longjmp(exit_point, 1);
}
