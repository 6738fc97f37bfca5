// libFuzzer target: runs the program's entry on the in-memory PC with
// argument vectors decoded from the input, and after every run checks
// what must hold whatever the arguments are. Any broken invariant aborts
// with the run and the screen on standard error.
//
// Input layout:
//   byte 0     the machine: bits 0-1 the rows byte (3: byte 1, else the
//              normal 24); bits 2-3 keys queued (0-3); bits 4-5 the tick
//              start (0: 0, 1: just before midnight, 2: just before 2^32,
//              3: bytes 2-5); bit 6 a typical first progress screen drawn
//              before the runs
//   byte 1     the rows byte, when chosen
//   bytes 2-5  the tick start, when chosen, little-endian
//   then up to 8 runs on the same screen, each:
//     a count byte: bits 0-4 the argument count (0-31); bits 5-7 the
//       argument (1-7) to stretch, 0 for none
//     when stretching, a length byte: that argument's bytes repeat up to
//       (length + 1) * 512 bytes (512 bytes to 128 KiB)
//     the arguments, each ended by a NUL byte (no argument can hold one);
//       the end of the input ends the last, and missing ones are empty

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "fake_pc.h"
#include "invocation/invocation.h"
#include "platform/hosted/cp437.h"

typedef std::vector<std::string> Arguments;

static const size_t header_size = 6;
static const int max_runs = 8;
static const uint8_t normal_rows_byte = 24;
static const uint8_t screen_attribute = 0x17;
// The tick count restarts here at midnight.
static const uint32_t ticks_per_day = 0x1800B0;
static const char usage_text[] = "\nUsage: qobview arg1 arg2 arg3 arg4 arg5 arg6\n";
static const char test_command[] = "qob t qob*.EXE -hep -*";
static const size_t format_buffer = 1024;

// Stretches of one row that a screen draws after a name, over whatever
// the name left there: the file line's text after the archive name, the
// bar box and the percentage after the file name; on the start screen the
// description and the prompt after the archive name.
struct Span {
    int column, row, length;
};
static const Span progress_file_line[] = {{16, 12, 20}};
static const Span progress_after_file[] = {{15, 14, 52}, {15, 15, 52}, {15, 16, 52}, {16, 18, 18}};
static const Span start_after_archive[] = {
    {10, 13, 60}, {10, 14, 60}, {10, 15, 64}, {10, 16, 38}, {16, 20, 27}};

// The archive line's text before the name: "Finished processing archive: "
// on the end screen, "Processing archive: " on the others; the file line's
// text before the name is as long as the latter.
static const int archive_prefix = 20;
static const int end_archive_prefix = 29;
static const int file_prefix = 20;

// The full screen each command byte draws with empty names, taken once
// from the program on a fresh PC.
static uint8_t reference[256][fake_rows][fake_columns];

// What a full draw should leave in each cell, built while checking a run.
static uint8_t model[fake_rows][fake_columns];
static unsigned model_bells;

// What the current run was given and what the screen was before it, for
// the checks and for the report of a broken one.
static const Arguments *current_arguments;
static uint8_t before[fake_rows][fake_columns][2];
static uint8_t before_cursor_row, before_cursor_column;

static void print_screen()
{
    for (int row = 0; row < fake_rows; row++) {
        std::string line = "|";
        for (int column = 0; column < fake_columns; column++) {
            char utf8[3];
            line.append(utf8, cp437_utf8(fake_video[row][column][0], utf8));
        }
        fprintf(stderr, "%s|\n", line.c_str());
    }
    fprintf(stderr, "cursor %d %d, rows byte %d\n", fake_cursor_column + 1, fake_cursor_row + 1,
            fake_rows_byte);
}

static void print_arguments()
{
    if (!current_arguments)
        return;
    fprintf(stderr, "%zu arguments:\n", current_arguments->size());
    for (const std::string &argument : *current_arguments) {
        std::string shown;
        for (size_t i = 0; i < argument.size() && i < 120; i++) {
            unsigned char byte = (unsigned char)argument[i];
            char escaped[8];
            if (byte < 0x20 || byte >= 0x7F || byte == '\\')
                snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            else
                snprintf(escaped, sizeof escaped, "%c", byte);
            shown += escaped;
        }
        fprintf(stderr, "  [%zu bytes] %s%s\n", argument.size(), shown.c_str(),
                argument.size() > 120 ? "..." : "");
    }
}

[[noreturn]] static void broken(const char *what, int line)
{
    fprintf(stderr, "\nqobview_fuzz.cpp:%d: invariant broken: %s\n", line, what);
    print_arguments();
    print_screen();
    abort();
}

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            broken(#condition, __LINE__);                                                          \
    } while (0)

// Decimal text as the protocol reads it: blanks and tabs, one sign,
// digits until the first other byte, wrapping at 32 bits.
static int32_t protocol_number(const std::string &text)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        at++;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        at++;
    uint32_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; at++)
        value = value * 10 + (uint32_t)(text[at] - '0');
    return (int32_t)(negative ? 0u - value : value);
}

// The console's rules on an 80x25 screen: wrap after the last column,
// scroll rows 2 to 25 below the last row.
static void model_advance(int &column, int &row)
{
    if (column > fake_columns) {
        column = 1;
        row++;
    }
    while (row > fake_rows) {
        memmove(model[1], model[2], sizeof model[0] * (fake_rows - 2));
        memset(model[fake_rows - 1], ' ', sizeof model[0]);
        row--;
    }
}

static void model_put(uint8_t byte, int &column, int &row)
{
    model[row - 1][column - 1] = byte;
    column++;
    model_advance(column, row);
}

// Writes the first length bytes of text from (column, row), 1-based, as
// the console writes a string.
static void model_text(const std::string &text, size_t length, int &column, int &row)
{
    for (size_t i = 0; i < length && i < text.size(); i++) {
        uint8_t byte = (uint8_t)text[i];
        switch (byte) {
        case 7:
            model_bells++;
            break;
        case 8:
            if (column > 1)
                column--;
            break;
        case 9:
            do
                model_put(' ', column, row);
            while ((column - 1) % 8 != 0);
            continue;
        case 10:
            row++;
            column = 1;
            break;
        case 13:
            column = 1;
            break;
        default:
            model_put(byte, column, row);
            continue;
        }
        model_advance(column, row);
    }
}

static void model_spans(const Span *spans, size_t count, uint8_t command, bool blank)
{
    for (size_t i = 0; i < count; i++) {
        const Span &span = spans[i];
        for (int column = span.column; column < span.column + span.length; column++)
            model[span.row - 1][column - 1] =
                blank ? ' ' : reference[command][span.row - 1][column - 1];
    }
}

#define SPANS(spans) spans, sizeof spans / sizeof spans[0]

// The frame's lines: row 2 and row 24 from column 2 to 79, and the sides
// in columns 2 and 79 between them (1-based).
static bool on_frame(int column, int row)
{
    if (row == 2 || row == 24)
        return column >= 2 && column <= 79;
    return row > 2 && row < 24 && (column == 2 || column == 79);
}

static void check_screen_is_model()
{
    for (int row = 1; row <= fake_rows; row++)
        for (int column = 1; column <= fake_columns; column++) {
            uint8_t shown = fake_video[row - 1][column - 1][0];
            uint8_t expected = model[row - 1][column - 1];
            if (shown == expected)
                continue;
            fprintf(stderr, "cell (%d, %d) holds 0x%02X, should hold 0x%02X\n", column, row, shown,
                    expected);
            if (on_frame(column, row))
                broken("the frame is intact wherever no name ran over it", __LINE__);
            broken("the screen is the picture with the names written over it", __LINE__);
        }
}

// A full draw on the normal 80x25 screen: the reference picture with the
// names written over it as the console writes them, and the texts that
// follow a name written over that again.
static void check_full_draw(const Arguments &arguments, uint8_t command)
{
    memcpy(model, reference[command], sizeof model);
    model_bells = 0;
    bool progress = command != '+' && command != '-';
    if (progress) {
        model_spans(SPANS(progress_file_line), command, true);
        model_spans(SPANS(progress_after_file), command, true);
    } else if (command == '+')
        model_spans(SPANS(start_after_archive), command, true);

    int prefix = command == '-' ? end_archive_prefix : archive_prefix;
    int column = 16 + prefix, row = 10;
    model_text(arguments[0], format_buffer - 1 - prefix, column, row);
    if (progress) {
        model_spans(SPANS(progress_file_line), command, false);
        column = 16 + file_prefix;
        row = 12;
        model_text(arguments[1], format_buffer - 1 - file_prefix, column, row);
        model_spans(SPANS(progress_after_file), command, false);
    } else if (command == '+') {
        model_spans(SPANS(start_after_archive), command, false);
    }
    check_screen_is_model();
    CHECK(fake_stdout == std::string(model_bells, '\a'));
}

// An update on the normal 80x25 screen: only the bar's filled cells and
// the percentage change; the filled run and the percentage agree.
static void check_update(uint32_t done, uint32_t total)
{
    // The filled run starts at (16, 15) and the buffer holds 79 cells, so
    // it may reach (14, 16).
    const int bar_start = 14 * fake_columns + 15, bar_cells = 79;
    const int percent_start = 17 * fake_columns + 15, percent_cells = 22;
    uint8_t *cells = &fake_video[0][0][0];
    uint8_t *old = &before[0][0][0];

    char text[percent_cells + 1];
    for (int i = 0; i < percent_cells; i++)
        text[i] = (char)cells[2 * (percent_start + i)];
    text[percent_cells] = 0;
    int percent = (int)strtol(text, nullptr, 10);
    char shown[percent_cells + 8];
    int length = snprintf(shown, sizeof shown, "%3d percent complete", percent);
    CHECK(length <= percent_cells && memcmp(text, shown, (size_t)length) == 0);
    for (int i = 0; i < percent_cells; i++) {
        uint8_t *cell = &cells[2 * (percent_start + i)];
        if (i < length)
            CHECK(cell[1] == screen_attribute);
        else
            CHECK(cell[0] == old[2 * (percent_start + i)] &&
                  cell[1] == old[2 * (percent_start + i) + 1]);
    }

    // Bar length ratio / 20 and percentage ratio / 10 come from one ratio:
    // the run is half the percentage, cut to the buffer, and nothing for a
    // negative ratio. Cells past the run stay as they were.
    int filled = percent > 0 ? (percent / 2 < bar_cells ? percent / 2 : bar_cells) : 0;
    for (int i = 0; i < bar_cells; i++) {
        uint8_t *cell = &cells[2 * (bar_start + i)];
        if (i < filled)
            CHECK(cell[0] == 0xB2 && cell[1] == screen_attribute);
        else
            CHECK(cell[0] == old[2 * (bar_start + i)] && cell[1] == old[2 * (bar_start + i) + 1]);
    }

    // Rounded thousandths of done / total, one more at most where the
    // total had to be divided to scale.
    if (total < 2) {
        CHECK(percent == 0);
    } else if (done <= total) {
        uint64_t exact = ((uint64_t)done * 2000 + total) / ((uint64_t)total * 2);
        CHECK(percent == (int)(exact / 10) || percent == (int)((exact + 1) / 10));
        CHECK(done != total || percent == 100);
    }

    for (int cell = 0; cell < fake_rows * fake_columns; cell++) {
        if ((cell >= bar_start && cell < bar_start + bar_cells) ||
            (cell >= percent_start && cell < percent_start + percent_cells))
            continue;
        CHECK(cells[2 * cell] == old[2 * cell] && cells[2 * cell + 1] == old[2 * cell + 1]);
    }
    CHECK(fake_stdout.empty());
}

static bool screen_unchanged()
{
    return memcmp(before, fake_video, sizeof before) == 0 && fake_cursor_row == before_cursor_row &&
           fake_cursor_column == before_cursor_column;
}

// One run of the program as a fresh process on the current screen.
static void run_and_check(const Arguments &arguments)
{
    current_arguments = &arguments;
    memcpy(before, fake_video, sizeof before);
    before_cursor_row = fake_cursor_row;
    before_cursor_column = fake_cursor_column;
    size_t keys_before = fake_keys.size();
    fake_pc_clear_captures();

    int status = fake_pc_run(arguments);

    bool normal_rows = fake_rows_byte == normal_rows_byte;
    CHECK(fake_cursor_row < fake_rows && fake_cursor_column < fake_columns);
    if (fake_rows_byte <= normal_rows_byte)
        CHECK(fake_stray_writes == 0);

    if (arguments.size() != 6) {
        CHECK(status == 1);
        CHECK(fake_stdout == usage_text);
        CHECK(screen_unchanged());
        if (arguments.size() == 1 && arguments[0] == "test")
            CHECK(fake_commands.size() == 1 && fake_commands[0] == test_command);
        else
            CHECK(fake_commands.empty());
        CHECK(fake_key_reads == 0 && fake_keys.size() == keys_before);
        CHECK(fake_idle_calls == 0);
        return;
    }

    CHECK(status == 0);
    // Every screen writes, so the console has read a geometry it can use:
    // 0 rows would mean unread and scroll each character off the top.
    CHECK(screen_rows != 0);
    CHECK(fake_commands.empty());
    CHECK(fake_stdout.find_first_not_of('\a') == std::string::npos);

    // The request is the arguments, read by the protocol's rules.
    CHECK(strcmp(display_request.archive_name, arguments[0].c_str()) == 0);
    CHECK(strcmp(display_request.file_name, arguments[1].c_str()) == 0);
    CHECK(display_request.total == protocol_number(arguments[2]));
    CHECK(display_request.done == protocol_number(arguments[3]));
    CHECK(display_request.reserved == protocol_number(arguments[4]));
    uint8_t command = (uint8_t)arguments[5].c_str()[0];
    CHECK(display_request.command == command);

    uint16_t bottom_left = (uint16_t)((24 - 1) << 8 | 0);
    uint16_t cursor = (uint16_t)(fake_cursor_row << 8 | fake_cursor_column);

    // The key wait takes one key at most, and only on the start screen.
    if (command == '+') {
        CHECK(fake_key_reads == 1);
        CHECK(fake_keys.size() == (keys_before ? keys_before - 1 : 0));
    } else {
        CHECK(fake_key_reads == 0 && fake_keys.size() == keys_before);
    }
    // The pause waits 36 tick changes, and only on the end screen.
    CHECK(fake_idle_calls == (command == '-' ? 36u : 0u));

    bool full_draw = command == '+' || command == '-' || display_request.done == 0;
    if (full_draw && fake_rows_byte >= normal_rows_byte) {
        for (auto &row : fake_video)
            for (auto &cell : row)
                CHECK(cell[1] == screen_attribute);
    }
    if (!normal_rows)
        return;

    if (command == '+')
        CHECK(fake_cursor_at_key_read == ((20 - 1) << 8 | (43 - 1)));
    if (command == '-')
        CHECK(fake_cursor_at_idle == bottom_left);
    if (command == '+' || command == '-' || display_request.done == display_request.total)
        CHECK(cursor == bottom_left);
    else
        CHECK(cursor == ((15 - 1) << 8 | (16 - 1)));

    if (full_draw)
        check_full_draw(arguments, command);
    else
        check_update((uint32_t)display_request.done, (uint32_t)display_request.total);
}

// The frame around every full screen, from the picture a run drew.
static void check_frame(uint8_t screen[fake_rows][fake_columns])
{
    CHECK(screen[1][1] == 0xDA && screen[1][78] == 0xBF);
    CHECK(screen[23][1] == 0xC0 && screen[23][78] == 0xD9);
    for (int column = 3; column <= 78; column++)
        CHECK(screen[1][column - 1] == 0xC4 && screen[23][column - 1] == 0xC4);
    for (int row = 3; row <= 23; row++)
        CHECK(screen[row - 1][1] == 0xB3 && screen[row - 1][78] == 0xB3);
    for (int column = 1; column <= 80; column++)
        CHECK(screen[0][column - 1] == ' ' && screen[24][column - 1] == ' ');
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (int command = 0; command < 256; command++) {
        fake_pc_reset();
        std::string sixth(1, (char)command);
        if (command == 0)
            sixth.clear();
        Arguments arguments = {"", "", "1000", "0", "0", sixth};
        if (fake_pc_run(arguments) != 0)
            broken("a run with empty names draws a screen", __LINE__);
        for (int row = 0; row < fake_rows; row++)
            for (int column = 0; column < fake_columns; column++)
                reference[command][row][column] = fake_video[row][column][0];
        check_frame(reference[command]);
    }
    return 0;
}

// Reads one run's arguments; returns false when the input has no run left.
static bool decode_run(const uint8_t *&data, const uint8_t *end, Arguments &arguments)
{
    if (data == end)
        return false;
    uint8_t count_byte = *data++;
    size_t count = count_byte & 0x1F;
    size_t stretched = count_byte >> 5;
    size_t stretch_to = 0;
    if (stretched != 0 && data != end)
        stretch_to = (size_t)(*data++ + 1) * 512;

    arguments.assign(count, std::string());
    for (size_t i = 0; i < count && data != end; i++) {
        const uint8_t *nul = (const uint8_t *)memchr(data, 0, (size_t)(end - data));
        const uint8_t *stop = nul ? nul : end;
        arguments[i].assign((const char *)data, (size_t)(stop - data));
        data = nul ? nul + 1 : end;
    }
    if (stretched != 0 && stretched <= count) {
        std::string &argument = arguments[stretched - 1];
        std::string unit = argument.empty() ? std::string("N") : argument;
        argument.clear();
        while (argument.size() < stretch_to)
            argument += unit;
        argument.resize(stretch_to);
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_size)
        return 0;
    const uint8_t *end = data + size;
    uint8_t machine = data[0];

    fake_pc_reset();
    fake_rows_byte = (machine & 3) == 3 ? data[1] : normal_rows_byte;
    static const int keys[] = {'y', 0, 0x3B};
    for (int i = 0; i < ((machine >> 2) & 3); i++)
        fake_keys.push_back(keys[i]);
    switch ((machine >> 4) & 3) {
    case 0:
        fake_tick = 0;
        break;
    case 1:
        fake_tick = ticks_per_day - 5;
        break;
    case 2:
        fake_tick = 0xFFFFFFFBu;
        break;
    default:
        fake_tick = (uint32_t)data[2] | (uint32_t)data[3] << 8 | (uint32_t)data[4] << 16 |
                    (uint32_t)data[5] << 24;
        break;
    }
    data += header_size;

    if (machine & 0x40) {
        Arguments first = {"ARCH.EXT", "FILE.TXT", "1000", "0", "0", "E"};
        run_and_check(first);
    }
    Arguments arguments;
    for (int run = 0; run < max_runs && decode_run(data, end, arguments); run++)
        run_and_check(arguments);
    current_arguments = nullptr;
    return 0;
}
