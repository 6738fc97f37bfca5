/*
 * Runs the whole program in the fake PC with different argument lists and checks which way it
 * goes: usage text, demonstration command or one of the screens. The number of arguments decides
 * first, and only a six-argument run becomes a display request. The tests then read the results
 * from shared state: the captured output, the recorded commands, the screen and display_request.
 * That state outlives a run, so it is reset before each test and again inside the loops. The last
 * test calls the number parser directly.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "fake_pc.h"
#include "invocation/invocation.h"
#include "screen.h"

static const char usage_output[] = "\nUsage: qobview arg1 arg2 arg3 arg4 arg5 arg6\n";

class Invocation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_pc_reset();
    }
};

TEST_F(Invocation, WrongCountPrintsUsageAndLeavesTheScreen)
{
    // The counts are 0, 1, 1, 2, 5 and 7, so both neighbours of the accepted six are covered.
    // "TEST" shows that the demonstration word is case-sensitive, and "test" with a second
    // argument that it must stand alone.
    const std::vector<std::vector<std::string>> runs = {
        {},
        {"ARCH.EXT"},
        {"TEST"},
        {"test", "x"},
        {"ARCH.EXT", "FILE.TXT", "1000", "0", "0"},
        {"ARCH.EXT", "FILE.TXT", "1000", "0", "0", "E", "extra"},
    };
    for (const auto &arguments : runs) {
        fake_pc_reset();
        std::string before = screen_picture();
        EXPECT_EQ(1, fake_pc_run(arguments)) << arguments.size() << " arguments";
        EXPECT_EQ(usage_output, fake_stdout);
        EXPECT_EQ(before, screen_picture());
        EXPECT_TRUE(fake_commands.empty());
    }
}

TEST_F(Invocation, TestRunsTheDemonstrationThenFailsUsage)
{
    EXPECT_EQ(1, fake_pc_run({"test"}));
    // ASSERT rather than EXPECT, since the next line indexes the first command and must not run on
    // an empty list.
    ASSERT_EQ(1u, fake_commands.size());
    EXPECT_EQ("qob t qob*.EXE -hep -*", fake_commands[0]);
    EXPECT_EQ(usage_output, fake_stdout);
}

TEST_F(Invocation, SixArgumentsStartingWithTestAreADisplayRequest)
{
    // Six arguments win over the word "test", which is then just an archive name.
    EXPECT_EQ(0, fake_pc_run({"test", "FILE.TXT", "1000", "0", "0", "E"}));
    EXPECT_TRUE(fake_commands.empty());
    EXPECT_EQ("", fake_stdout);
    EXPECT_STREQ("test", display_request.archive_name);
}

TEST_F(Invocation, FillsTheRequestInArgumentOrder)
{
    // "junk" has no digits and is expected to be stored as 0 rather than refused.
    EXPECT_EQ(0, fake_pc_run({"A.QOB", "F.TXT", "1000", "500", "junk", "X"}));
    EXPECT_STREQ("A.QOB", display_request.archive_name);
    EXPECT_STREQ("F.TXT", display_request.file_name);
    EXPECT_EQ(1000, display_request.total);
    EXPECT_EQ(500, display_request.done);
    EXPECT_EQ(0, display_request.reserved);
    EXPECT_EQ('X', display_request.command);
}

TEST_F(Invocation, CommandsFirstByteChoosesTheScreen)
{
    struct Case {
        const char *command;
        const char *row_12_start; // at column 16; empty for the archive screens
        int row_20_has_prompt;
        const char *row_10_start;
    };
    // An empty command has the terminator as its first byte and so falls through to the file
    // screen, like any unlisted character.
    const Case cases[] = {
        {"+", "", 1, "Processing archive: "},
        {"+garbage", "", 1, "Processing archive: "},
        {"-", "", 0, "Finished processing archive: "},
        {"-E", "", 0, "Finished processing archive: "},
        {"", "Processing file   : ", 0, "Processing archive: "},
        {"a", "Processing file   : ", 0, "Processing archive: "},
        {"7", "Processing file   : ", 0, "Processing archive: "},
    };
    for (const Case &c : cases) {
        fake_pc_reset();
        // The "+" screen waits for a key, so one must be queued before the run.
        fake_keys.push_back('k');
        EXPECT_EQ(0, fake_pc_run({"ARCH.EXT", "FILE.TXT", "1000", "0", "0", c.command}));
        // Rows count from 1 but substr counts from 0, so offset 15 is column 16.
        EXPECT_EQ(c.row_10_start, fake_row_text(10).substr(15, strlen(c.row_10_start)))
            << "command " << c.command;
        if (*c.row_12_start)
            EXPECT_EQ(c.row_12_start, fake_row_text(12).substr(15, 20)) << "command " << c.command;
        else
            EXPECT_EQ(std::string(63, ' '), fake_row_text(12).substr(15, 63))
                << "command " << c.command;
        EXPECT_EQ(c.row_20_has_prompt, fake_row_text(20).substr(15, 5) == "Press")
            << "command " << c.command;
    }
}

TEST(NumberConversion, IsLenientAndWraps)
{
    struct Case {
        const char *text;
        int32_t value;
    };
    // Only spaces and tabs are skipped, so a leading newline gives 0. One sign is accepted, hence
    // "+-5" stops before a digit. Values wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1,
    // while 2147483648 gives INT32_MIN.
    const Case cases[] = {
        {"1000", 1000},
        {"1000abc", 1000},
        {" -5", -5},
        {"\t \t+42", 42},
        {"abc", 0},
        {"", 0},
        {"+-5", 0},
        {"-", 0},
        {"\n5", 0},
        {"\r5", 0},
        {"4294967296", 0},
        {"4294967297", 1},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"00000000000000000007", 7},
        {"12 34", 12},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.value, parse_number(c.text)) << '"' << c.text << '"';
}
