// The program's own formatter against the C library's, case by case, with
// the buffer sizes that truncate.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

// Wraps the va_list function so that the template below can pass a parameter pack. Each call
// builds its own va_list, which matters because a list that has been consumed can't be walked a
// second time.
static int own_format(char *buffer, unsigned size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = pc_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

static int library_format(char *buffer, unsigned size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

// Formats with both at every buffer size from 0 to past the full length,
// into buffers whose bytes beyond the size must stay untouched.
template <typename... Args> static void expect_same(const char *format, Args... args)
{
    // A null buffer with size 0 writes nothing but returns the full length, which sets the range
    // of sizes. "plain text" gives 10, so sizes 0 to 12 are tried: 10 still loses the last
    // character to the terminator and 11 is the first that fits.
    int full = library_format(nullptr, 0, format, args...);
    for (unsigned size = 0; size <= (unsigned)full + 2; size++) {
        // The largest size tried is the full length plus 2, so a case may format to at most 254
        // characters.
        char ours[256], theirs[256];
        memset(ours, '@', sizeof ours);
        memset(theirs, '@', sizeof theirs);
        int our_length = own_format(ours, size, format, args...);
        int their_length = library_format(theirs, size, format, args...);
        EXPECT_EQ(their_length, our_length) << "format \"" << format << "\" size " << size;
        EXPECT_EQ(0, memcmp(ours, theirs, sizeof ours))
            << "format \"" << format << "\" size " << size << ": \"" << ours << "\" against \""
            << theirs << "\"";
    }
}

TEST(Format, MatchesTheCLibrary)
{
    expect_same("");
    expect_same("plain text");
    expect_same("100%% done");
    expect_same("Processing archive: %s", "ARCH.EXT");
    expect_same("%s", "");
    expect_same("[%8s][%-8s][%2s]", "abc", "abc", "abcdef");
    // Precision cuts before width pads: "%6.2s" of "abc" gives four spaces and "ab".
    expect_same("[%.3s][%.0s][%.10s][%6.2s][%-6.2s]", "abcdef", "abc", "abc", "abc", "abc");
    expect_same("%s%s", "\xB2\xB2\xB2", "\xDA\xC4\xBF");
    expect_same("%c%c%c", 'a', '\xFE', ' ');
    expect_same("[%3c][%-3c]", 'x', 'y');
    expect_same("%d %d %d %d", 0, 7, -7, 123456789);
    // INT_MIN has no positive int counterpart, so a formatter can't simply negate it.
    expect_same("%d %d", INT_MAX, INT_MIN);
    expect_same("%3d percent complete", 0);
    expect_same("%3d percent complete", 100);
    expect_same("%3d percent complete", -3107);
    expect_same("[%5d][%-5d][%1d]", -42, -42, 12345);
    expect_same("%u %u %u", 0u, 42u, UINT_MAX);
    expect_same("%x %x %x %x", 0u, 0xABu, 0xDEADBEEFu, UINT_MAX);
    expect_same("[%8x][%-8x]", 0x1Fu, 0x1Fu);
    expect_same("%-12s|%5u|%c|%x|%%", "left", 7u, 'c', 255u);
}

TEST(Format, UnknownConversionsStayAsText)
{
    char buffer[32];
    // The expected text is written out because the C standard leaves unknown conversions
    // undefined, so the library is no reference here.
    EXPECT_EQ(6, own_format(buffer, sizeof buffer, "a%qb%-", 1));
    EXPECT_STREQ("a%qb%-", buffer);
}
