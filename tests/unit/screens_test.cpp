/*
 * Runs the program against the fake screen and checks what it paints and where it leaves the
 * cursor. Progress is shown over several runs: one with done at 0 draws the full screen, and later
 * ones paint only the bar cells and the percentage over what is already there. Tests of updates
 * therefore depend on the order of their runs, and the screen is reset only where a case must
 * start blank. A cell stands for 20 thousandths, so 50 cells make a full bar. The remaining tests
 * cover long names and the start and end screens, with their key wait and timed pause.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "fake_pc.h"
#include "invocation/invocation.h"
#include "screen.h"
#include "screens/screens.h"

class Screens : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_pc_reset();
    }
    // One run of the program, as a fresh process on the same screen.
    static int run(const std::string &archive, const std::string &file, const std::string &total,
                   const std::string &done, const std::string &command)
    {
        return fake_pc_run({archive, file, total, done, "0", command});
    }
};

// The fake keeps the cursor from 0; this gives column then row from 1, so column 15 and row 14
// read "16,15".
static std::string cursor()
{
    return std::to_string(fake_cursor_column + 1) + "," + std::to_string(fake_cursor_row + 1);
}

TEST_F(Screens, TypicalFileFillsTheBarStepByStep)
{
    // The three runs share one screen: the first draws the frame that the other two update.
    EXPECT_EQ(0, run("ARCH.EXT", "FILE.TXT", "1000", "0", "E"));
    expect_screen("progress_0");
    EXPECT_EQ(0, run("ARCH.EXT", "FILE.TXT", "1000", "500", "E"));
    expect_screen("progress_500");
    EXPECT_EQ(0, run("ARCH.EXT", "FILE.TXT", "1000", "1000", "E"));
    expect_screen("progress_1000");
    EXPECT_EQ("", fake_stdout);
}

TEST_F(Screens, FileLineFollowsTheCommandLetter)
{
    struct Case {
        const char *command, *line;
    };
    // Only the first letter counts, so "Add" acts as "A", and only capitals are recognised: "t"
    // and "e" get the general wording.
    const Case cases[] = {
        {"A", "Adding file       : F"},   {"F", "Adding file       : F"},
        {"M", "Adding file       : F"},   {"U", "Adding file       : F"},
        {"E", "Extracting file   : F"},   {"X", "Extracting file   : F"},
        {"T", "Testing file      : F"},   {"t", "Processing file   : F"},
        {"e", "Processing file   : F"},   {"Q", "Processing file   : F"},
        {"Add", "Adding file       : F"},
    };
    for (const Case &c : cases) {
        fake_pc_reset();
        run("ARCH.EXT", "F", "10", "0", c.command);
        // The label takes 20 columns, so 21 include the first letter of the file name.
        EXPECT_EQ(c.line, fake_row_text(12).substr(15, 21)) << "command " << c.command;
    }
}

TEST_F(Screens, UpdatesPaintOnlyTheBarAndPercentage)
{
    struct Case {
        const char *total, *done;
        int cells;
        const char *percent;
    };
    // Cells and percentage both round down from the thousandths: 2 of 3 is 667, which gives 667 /
    // 20 = 33 cells and 66 percent. 19 of 1000 already shows 1 percent but no cell yet.
    const Case cases[] = {
        {"1000", "1", 0, "  0 percent complete"},  {"1000", "19", 0, "  1 percent complete"},
        {"1000", "20", 1, "  2 percent complete"}, {"1000", "999", 49, " 99 percent complete"},
        {"3", "1", 16, " 33 percent complete"},    {"3", "2", 33, " 66 percent complete"},
        {"0", "5", 0, "  0 percent complete"},
    };
    for (const Case &c : cases) {
        fake_pc_reset();
        run("ARCH.EXT", "FILE.TXT", c.total, "0", "E");
        std::string drawn = screen_picture();
        run("ARCH.EXT", "FILE.TXT", c.total, c.done, "E");
        std::string bar = fake_row_text(15).substr(15, 50);
        // 0xB2 is a filled cell and 0xFE an empty one; together they must make exactly 50.
        EXPECT_EQ(std::string(c.cells, '\xB2') + std::string(50 - c.cells, '\xFE'), bar)
            << c.done << " of " << c.total;
        EXPECT_EQ(c.percent, fake_row_text(18).substr(15, 20)) << c.done << " of " << c.total;
        EXPECT_EQ("16,15", cursor());
    }
}

TEST_F(Screens, AShorterBarLeavesTheLongerOneBeyondIt)
{
    run("ARCH.EXT", "FILE.TXT", "1000", "0", "E");
    run("ARCH.EXT", "FILE.TXT", "1000", "999", "E");
    // 999 filled 49 cells and 500 paints only 25. An update doesn't erase, so cells 26 to 49 stay
    // filled.
    run("ARCH.EXT", "FILE.TXT", "1000", "500", "E");
    expect_screen("progress_999_then_500");
}

TEST_F(Screens, UpdateOverABlankScreenPaintsOnlyItsCells)
{
    // No run with done at 0 comes first, so there is no frame or empty bar under the painted
    // cells.
    run("ARCH.EXT", "FILE.TXT", "1000", "500", "E");
    expect_screen("progress_500_over_blank");
}

TEST_F(Screens, OverlongBarsRunOnAndWrapUpToTheBufferSize)
{
    run("ARCH.EXT", "FILE.TXT", "2", "0", "E");
    // 3 of 2 is 1500 thousandths, or 75 cells. From column 16 only 65 fit on the row, so 10 go on
    // to the next.
    run("ARCH.EXT", "FILE.TXT", "2", "3", "E");
    expect_screen("progress_3_of_2");

    // 1.7 times the total asks for 85 cells; the buffer holds 79.
    fake_pc_reset();
    run("ARCH.EXT", "FILE.TXT", "1000", "0", "E");
    run("ARCH.EXT", "FILE.TXT", "1000", "1700", "E");
    expect_screen("progress_1700_of_1000");
}

TEST_F(Screens, NegativeBarLengthsPaintNothing)
{
    struct Case {
        const char *total, *done, *percent;
    };
    // 100000 of 1000 is 100000 thousandths; its low 16 bits are 34464, which read as signed is
    // -31072. That shows as -3107 percent and asks for -1553 cells, which must be clamped to none.
    const Case cases[] = {
        // The ratio's low 16 bits read as negative numbers.
        {"1000", "100000", "-3107 percent complete"},
        {"1000000", "-1", "-3040 percent complete"},
    };
    for (const Case &c : cases) {
        fake_pc_reset();
        run("ARCH.EXT", "FILE.TXT", c.total, "0", "E");
        run("ARCH.EXT", "FILE.TXT", c.total, c.done, "E");
        EXPECT_EQ(std::string(50, '\xFE'), fake_row_text(15).substr(15, 50));
        EXPECT_EQ(c.percent, fake_row_text(18).substr(15, strlen(c.percent)));
        EXPECT_EQ(0u, fake_stray_writes);
    }
}

TEST_F(Screens, DoneEqualToTotalLeavesTheCursorBelowTheBar)
{
    // The cursor moves because done equals total, not because the ratio reaches 1000: 0 of 0 and 1
    // of 1 both have ratio 0.
    const char *pairs[][2] = {{"0", "0"}, {"1", "1"}, {"1000", "1000"}};
    for (auto &pair : pairs) {
        fake_pc_reset();
        run("ARCH.EXT", "FILE.TXT", pair[0], pair[1], "E");
        EXPECT_EQ("1,24", cursor()) << pair[1] << " of " << pair[0];
    }
    fake_pc_reset();
    run("ARCH.EXT", "FILE.TXT", "1", "1", "E");
    EXPECT_EQ(std::string(50, ' '), fake_row_text(15).substr(15, 50)); // nothing painted
}

TEST_F(Screens, LongArchiveNamesRunOverTheFrameAndWrap)
{
    struct Case {
        const char *format;
        int length;
        const char *cursor;
    };
    // The text starts at column 16 and "Processing archive: " takes 20 columns, so 43 letters
    // leave the cursor at 16 + 20 + 43 = 79. With 45 it would be 81, which wraps to column 1 of
    // row 11. The other banner's fixed part takes 29.
    const Case cases[] = {
        {"Processing archive: %s", 43, "79,10"},          {"Processing archive: %s", 44, "80,10"},
        {"Processing archive: %s", 45, "1,11"},           {"Processing archive: %s", 50, "6,11"},
        {"Finished processing archive: %s", 35, "80,10"},
    };
    for (const Case &c : cases) {
        fake_pc_reset();
        std::string name(c.length, 'N');
        // The request keeps a pointer to the characters, so the string must live until the drawing
        // is done.
        display_request.archive_name = name.c_str();
        draw_frame_and_banner(c.format);
        EXPECT_EQ(c.cursor, cursor()) << c.format << " with " << c.length;
    }
    fake_pc_reset();
    run(std::string(50, 'N'), std::string(70, 'F'), "1000", "0", "E");
    expect_screen("progress_long_names");
}

TEST_F(Screens, AHugeNameIsCutAtTheFormattingBuffer)
{
    run(std::string(2000, 'N'), "FILE.TXT", "1000", "0", "-");
    EXPECT_EQ(0u, fake_stray_writes);
    expect_screen("end_huge_name");
}

TEST_F(Screens, StartScreenWaitsForAKeyAfterThePrompt)
{
    // An extended key arrives as a zero and a second byte. The program reads once, so the second
    // byte is still queued afterwards.
    fake_keys = {0, 0x3B};
    EXPECT_EQ(0, run("ARCH.EXT", "FILE.TXT", "1000", "0", "+"));
    EXPECT_EQ(1u, fake_key_reads);
    // The position is packed with the row in the high byte and the column in the low one, both
    // from 0.
    EXPECT_EQ((19 << 8) | 42, fake_cursor_at_key_read); // (43, 20)
    EXPECT_EQ(1u, fake_keys.size());
    expect_screen("start");
}

TEST_F(Screens, EndScreenPausesThirtySixTicks)
{
    // A known starting tick makes the pause measurable: 1000 + 36 = 1036.
    fake_tick = 1000;
    EXPECT_EQ(0, run("ARCH.EXT", "FILE.TXT", "1000", "500", "-"));
    EXPECT_EQ(1036u, fake_tick);
    EXPECT_EQ((23 << 8) | 0, fake_cursor_at_idle); // (1, 24) all through the pause
    EXPECT_EQ(0u, fake_key_reads);
    expect_screen("end");
}
