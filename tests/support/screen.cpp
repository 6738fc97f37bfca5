/*
 * Turns the fake PC's screen into UTF-8 text and compares it with a stored picture, or stores it
 * as the new one. The text holds the glyph rows, the 1-based cursor and the attributes, so a
 * change in any of them fails the comparison.
 */
#include "screen.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fake_pc.h"
#include "platform/hosted/cp437.h"

// Handed out in ascending attribute order, since the map is sorted. From the ninth attribute on,
// cells share '?' and can't be told apart in the grid.
static const char legend_symbols[] = ".#+*@=%&";

static void append_glyph(std::string &out, uint8_t byte)
{
    char utf8[3];
    out.append(utf8, cp437_utf8(byte, utf8));
}

std::string screen_picture()
{
    std::string out;
    std::map<int, char> symbols;
    for (auto &row : fake_video) {
        out += '|';
        for (auto &cell : row) {
            append_glyph(out, cell[0]);
            // Collects the distinct attributes; the 0 is a placeholder until the legend assigns
            // symbols.
            symbols[cell[1]] = 0;
        }
        out += "|\n";
    }
    char line[64];
    snprintf(line, sizeof line, "cursor %d %d\n", fake_cursor_column + 1, fake_cursor_row + 1);
    out += line;
    // A single attribute needs no second grid: a freshly reset PC gives "attributes 07".
    if (symbols.size() == 1) {
        snprintf(line, sizeof line, "attributes %02X\n", symbols.begin()->first);
        return out + line;
    }
    out += "attributes";
    size_t next = 0;
    for (auto &entry : symbols) {
        entry.second = next < sizeof legend_symbols - 1 ? legend_symbols[next++] : '?';
        snprintf(line, sizeof line, " %c=%02X", entry.second, entry.first);
        out += line;
    }
    out += '\n';
    for (auto &row : fake_video) {
        out += '|';
        for (auto &cell : row)
            out += symbols[cell[1]];
        out += "|\n";
    }
    return out;
}

// Leading lines that start with '#' describe the picture.
static void split_comment(const std::string &text, std::string &comment, std::string &picture)
{
    // Picture rows start with '|', so a '#' inside one is never taken for a comment.
    size_t at = 0;
    while (at < text.size() && text[at] == '#') {
        size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    comment = text.substr(0, at);
    picture = text.substr(at);
}

void expect_screen(const std::string &name)
{
    std::string path = std::string(QOB_FIXTURE_DIR) + "/" + name + ".txt";
    std::string actual = screen_picture();
    std::stringstream stored;
    // A file that can't be opened leaves this empty, which fails the assertion below unless
    // fixtures are being updated.
    stored << std::ifstream(path, std::ios::binary).rdbuf();
    std::string comment, expected;
    split_comment(stored.str(), comment, expected);

    const char *update = getenv("QOB_UPDATE_FIXTURES");
    if (update && *update == '1') {
        // Keeps the fixture's leading comment and returns without comparing, so an updating run
        // accepts whatever was drawn.
        std::ofstream(path, std::ios::binary) << comment << actual;
        return;
    }
    ASSERT_FALSE(expected.empty()) << "no expected picture " << path << "; the screen is:\n"
                                   << actual;
    EXPECT_EQ(expected, actual) << "screen differs from " << path;
}
