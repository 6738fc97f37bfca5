// The DOS start-up's command-tail splitter.
#include <gtest/gtest.h>

#include "platform/dos/dos.h"

// Runs dos_split_arguments on sample tails and compares the words it yields. The helper gives it a
// writable, zero-terminated copy of the tail and returns the words as strings, so they outlive the
// local buffers.
static std::vector<std::string> split(const std::string &tail, int capacity = 64)
{
    std::vector<char> text(tail.begin(), tail.end());
    text.push_back(0);
    // The extra slot stays null unless the splitter stores a pointer beyond its capacity.
    std::vector<char *> vector(capacity + 1, nullptr);
    int count = dos_split_arguments(text.data(), vector.data(), capacity);
    EXPECT_EQ(nullptr, vector[capacity]) << "wrote past the capacity";
    return std::vector<std::string>(vector.begin(), vector.begin() + count);
}

TEST(DosArguments, SplitsAtBlanksAndTabsAndGroupsQuotes)
{
    struct Case {
        const char *tail;
        std::vector<std::string> arguments;
    };
    // Quotes join text to the word around them: a"b c"d becomes ab cd. A lone quote still yields
    // one empty argument.
    const Case cases[] = {
        {"", {}},
        {" \t  ", {}},
        {" ARCH.EXT FILE.TXT 1000 0 0 E", {"ARCH.EXT", "FILE.TXT", "1000", "0", "0", "E"}},
        {"a  \t b\t\tc   ", {"a", "b", "c"}},
        {" \"MY ARCH.EXT\" x", {"MY ARCH.EXT", "x"}},
        {" \"tab\tinside\"", {"tab\tinside"}},
        {" a\"b c\"d e", {"ab cd", "e"}},
        {" \"\" x \"\"", {"", "x", ""}},
        {" \"\"\"\"", {""}},
        {" a\"\"b", {"ab"}},
        {" \"open to the end", {"open to the end"}},
        {" \"", {""}},
        {" \xB2\xFE \x01", {"\xB2\xFE", "\x01"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.arguments, split(c.tail)) << "tail [" << c.tail << "]";
}

TEST(DosArguments, StopsAtTheCapacity)
{
    // Words beyond the capacity are dropped, not reported.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), split(" a b c d", 2));
    EXPECT_EQ(std::vector<std::string>{}, split(" a", 0));
}
