// The DOS sequences (sequences.txt) on the in-memory PC: each command tail
// split by the DOS start-up's splitter, each screen compared with the same
// expected picture that DOSBox's video memory must match.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_pc.h"
#include "platform/dos/dos.h"
#include "screen.h"

// Replays a line-based script against the in-memory PC. The first word of a line picks the action;
// the rest is a command tail to split and run, or the argument for expect_screen. Screen state
// carries over from line to line until cls resets it, so the order of the script matters.
static const char usage_output[] = "\nUsage: qobview arg1 arg2 arg3 arg4 arg5 arg6\n";

static std::vector<std::string> split_tail(std::string tail)
{
    // The script spells a tab as backslash and t; a real one must reach the splitter.
    for (size_t at; (at = tail.find("\\t")) != std::string::npos;)
        tail.replace(at, 2, "\t");
    std::vector<char> text(tail.begin(), tail.end());
    text.push_back(0);
    char *vector[64];
    int count = dos_split_arguments(text.data(), vector, 64);
    return std::vector<std::string>(vector, vector + count);
}

TEST(DosSequences, MatchTheExpectedPicturesOnTheInMemoryPc)
{
    std::ifstream file(QOB_SEQUENCES);
    ASSERT_TRUE(file.good()) << QOB_SEQUENCES;
    fake_pc_reset();
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        number++;
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first blank is removed, so further leading blanks stay in the tail. A bare verb
        // gets an empty tail.
        size_t blank = line.find(' ');
        std::string verb = line.substr(0, blank);
        std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        SCOPED_TRACE("sequences.txt:" + std::to_string(number) + ": " + line);

        if (verb == "cls") {
            fake_pc_reset();
        } else if (verb == "screen") {
            expect_screen(rest);
        } else if (verb == "run" || verb == "key" || verb == "pause") {
            // One key is queued for each run: "key" must consume it, while "run" and "pause" must
            // leave it.
            fake_keys = {'k'};
            fake_stdout.clear();
            uint32_t tick = fake_tick;
            EXPECT_EQ(0, fake_pc_run(split_tail(rest)));
            EXPECT_EQ("", fake_stdout);
            if (verb == "pause") {
                // 36 ticks are about two seconds at the PC's 18.2 ticks per second.
                EXPECT_EQ(tick + 36, fake_tick);
            }
            EXPECT_EQ(verb == "key" ? 0u : 1u, fake_keys.size());
        } else if (verb == "usage" || verb == "demo") {
            // Cleared so that commands from earlier lines cannot affect the checks below.
            fake_commands.clear();
            fake_stdout.clear();
            EXPECT_EQ(1, fake_pc_run(split_tail(rest)));
            EXPECT_EQ(usage_output, fake_stdout);
            if (verb == "demo") {
                EXPECT_EQ(std::vector<std::string>{"qob t qob*.EXE -hep -*"}, fake_commands);
            } else {
                EXPECT_TRUE(fake_commands.empty());
            }
        } else {
            ADD_FAILURE() << "unknown verb " << verb;
        }
    }
}
