/*
 * Exercises the console against the in-memory PC: each test drives con_ calls, then checks the
 * cursor, the video memory, or the counters the platform calls leave behind. Positions are
 * 1-based, column first.
 */
#include <gtest/gtest.h>

#include "console/console.h"
#include "fake_pc.h"
#include "screen.h"

class Console : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Also resets the console's globals, so no attribute or geometry leaks from one test into
        // the next.
        fake_pc_reset();
    }
    static void expect_cursor(int column, int row)
    {
        EXPECT_EQ(column, con_column());
        EXPECT_EQ(row, con_row());
    }
};

TEST_F(Console, ColourSettersBuildTheAttribute)
{
    con_set_background(1);
    con_set_foreground(7);
    EXPECT_EQ(0x17, text_attribute);
    // Bit 4 of the colour becomes the blink bit: 0x80, background 0x10 and foreground 0x0E make
    // 0x9E.
    con_set_foreground(16 + 14); // blinking yellow
    EXPECT_EQ(0x9E, text_attribute);
    con_set_background(9); // 8 to 15 act as 0 to 7, and blink goes
    EXPECT_EQ(0x1E, text_attribute);
}

TEST_F(Console, WritingBeforeAnyClearReadsTheGeometry)
{
    EXPECT_EQ(0, screen_rows);
    con_put_char('x');
    EXPECT_EQ(80, screen_columns);
    EXPECT_EQ(25, screen_rows);
    fake_pc_reset();
    fake_rows_byte = 0; // an adapter whose BIOS leaves the byte alone
    con_query_geometry();
    EXPECT_EQ(1, screen_rows);
    fake_rows_byte = 255; // 256 rows do not fit the byte; 0 would mean unread
    con_query_geometry();
    EXPECT_EQ(255, screen_rows);
}

TEST_F(Console, WrapsAndScrollsBelowTheFirstLine)
{
    con_set_background(1);
    con_set_foreground(7);
    con_clear();
    con_put_string("top line stays");
    con_goto(1, 2);
    con_put_string("second line scrolls away");
    con_goto(1, 25);
    con_put_string("last line");
    con_goto(80, 24);
    // Wraps onto row 25 without scrolling, since the cursor is still on the screen.
    con_put_char('a');
    expect_cursor(1, 25);
    con_goto(80, 25);
    con_put_char('b'); // last cell: scroll lines 2 to 25 up by one
    expect_cursor(1, 25);
    // The line feed on row 25 scrolls again and returns to column 1; the 15 characters after it
    // end at column 16.
    con_put_string("fresh\nafter line feed");
    expect_cursor(16, 25);
    expect_screen("console_scroll");
}

TEST_F(Console, TabBackspaceCarriageReturnAndBell)
{
    struct TabCase {
        int from, to;
    };
    // Stops lie every 8 columns. From column 80 one blank fills the row and the cursor wraps to
    // column 1, itself a stop.
    const TabCase tabs[] = {{1, 9}, {8, 9}, {9, 17}, {80, 1}};
    for (const TabCase &c : tabs) {
        con_goto(c.from, 3);
        con_put_char('\t');
        EXPECT_EQ(c.to, con_column()) << "tab from column " << c.from;
    }
    // Taken after the tabs, which write blanks; the codes below must move the cursor or ring
    // without changing a cell.
    std::string before = screen_picture();
    con_goto(1, 5);
    con_put_char('\b');
    expect_cursor(1, 5);
    con_goto(30, 5);
    con_put_char('\b');
    expect_cursor(29, 5);
    con_put_char('\r');
    expect_cursor(1, 5);
    con_goto(12, 6);
    con_put_char('\a');
    expect_cursor(12, 6);
    EXPECT_EQ("\a", fake_stdout);
    con_goto(1, 4); // where the tabs left it: only the screen is compared
    EXPECT_EQ(before, screen_picture());
}

TEST_F(Console, HighBytesAreGlyphsNotControlCodes)
{
    con_goto(1, 1);
    // With the top bit dropped, the first four would be bell, tab, line feed and carriage return.
    con_put_string("\x87\x89\x8A\x8D\xFF");
    EXPECT_EQ("\x87\x89\x8A\x8D\xFF", fake_row_text(1).substr(0, 5));
    expect_cursor(6, 1);
}

TEST_F(Console, PrintfStopsAt1023Characters)
{
    // The x's alone exceed the limit, so "tail" is never reached. From row 2, 1023 characters end
    // on row 14, so nothing scrolls.
    std::string long_text(3000, 'x');
    con_goto(1, 2);
    con_printf("%s%s", long_text.c_str(), "tail");
    EXPECT_EQ(1023u, fake_char_writes);
    EXPECT_EQ(0u, fake_stray_writes);
}

TEST_F(Console, DelayCountsTickChanges)
{
    con_delay_seconds(0);
    EXPECT_EQ(0u, fake_idle_calls);
    con_delay_seconds(1);
    EXPECT_EQ(18u, fake_tick);
    // Two seconds are 36 ticks: 10 reach midnight, where the count restarts at 0, and the other 26
    // follow.
    fake_tick = 0x1800B0 - 10; // midnight falls inside the pause
    con_delay_seconds(2);
    EXPECT_EQ(26u, fake_tick);
}

TEST_F(Console, KeyWaitReadsOneKeyAndLeavesTheRest)
{
    fake_keys = {0, 0x3B}; // F1: a 0, then its scan code
    con_wait_key();
    // The 0 counts as a whole key, so the scan code stays queued for the next read.
    EXPECT_EQ(1u, fake_key_reads);
    ASSERT_EQ(1u, fake_keys.size());
    EXPECT_EQ(0x3B, fake_keys.front());
}
