// qobtar's pure parts: the display's scaling and pacing (no process is
// spawned), the escaping of text, how messages and the listing are held
// and released, and the decoders of compressed input, in a thread and not.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "codecs/stream.h"
#include "core/errors.h"
#include "core/messages.h"
#include "display/display.h"
#include "display/line.h"
#include "formats/formats.h"
#include "formats/selection.h"
#include "memory/memory.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#if __has_include(<lzma.h>)
#include <lzma.h>
#endif
#if __has_include(<zstd.h>)
#include <zstd.h>
#endif
#if __has_include(<bzlib.h>)
#include <bzlib.h>
#endif

using namespace std::chrono_literals;

// --- Scaling -------------------------------------------------------------------

TEST(ScaleFor, KeepsBothAmountsWithin32Bits)
{
    struct Case {
        int64_t size, done;
        int shift;
    };
    const int64_t gib = int64_t(1) << 30;
    const Case cases[] = {
        {0, 0, 0},
        {-1, 0, 0}, // unknown size
        {INT32_MAX, INT32_MAX, 0},
        {int64_t(INT32_MAX) + 1, 0, 1},
        {2 * gib, 2 * gib - 1, 1},
        {4 * gib, 0, 2},
        {4 * gib - 1, 0, 1},
        {100, 8 * gib, 3}, // a member that grew past its size
        {INT64_MAX, INT64_MAX, 32},
    };
    for (const Case &c : cases) {
        int shift = scale_for(c.size, c.done);
        EXPECT_EQ(shift, c.shift) << c.size << " " << c.done;
        EXPECT_LE(std::max(c.size, c.done) >> shift, INT32_MAX);
    }
}

// --- Pacing --------------------------------------------------------------------

namespace
{

using Clock = Pacer::Clock;
const Clock::time_point t0{};

} // namespace

TEST(Pacer, FirstDrawAtOnceThenOneRunPerIntervalWithTheNewestState)
{
    Pacer pacer;
    pacer.begin_member("big", 1000);
    auto first = pacer.next(t0, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "big");
    EXPECT_EQ(first->total, 1000);
    EXPECT_EQ(first->done, 0);

    pacer.progress(100);
    EXPECT_FALSE(pacer.due(t0 + 99ms));
    EXPECT_FALSE(pacer.next(t0 + 99ms, false));
    // Due, but the first run is still in flight: none is started, however
    // long that run takes.
    EXPECT_FALSE(pacer.next(t0 + 100ms, true));
    pacer.progress(300);
    EXPECT_FALSE(pacer.next(t0 + 450ms, true));
    pacer.progress(700);
    auto update = pacer.next(t0 + 460ms, false);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->done, 700);

    // The interval counts from that run's start; nothing new, no run.
    EXPECT_FALSE(pacer.next(t0 + 559ms, false));
    EXPECT_FALSE(pacer.next(t0 + 560ms, false));
    pacer.progress(701);
    EXPECT_EQ(pacer.next(t0 + 561ms, false)->done, 701);
}

TEST(Pacer, NoRunOutsideAMemberOrForOneThatCameAndWentBetweenRuns)
{
    Pacer pacer;
    EXPECT_FALSE(pacer.next(t0, false)); // nothing begun
    pacer.begin_member("first", 10);
    ASSERT_TRUE(pacer.next(t0, false));
    pacer.end_member(true);
    EXPECT_FALSE(pacer.next(t0 + 1s, false)); // ended: not worked on
    pacer.begin_member("quick", 10);
    pacer.progress(10);
    pacer.end_member(true);
    pacer.begin_member("slow", 10);
    EXPECT_FALSE(pacer.next(t0 + 50ms, false));
    auto run = pacer.next(t0 + 150ms, false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->name, "slow");
    EXPECT_EQ(run->done, 0); // its first draw, whatever it has done
}

TEST(Pacer, TheJobsBarNamesAtMostEveryHalfSecondAndRepaintsEachDrawAtOnce)
{
    Pacer pacer;
    pacer.job_size(1000);
    pacer.begin_member("a", 100);
    auto draw = pacer.next(t0, false);
    ASSERT_TRUE(draw);
    EXPECT_EQ(draw->name, "a");
    EXPECT_EQ(draw->total, 1000);
    EXPECT_EQ(draw->done, 0);
    // Nothing done yet: no repaint, and none while nothing changes.
    EXPECT_FALSE(pacer.next(t0 + 1ms, false));
    EXPECT_FALSE(pacer.next(t0 + 200ms, false));
    pacer.progress(50);
    EXPECT_EQ(pacer.next(t0 + 200ms, false)->done, 50);
    pacer.end_member(true);
    // A new member: the job's bar moves on under the old name until half a
    // second has passed since it was drawn.
    pacer.begin_member("b", 300);
    pacer.progress(100);
    auto run = pacer.next(t0 + 300ms, false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->name, "a");
    EXPECT_EQ(run->done, 200); // all of a, 100 of b
    pacer.progress(150);
    EXPECT_FALSE(pacer.next(t0 + 500ms, true)); // one in flight
    draw = pacer.next(t0 + 500ms, false);
    ASSERT_TRUE(draw);
    EXPECT_EQ(draw->name, "b");
    EXPECT_EQ(draw->done, 0);
    // The repaint is due at once, once the draw has ended, with the newest
    // amount.
    EXPECT_TRUE(pacer.due(t0 + 501ms));
    EXPECT_FALSE(pacer.next(t0 + 501ms, true));
    pacer.progress(160);
    auto repaint = pacer.next(t0 + 510ms, false);
    ASSERT_TRUE(repaint);
    EXPECT_EQ(repaint->name, "b");
    EXPECT_EQ(repaint->done, 260);
    // Then the usual pace.
    pacer.progress(200);
    EXPECT_FALSE(pacer.next(t0 + 600ms, false));
    EXPECT_EQ(pacer.next(t0 + 610ms, false)->done, 300);
    pacer.end_member(true);
    // Whole: the end brings the job's bar to its full size.
    auto last = pacer.last_run();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->name, "b");
    EXPECT_EQ(last->done, 1000);
    EXPECT_EQ(last->total, 1000);
}

TEST(Pacer, TheJobsBarByPositionTakesOverFromTheMembersWithoutADraw)
{
    Pacer pacer;
    pacer.begin_member("m", 4000);
    ASSERT_EQ(pacer.next(t0, false)->total, 4000); // the member's, the size unknown
    pacer.progress(1000);
    pacer.job_size(500);
    pacer.job_at(125);
    auto run = pacer.next(t0 + 100ms, false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->name, "m");
    EXPECT_EQ(run->total, 500);
    EXPECT_EQ(run->done, 125);
    // Beyond its size (the input read ahead of a size that was wrong): full.
    pacer.job_at(900);
    EXPECT_EQ(pacer.next(t0 + 200ms, false)->done, 500);
    pacer.end_member(false);
    EXPECT_FALSE(pacer.last_run()); // not whole
}

TEST(Pacer, AmountsOver2GiBAreScaledTogether)
{
    Pacer pacer;
    const int64_t size = int64_t(6) << 30; // shift 2
    pacer.begin_member("huge", size);
    ASSERT_TRUE(pacer.next(t0, false));
    // Less than one unit of the scale: nothing new to draw.
    pacer.progress(3);
    EXPECT_FALSE(pacer.next(t0 + 1s, false));
    pacer.progress(size / 2);
    auto run = pacer.next(t0 + 2s, false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->total, size >> 2);
    EXPECT_EQ(run->done, (size / 2) >> 2);
    pacer.end_member(true);
    auto last = pacer.last_run();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->total, size >> 2);
    EXPECT_EQ(last->done, size >> 2);
}

TEST(Pacer, TheLastMemberShownEndsAtItsFullSize)
{
    struct Case {
        const char *what;
        int64_t size;       // as begun
        int64_t progress;   // before the member ends
        bool ok;            // ended whole
        bool shown_at_end;  // a run after the progress
        bool later_member;  // a member after it, never shown
        int64_t last_total; // -1: no last run
    };
    const Case cases[] = {
        {"shown at 0, ended whole", 500, 200, true, false, false, 500},
        {"then an unshown member", 500, 200, true, false, true, 500},
        {"already shown whole", 500, 500, true, true, false, -1},
        {"failed", 500, 200, false, false, false, -1},
        {"empty", 0, 0, true, false, false, -1},
        {"unknown size", -1, 321, true, false, false, 321},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pacer pacer;
        pacer.begin_member("m", c.size);
        ASSERT_TRUE(pacer.next(t0, false));
        pacer.progress(c.progress);
        if (c.shown_at_end) {
            ASSERT_TRUE(pacer.next(t0 + 1s, false));
        }
        pacer.end_member(c.ok);
        if (c.later_member) {
            pacer.begin_member("later", 7);
            pacer.end_member(true);
        }
        auto last = pacer.last_run();
        if (c.last_total < 0) {
            EXPECT_FALSE(last);
        } else {
            ASSERT_TRUE(last);
            EXPECT_EQ(last->name, "m");
            EXPECT_EQ(last->total, c.last_total);
            EXPECT_EQ(last->done, c.last_total);
        }
    }
    // A member still open when the end comes did not end whole.
    Pacer pacer;
    pacer.begin_member("open", 100);
    ASSERT_TRUE(pacer.next(t0, false));
    pacer.progress(50);
    EXPECT_FALSE(pacer.last_run());
}

namespace
{

// Drives a pacer as the archiver and the display would: a block every
// BLOCK, each run in flight for COST. Returns the DONE of every run per
// member, in order.
struct Simulation {
    Simulation(Clock::duration block, Clock::duration cost) : block(block), cost(cost) {}

    Clock::duration block, cost;
    Pacer pacer;
    Clock::time_point now = t0;
    Clock::time_point busy_until = t0; // the run in flight ends
    std::vector<std::pair<std::string, int64_t>> runs;

    void poll()
    {
        if (auto run = pacer.next(now, now < busy_until)) {
            runs.emplace_back(run->name, run->done);
            busy_until = now + cost;
        }
    }
    void member(const std::string &name, Clock::duration takes)
    {
        const int64_t size = 1'000'000;
        pacer.begin_member(name, size);
        poll();
        auto blocks = std::max<int64_t>(1, takes / block);
        for (int64_t i = 1; i <= blocks; ++i) {
            now += block;
            pacer.progress(size * i / blocks);
            poll();
        }
        pacer.end_member(true);
    }
    std::vector<int64_t> shown(const std::string &name) const
    {
        std::vector<int64_t> dones;
        for (const auto &[member, done] : runs)
            if (member == name)
                dones.push_back(done);
        return dones;
    }
};

} // namespace

TEST(Pacer, EveryMemberOfAQuarterSecondGetsItsFirstDrawAndAnUpdate)
{
    // Whatever a run costs up to the interval, whatever the blocks, and
    // whatever the phase of the last run when the member begins.
    for (auto cost : {1ms, 50ms, 100ms})
        for (auto block : {1ms, 10ms, 25ms})
            for (auto phase = 0ms; phase < 110ms; phase += 7ms) {
                Simulation sim{block, cost};
                sim.member("before", 1s);
                sim.member("short", phase);
                sim.member("quarter", 250ms);
                auto dones = sim.shown("quarter");
                ASSERT_GE(dones.size(), 2u) << "cost " << cost.count() << " ms, block "
                                            << block.count() << " ms, phase " << phase.count();
                EXPECT_EQ(dones[0], 0);
                EXPECT_GT(dones[1], 0);
            }
}

TEST(Pacer, TenRunsASecondWhateverARunCosts)
{
    for (auto cost : {1ms, 50ms, 99ms}) {
        Simulation sim{1ms, cost};
        sim.member("large", 10s);
        auto runs = sim.shown("large").size();
        EXPECT_GE(runs, 95u) << cost.count();
        EXPECT_LE(runs, 101u) << cost.count();
    }
    // Runs slower than the interval: one after another, never two at once.
    Simulation slow{1ms, 250ms};
    slow.member("large", 10s);
    EXPECT_GE(slow.shown("large").size(), 39u);
    EXPECT_LE(slow.shown("large").size(), 41u);
}

// --- Escaping ------------------------------------------------------------------

TEST(EscapeText, KeepsValidUtf8AndEscapesControlsAndInvalidBytes)
{
    struct Case {
        const char *what;
        std::string text, escaped;
    };
    const Case cases[] = {
        {"ASCII", "plain name.txt ~!", "plain name.txt ~!"},
        {"multibyte UTF-8",
         "d\xc3\xa9j\xc3\xa0 \xe2\x98\xba \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf",
         "d\xc3\xa9j\xc3\xa0 \xe2\x98\xba \xf0\x9f\x98\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf"},
        {"U+00A0, first after C1", "\xc2\xa0", "\xc2\xa0"},
        {"title and clear", "\x1b]0;pwned\x07\x1b[2J", "\\033]0;pwned\\a\\033[2J"},
        {"named C0", "\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
        {"other C0, DEL", std::string("\0\x01\x1f\x7f", 4), "\\000\\001\\037\\177"},
        {"C1 CSI U+009B",
         "a\xc2\x9b"
         "2J",
         "a\\302\\2332J"},
        {"C1 U+0080", "\xc2\x80", "\\302\\200"},
        {"lone 0xFF", "x\xffy", "x\\377y"},
        {"overlong NUL", "\xc0\x80", "\\300\\200"},
        {"overlong 3-byte", "\xe0\x80\xaf", "\\340\\200\\257"},
        {"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
        {"truncated at the end", "\xe2\x82", "\\342\\202"},
        {"truncated before ASCII", "\xe2\x82z", "\\342\\202z"},
        {"stray continuation", "\x80", "\\200"},
        {"backslash", "a\\b\\033", "a\\\\b\\\\033"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escape_text(c.text), c.escaped) << c.what;
}

// --- Messages and the listing --------------------------------------------------

namespace
{

// Standard output and error of this process into temporary files.
class Capture
{
  public:
    Capture()
    {
        fflush(stdout);
        for (int i = 0; i < 2; ++i) {
            saved_[i] = dup(fds[i]);
            files_[i] = tmpfile();
            dup2(fileno(files_[i]), fds[i]);
        }
    }
    ~Capture()
    {
        restore();
        for (FILE *file : files_)
            fclose(file);
    }
    std::string out()
    {
        return text(0);
    }
    std::string err()
    {
        return text(1);
    }

  private:
    static constexpr int fds[2] = {STDOUT_FILENO, STDERR_FILENO};

    void restore()
    {
        if (saved_[0] < 0)
            return;
        fflush(stdout);
        for (int i = 0; i < 2; ++i) {
            dup2(saved_[i], fds[i]);
            close(saved_[i]);
            saved_[i] = -1;
        }
    }
    std::string text(int i)
    {
        fflush(stdout);
        std::string all;
        char block[65536];
        ssize_t got;
        for (off_t at = 0; (got = pread(fileno(files_[i]), block, sizeof block, at)) > 0; at += got)
            all.append(block, size_t(got));
        return all;
    }

    int saved_[2] = {-1, -1};
    FILE *files_[2] = {};
};

class Messages : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Nothing held or counted from an earlier test.
        release_messages(false);
    }
};

} // namespace

TEST_F(Messages, OneLineEachEscapedWithoutTrailingBreaks)
{
    Capture capture;
    say("Write failed: No space left on device\n");
    say("two\nlines \t\r\n\n");
    say_member("\x1b[2Jname", "Can't create");
    say("");
    release_messages(false);
    EXPECT_EQ(capture.err(), "qobtar: Write failed: No space left on device\n"
                             "qobtar: two\\nlines\n"
                             "qobtar: \\033[2Jname: Can't create\n"
                             "qobtar: \n");
    EXPECT_EQ(capture.out(), "");
}

TEST_F(Messages, ARepeatedMessageIsCountedNotPrinted)
{
    Capture capture;
    for (int i = 0; i < 1000; ++i)
        say("Truncated input file\n"); // the same once the break is dropped
    say("other");
    say("other");
    say("last");
    say("last");
    release_messages(false);
    say("last"); // counted afresh after a release
    release_messages(false);
    EXPECT_EQ(capture.err(), "qobtar: Truncated input file\n"
                             "qobtar: (previous message repeated 999 more times)\n"
                             "qobtar: other\n"
                             "qobtar: (previous message repeated 1 more time)\n"
                             "qobtar: last\n"
                             "qobtar: (previous message repeated 1 more time)\n"
                             "qobtar: last\n");
}

TEST_F(Messages, TheListingIsHeldWhileTheDisplayIsUpAndNothingIsLost)
{
    // Far more than the memory buffer, so most of it goes through the
    // temporary file, or stays in memory when there is no such file.
    std::vector<std::string> names;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        names.push_back("dir/member " + std::to_string(i) + (i % 1000 ? "" : "\x1b"));
        expected += escape_text(names.back()) + "\n";
    }
    const char *before = getenv("TMPDIR");
    std::string saved = before ? before : "";
    for (const char *tmpdir : {"/tmp", "/nonexistent-qobtar-test"}) {
        SCOPED_TRACE(tmpdir);
        setenv("TMPDIR", tmpdir, 1);
        Capture capture;
        MessageHold held(true);
        for (const std::string &name : names)
            list_name(name, ListingTo::standard_output);
        say("a message"); // standard error is no terminal: at once
        fflush(stdout);
        EXPECT_EQ(capture.out(), "");
        EXPECT_EQ(capture.err(), "qobtar: a message\n");
        held.release(true);
        EXPECT_EQ(capture.out(), expected);
        list_name("after", ListingTo::standard_output);
        EXPECT_EQ(capture.out(), expected + "after\n");
    }
    if (before)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(Messages, AHoldReleasesWhatItHeldOnEveryPath)
{
    Capture capture;
    try {
        MessageHold held(true);
        list_name("kept", ListingTo::standard_output);
        EXPECT_EQ(capture.out(), "");
        throw std::runtime_error("the job failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(capture.out(), "kept\n");
    list_name("after", ListingTo::standard_output); // nothing held any more
    EXPECT_EQ(capture.out(), "kept\nafter\n");
}

TEST_F(Messages, WithoutADisplayTheListingComesAtOnce)
{
    Capture capture;
    MessageHold held(false);
    list_name("one\n", ListingTo::standard_output);
    say("two");
    list_name("three", ListingTo::standard_output);
    release_messages(false);
    EXPECT_EQ(capture.out(), "one\\n\nthree\n");
    EXPECT_EQ(capture.err(), "qobtar: two\n");
}

TEST_F(Messages, TwoThreadsNeverMixTheirLines)
{
    Capture capture;
    MessageHold held(true);
    auto talk = [](char who) {
        for (int i = 0; i < 2000; ++i) {
            say(std::string(1, who) + " message " + std::to_string(i));
            list_name(std::string(1, who) + std::to_string(i), ListingTo::standard_output);
        }
    };
    std::thread other(talk, 'b');
    talk('a');
    release_messages(false); // as a watchdog would, while the other talks
    other.join();
    held.release(false);
    std::string err = capture.err(), out = capture.out();
    size_t lines = 0;
    for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = err.substr(at, end - at);
        EXPECT_TRUE(line.rfind("qobtar: a message ", 0) == 0 ||
                    line.rfind("qobtar: b message ", 0) == 0)
            << line;
        ++lines;
    }
    EXPECT_EQ(lines, 4000u);
    size_t names = 0;
    for (char c : out)
        names += c == '\n';
    EXPECT_EQ(names, 4000u);
}

// The suffix table: the longest tabled suffix that ends the name decides,
// case aside except for ".Z"; everything else is plain tar.
TEST(FormatFor, SuffixPicksFormatAndFilter)
{
    struct Case {
        const char *archive;
        int (*set_format)(struct archive *);
        int filter;
    };
    const Case cases[] = {
        {"a.tar", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE},
        {"a.TAR.GZ", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_GZIP},
        {"a.tgz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_GZIP},
        {"a.tar.bz2", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_BZIP2},
        {"a.txz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_XZ},
        {"a.tar.zst", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_ZSTD},
        {"a.tar.lzma", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZMA},
        {"a.tar.lz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZIP},
        {"a.tar.lz4", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZ4},
        {"a.tar.Z", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_COMPRESS},
        // Only ".Z" is case-sensitive: ".z" is no tabled suffix.
        {"a.tar.z", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE},
        {"a.Zip", archive_write_set_format_zip, ARCHIVE_FILTER_NONE},
        {"a.7z", archive_write_set_format_7zip, ARCHIVE_FILTER_NONE},
        {"a.cpio", archive_write_set_format_cpio, ARCHIVE_FILTER_NONE},
        // A name that is only the suffix, "-", and anything else: plain tar.
        {".zip", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE},
        {"-", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE},
        {"backup.gz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE},
    };
    for (const Case &c : cases) {
        const WriteFormat &format = format_for(c.archive);
        EXPECT_EQ(format.set_format, c.set_format) << c.archive;
        EXPECT_EQ(format.filter, c.filter) << c.archive;
    }
}

// The system's reason joins libarchive's text once; its codes for damage
// and misuse are no reason.
TEST(WithReason, AppendsTheSystemsReasonOnce)
{
    EXPECT_EQ(with_reason("Write failed", ENOSPC), "Write failed: No space left on device");
    EXPECT_EQ(with_reason("Can't create 'x': Read-only file system", EROFS),
              "Can't create 'x': Read-only file system");
    EXPECT_EQ(with_reason("Damaged tar archive", EILSEQ), "Damaged tar archive");
    EXPECT_EQ(with_reason("Bad option", EINVAL), "Bad option");
    EXPECT_EQ(with_reason("Truncated", -1), "Truncated");
    EXPECT_EQ(with_reason("", ENOENT), "No such file or directory");
}

// --- Memory limit --------------------------------------------------------------

TEST(MemoryLimit, SizesAsXzAndZstdWriteThem)
{
    const uint64_t K = 1024, M = K * K, G = M * K;
    const struct {
        const char *text;
        uint64_t bytes;
    } good[] = {
        {"1G", G},         {"1g", G},      {"1GiB", G},
        {"1Gi", G},        {"1GB", G},     {"1536M", 1536 * M},
        {"64MiB", 64 * M}, {"1024k", M},   {"1025KiB", 1025 * K},
        {"2T", 2048 * G},  {"1048576", M}, {"0", 0},
        {"max", 0},        {"MAX", 0},     {"16777215T", uint64_t(16777215) << 40},
    };
    for (const auto &c : good) {
        std::string error;
        std::optional<uint64_t> got = memory::parse_limit(c.text, error);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << error;
        EXPECT_EQ(*got, c.bytes) << c.text;
        EXPECT_EQ(error, "") << c.text;
    }
    std::string error;
    std::optional<uint64_t> half = memory::parse_limit("50%", error);
    ASSERT_TRUE(half.has_value()) << error;
    std::optional<uint64_t> all = memory::parse_limit("100%", error);
    ASSERT_TRUE(all.has_value()) << error;
    EXPECT_GT(*half, 0u);
    EXPECT_NEAR(double(*half) * 2, double(*all), 200.0);

    for (const char *bad :
         {"", "G", "abc", "12X", "1.5G", "-1", "+1", " 1G", "1G ", "1 G", "1GiBB", "1Gb", "0%",
          "101%", "%", "18446744073709551616", "16777216T", "maximum"}) {
        std::optional<uint64_t> got = memory::parse_limit(bad, error);
        EXPECT_FALSE(got.has_value()) << "'" << bad << "' gave " << got.value_or(0);
        EXPECT_NE(error.find("memory limit '" + std::string(bad) + "'"), std::string::npos)
            << error;
    }
    // Too little for qobtar's own buffers: said as such.
    for (const char *small : {"1", "1048575", "1023K"}) {
        EXPECT_FALSE(memory::parse_limit(small, error).has_value()) << small;
        EXPECT_EQ(error, "memory limit '" + std::string(small) +
                             "' is below the 1 MiB that qobtar needs for itself");
    }
}

TEST(MemoryLimit, MessageNamesTheLimitInItsLargestWholeUnit)
{
    EXPECT_EQ(memory::describe(uint64_t(1) << 30), "1 GiB");
    EXPECT_EQ(memory::describe(uint64_t(1536) << 20), "1536 MiB");
    EXPECT_EQ(memory::describe(uint64_t(3) << 40), "3 TiB");
    EXPECT_EQ(memory::describe(100 * 1024), "100 KiB");
    EXPECT_EQ(memory::describe(1000), "1000 bytes");
    EXPECT_EQ(memory::describe(1), "1 byte");
    uint64_t before = memory::limit();
    memory::set_limit(uint64_t(32) << 20);
    EXPECT_EQ(memory::exhausted(),
              "needs more memory than the 32 MiB limit allows; --memory-limit raises it");
    memory::set_limit(before);
}

// --- Command line --------------------------------------------------------------

namespace
{

// The fields a command line sets, as one comparable value.
std::string describe(const Options &o)
{
    std::string d = "mode=" + std::to_string(int(o.mode)) + " f=" + o.archive +
                    (o.archive_given ? "" : "(default)") + " C=" + o.directory +
                    " v=" + std::to_string(o.verbose) +
                    " comp=" + std::to_string(int(o.compression));
    for (const Operand &op : o.operands)
        d += std::string(" [") + (op.kind == Operand::Kind::files_from ? "T:" : "") + op.text +
             (op.directory.empty() ? "" : " in " + op.directory) + "]";
    for (const std::string &e : o.excludes)
        d += " exclude=" + e;
    if (o.wait)
        d += " wait";
    if (!o.start_screen)
        d += " -y";
    if (o.auto_compress)
        d += " -a";
    if (o.wildcards)
        d += " wildcards";
    if (o.null_names)
        d += " null";
    if (o.strip_components)
        d += " strip=" + std::to_string(o.strip_components);
    if (o.to_stdout)
        d += " -O";
    if (o.old_files != OldFiles::replace)
        d += o.old_files == OldFiles::keep ? " -k" : " skip-old";
    if (o.preserve_permissions)
        d += " -p";
    if (o.no_same_owner)
        d += " no-same-owner";
    if (o.numeric_owner)
        d += " numeric-owner";
    if (o.ignore_zeros)
        d += " -i";
    if (o.memory_limit_given)
        d += " memory=" + o.memory_limit_text;
    if (o.threads_given)
        d += " threads=" + std::to_string(o.threads_asked);
    if (o.help)
        d += " help";
    if (o.usage)
        d += " usage";
    if (o.version)
        d += " version";
    return d;
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

const int create = int(Mode::create), extract = int(Mode::extract), list = int(Mode::list),
          append = int(Mode::append);
const int gz = int(Compression::gzip), bz = int(Compression::bzip2), xz = int(Compression::xz),
          zst = int(Compression::zstd), lz = int(Compression::lzip), lzma = int(Compression::lzma),
          Z = int(Compression::compress);

std::string mode(int m)
{
    return "mode=" + std::to_string(m);
}

std::string comp(int c)
{
    return " comp=" + std::to_string(c);
}

} // namespace

TEST(ParseOptions, TarsFormsGiveTheSameOptions)
{
    struct Case {
        const char *line;
        std::string want;
    };
    const std::string none = comp(0);
    const Case cases[] = {
        // The three forms of one command.
        {"czvf x.tgz dir", mode(create) + " f=x.tgz C= v=1" + comp(gz) + " [dir]"},
        {"-czvf x.tgz dir", mode(create) + " f=x.tgz C= v=1" + comp(gz) + " [dir]"},
        {"-c -z -v -f x.tgz dir", mode(create) + " f=x.tgz C= v=1" + comp(gz) + " [dir]"},
        {"--create --gzip --verbose --file=x.tgz dir",
         mode(create) + " f=x.tgz C= v=1" + comp(gz) + " [dir]"},
        {"--create --gzip --verbose --file x.tgz dir",
         mode(create) + " f=x.tgz C= v=1" + comp(gz) + " [dir]"},
        // Unambiguous prefixes, aliases of one option among them.
        {"--cr --gz --verb --file=x.tgz dir",
         mode(create) + " f=x.tgz C= v=1" + comp(gz) + " [dir]"},
        {"--gun --ext --file x", mode(extract) + " f=x C= v=0" + comp(gz)},
        // In a dash bundle the argument is the rest of the word...
        {"-cfv dir", mode(create) + " f=v C= v=0" + none + " [dir]"},
        {"-Cout -xf a.tar", mode(extract) + " f=a.tar C=out v=0" + none},
        // ...in the first word without a dash, the next words in order.
        {"xfC a.tar out", mode(extract) + " f=a.tar C=out v=0" + none},
        {"cTf list a.tar", mode(create) + " f=a.tar C= v=0" + none + " [T:list]"},
        // Options after operands, and "--" ending the options.
        {"xf x.tar.gz --strip-components=1",
         mode(extract) + " f=x.tar.gz C= v=0" + none + " strip=1"},
        {"-cf a.tar -- -y --file", mode(create) + " f=a.tar C= v=0" + none + " [-y] [--file]"},
        {"-cf a.tar - dir", mode(create) + " f=a.tar C= v=0" + none + " [-] [dir]"},
        // Without -f: standard input or output.
        {"-c dir", mode(create) + " f=-(default) C= v=0" + none + " [dir]"},
        {"t", mode(list) + " f=-(default) C= v=0" + none},
        {"-tvvf a.tar", mode(list) + " f=a.tar C= v=2" + none},
        {"--get -f a.tar m1 m2", mode(extract) + " f=a.tar C= v=0" + none + " [m1] [m2]"},
        {"-rf a.tar new", mode(append) + " f=a.tar C= v=0" + none + " [new]"},
        // -C takes effect for the paths after it, each relative to the last.
        {"-cf a.tar x -C d1 y -C sub z -C /abs w --directory=rel v",
         mode(create) + " f=a.tar C=/abs/rel v=0" + none +
             " [x] [y in d1] [z in d1/sub] [w in /abs] [v in /abs/rel]"},
        {"-cf a.tar -C d/ -T - --null",
         mode(create) + " f=a.tar C=d/ v=0" + none + " [T:- in d/] null"},
        // Every compression flag.
        {"-cjf a dir", mode(create) + " f=a C= v=0" + comp(bz) + " [dir]"},
        {"-cJf a dir", mode(create) + " f=a C= v=0" + comp(xz) + " [dir]"},
        {"-cZf a dir", mode(create) + " f=a C= v=0" + comp(Z) + " [dir]"},
        {"-cf a --zstd dir", mode(create) + " f=a C= v=0" + comp(zst) + " [dir]"},
        {"-cf a --lzip dir", mode(create) + " f=a C= v=0" + comp(lz) + " [dir]"},
        {"-cf a --lzma dir", mode(create) + " f=a C= v=0" + comp(lzma) + " [dir]"},
        {"-cazf a dir", mode(create) + " f=a C= v=0" + comp(gz) + " [dir] -a"},
        {"-czzf a dir", mode(create) + " f=a C= v=0" + comp(gz) + " [dir]"},
        // Selection, extraction and ownership.
        {"-xf a --wildcards --exclude=*.o --exclude *.a -O",
         mode(extract) + " f=a C= v=0" + none + " exclude=*.o exclude=*.a wildcards -O"},
        {"-xf a --wildcards --no-wildcards", mode(extract) + " f=a C= v=0" + none},
        {"-xkpf a --no-same-owner --numeric-owner",
         mode(extract) + " f=a C= v=0" + none + " -k -p no-same-owner numeric-owner"},
        {"-xf a --skip-old-files --same-permissions",
         mode(extract) + " f=a C= v=0" + none + " skip-old -p"},
        {"-tif a", mode(list) + " f=a C= v=0" + none + " -i"},
        // qobtar's own.
        {"-ytf a --threads=3 --memory-limit=64M",
         mode(list) + " f=a C= v=0" + none + " -y memory=64M threads=3"},
        {"-xf a --no-start --threads 0", mode(extract) + " f=a C= v=0" + none + " -y threads=0"},
        {"-xf a --wait", mode(extract) + " f=a C= v=0" + none + " wait"},
        {"-cyf a --wait b", mode(create) + " f=a C= v=0" + none + " [b] wait -y"},
        // Information needs no mode.
        {"--help", mode(0) + " f=(default) C= v=0" + none + " help"},
        {"--vers", mode(0) + " f=(default) C= v=0" + none + " version"},
        {"--usage", mode(0) + " f=(default) C= v=0" + none + " usage"},
    };
    for (const Case &c : cases) {
        Parsed parsed = parse_options(words(c.line));
        EXPECT_EQ(parsed.error, "") << c.line;
        EXPECT_EQ(describe(parsed.options), c.want) << c.line;
    }
}

TEST(ParseOptions, UsageErrorsInTarsWords)
{
    struct Case {
        const char *line;
        const char *error;
    };
    const Case cases[] = {
        {"", "You must specify one of the '-crtx' options"},
        {"-f a.tar", "You must specify one of the '-crtx' options"},
        {"-cf a.tar", "Cowardly refusing to create an empty archive"},
        {"-rf a.tar", "Cowardly refusing to create an empty archive"},
        {"-cx", "You may not specify more than one '-crtx' option"},
        {"-c --list", "You may not specify more than one '-crtx' option"},
        {"-q -t", "invalid option -- 'q'"},
        {"qt", "invalid option -- 'q'"},
        {"--frobnicate", "unrecognized option '--frobnicate'"},
        {"-xf", "option requires an argument -- 'f'"},
        {"-xf a.tar -C", "option requires an argument -- 'C'"},
        {"xf", "Old option 'f' requires an argument."},
        {"-x --file", "option '--file' requires an argument"},
        {"-x --create=3", "option '--create' doesn't allow an argument"},
        {"-x --fil=a", "option '--fil=a' is ambiguous; possibilities: '--file' '--files-from'"},
        {"-czjf a dir", "Conflicting compression options"},
        {"-xf a --strip-components=x", "x: Invalid number of elements"},
        {"-xf a --strip-components=-1", "-1: Invalid number of elements"},
        {"-xf a --threads=lots", "lots: Invalid number of threads"},
    };
    for (const Case &c : cases) {
        Parsed parsed = parse_options(words(c.line));
        EXPECT_EQ(parsed.error, c.error) << c.line;
    }
}

// --- Decoding ------------------------------------------------------------------

namespace
{

std::vector<unsigned char> sample(size_t size)
{
    std::vector<unsigned char> data(size);
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        // Text-like: compresses, but not to nothing.
        data[i] = static_cast<unsigned char>('a' + (x >> 16) % 7);
    }
    return data;
}

std::vector<unsigned char> gzip_member(const unsigned char *data, size_t size)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> out(deflateBound(&z, size) + 64);
    z.next_in = const_cast<unsigned char *>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// DATA as PIECES gzip members one after another.
std::vector<unsigned char> gzip_members(const std::vector<unsigned char> &data, size_t pieces)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i < pieces; ++i) {
        size_t from = data.size() * i / pieces, to = data.size() * (i + 1) / pieces;
        std::vector<unsigned char> member = gzip_member(data.data() + from, to - from);
        out.insert(out.end(), member.begin(), member.end());
    }
    return out;
}

struct Decoded {
    std::vector<unsigned char> data;
    std::string error;
};

// INPUT decoded through a Stream, the source handing over at most CHUNK
// bytes a read.
Decoded decode(const std::vector<unsigned char> &input, bool threaded, size_t chunk = 7000)
{
    size_t first = std::min<size_t>(16, input.size());
    std::string kind = decompress::recognise(input.data(), first);
    if (kind.empty())
        return {{}, "not recognised"};
    size_t at = first;
    auto source = [&input, &at, chunk](unsigned char *buffer, size_t size,
                                       decompress::Control &) -> ssize_t {
        size_t n = std::min({size, chunk, input.size() - at});
        memcpy(buffer, input.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    };
    std::unique_ptr<decompress::Stream> stream = decompress::Stream::open(
        kind, std::vector<unsigned char>(input.begin(), input.begin() + first), source,
        codecs::Budget{threaded ? 2u : 1u, memory::default_limit});
    Decoded result;
    for (;;) {
        const void *block;
        ssize_t got = stream->next(&block);
        if (got < 0) {
            result.error = stream->error();
            break;
        }
        if (got == 0)
            break;
        const unsigned char *bytes = static_cast<const unsigned char *>(block);
        result.data.insert(result.data.end(), bytes, bytes + got);
    }
    EXPECT_EQ(stream->position(), static_cast<int64_t>(result.data.size()));
    return result;
}

#if __has_include(<lzma.h>)
// DATA in xz blocks of BLOCK bytes, as xz -T writes them.
std::vector<unsigned char> xz_blocks(const std::vector<unsigned char> &data, uint64_t block)
{
    lzma_mt mt{};
    mt.threads = 2;
    mt.block_size = block;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder_mt(&strm, &mt), LZMA_OK);
    std::vector<unsigned char> out(data.size() + data.size() / 2 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    while (lzma_code(&strm, LZMA_FINISH) == LZMA_OK) {
    }
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}
#endif

} // namespace

TEST(Decode, EveryStreamGivesTheSameDataInAThreadAndNot)
{
    std::vector<unsigned char> data = sample(1 << 20);
    struct Case {
        const char *what;
        std::vector<unsigned char> input;
    };
    std::vector<unsigned char> padded = gzip_members(data, 5);
    padded.insert(padded.end(), 100, 0); // zeros after the last member
    std::vector<Case> cases = {
        {"one gzip member", gzip_members(data, 1)},
        {"gzip members one after another, zeros after", padded},
    };
#if __has_include(<lzma.h>)
    if (decompress::built_in().find("xz") != std::string::npos) {
        cases.push_back({"xz in blocks", xz_blocks(data, 256 << 10)});
        std::vector<unsigned char> two = xz_blocks(data, 512 << 10);
        std::vector<unsigned char> second = xz_blocks(data, 512 << 10);
        two.insert(two.end(), 4, 0); // stream padding
        two.insert(two.end(), second.begin(), second.end());
        cases.push_back({"two xz streams", two});
    }
#endif
    for (const Case &c : cases) {
        std::vector<unsigned char> expected = data;
        if (std::string(c.what) == "two xz streams")
            expected.insert(expected.end(), data.begin(), data.end());
        for (bool threaded : {true, false}) {
            Decoded got = decode(c.input, threaded);
            EXPECT_EQ(got.error, "") << c.what << (threaded ? " (thread)" : "");
            EXPECT_TRUE(got.data == expected) << c.what << (threaded ? " (thread)" : "");
        }
    }
}

TEST(Decode, DamageIsFoundAfterTheDataBeforeIt)
{
    std::vector<unsigned char> data = sample(1 << 20);
    std::vector<unsigned char> good = gzip_members(data, 2);
    struct Case {
        const char *what;
        std::vector<unsigned char> input;
        const char *error; // held by the message
    };
    std::vector<Case> cases;
    std::vector<unsigned char> crc = good;
    crc[crc.size() - 8] ^= 1;
    cases.push_back({"a wrong CRC-32", crc, "gzip: "});
    std::vector<unsigned char> length = good;
    length[length.size() - 2] ^= 1;
    cases.push_back({"a wrong length", length, "gzip: "});
    cases.push_back({"cut short", std::vector<unsigned char>(good.begin(), good.end() - 3),
                     "gzip: the compressed stream is cut short"});
    std::vector<unsigned char> junk = good;
    junk.insert(junk.end(), {'j', 'u', 'n', 'k'});
    cases.push_back({"junk after the end", junk, "data after the end"});
#if __has_include(<lzma.h>)
    if (decompress::built_in().find("xz") != std::string::npos) {
        std::vector<unsigned char> xz = xz_blocks(data, 128 << 10);
        xz[xz.size() * 3 / 4] ^= 0x10;
        cases.push_back({"a flipped bit in a late xz block", xz, "xz: "});
    }
#endif
    for (const Case &c : cases) {
        Decoded one = decode(c.input, false), threaded = decode(c.input, true);
        EXPECT_NE(one.error.find(c.error), std::string::npos) << c.what << ": " << one.error;
        // The same failure, and the same data before it, either way.
        EXPECT_EQ(one.error, threaded.error) << c.what;
        EXPECT_TRUE(one.data == threaded.data) << c.what;
        EXPECT_TRUE(std::equal(one.data.begin(), one.data.end(), data.begin()) ||
                    std::string(c.what).find("xz") != std::string::npos)
            << c.what;
    }
}

// Each decoder's library allocates through qobtar's hooks: under a process
// limit smaller than the stream's window (and no limit of the decoder's
// own), the library is refused and the message names the limit, not the
// library's "out of memory".
TEST(Decode, EachLibrarysMemoryIsCountedAgainstTheLimit)
{
    std::vector<unsigned char> data = sample(1 << 20);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> cases;
#if __has_include(<lzma.h>)
    {
        std::vector<unsigned char> out(data.size() + 4096);
        size_t size = 0;
        EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                          out.data(), &size, out.size()),
                  LZMA_OK);
        out.resize(size);
        cases.emplace_back("xz (8 MiB dictionary)", out);
    }
#endif
#if __has_include(<zstd.h>)
    {
        // Streamed without its size, so the frame asks for its whole window.
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
        std::vector<unsigned char> out(ZSTD_compressBound(data.size()));
        ZSTD_outBuffer o = {out.data(), out.size(), 0};
        ZSTD_inBuffer i = {data.data(), data.size(), 0};
        ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue);
        while (ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_end) != 0) {
        }
        ZSTD_freeCCtx(cctx);
        out.resize(o.pos);
        cases.emplace_back("zstd (8 MiB window)", out);
    }
#endif
#if __has_include(<bzlib.h>)
    {
        std::vector<unsigned char> out(data.size() + data.size() / 100 + 600);
        unsigned size = static_cast<unsigned>(out.size());
        EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size,
                                           reinterpret_cast<char *>(data.data()),
                                           static_cast<unsigned>(data.size()), 9, 0, 0),
                  BZ_OK);
        out.resize(size);
        cases.emplace_back("bzip2 -9 (3.6 MiB to decode)", out);
    }
#endif
    uint64_t before = memory::limit();
    for (const auto &[what, input] : cases) {
        SCOPED_TRACE(what);
        if (decompress::recognise(input.data(), 16).empty())
            continue; // the build reads it through libarchive
        // Each case from a clean start: once one refusal is on record the
        // limit allows a headroom beyond it, for failing cleanly.
        memory::state.refused = 0;
        memory::set_limit(2 << 20);
        Decoded refused = decode(input, false);
        std::string limit_message = memory::exhausted();
        memory::set_limit(before);
        EXPECT_NE(refused.error.find(limit_message), std::string::npos) << refused.error;
        Decoded allowed = decode(input, false);
        EXPECT_EQ(allowed.error, "");
        EXPECT_TRUE(allowed.data == data);
    }
}

TEST(Decode, AFewBytesAtATimeAreEnough)
{
    // Members' boundaries, and the magic of the next one, split between reads.
    std::vector<unsigned char> data = sample(200 << 10);
    std::vector<unsigned char> input = gzip_members(data, 9);
    for (size_t chunk : {1, 3, 4096}) {
        Decoded got = decode(input, true, chunk);
        EXPECT_EQ(got.error, "") << chunk;
        EXPECT_TRUE(got.data == data) << chunk;
    }
}

namespace
{

// While set, every wait on a condition variable in this program starts
// late, as if its thread lost the processor after it looked at the state
// it waits on and before it went to sleep: a wakeup given meanwhile by a
// thread that changed that state without the waiter's lock is lost.
std::atomic<bool> late_waits{false};

template <class Function> Function next_definition(const char *name, const char *version)
{
    void *found = dlvsym(RTLD_NEXT, name, version);
    if (!found)
        found = dlsym(RTLD_NEXT, name);
    return reinterpret_cast<Function>(found);
}

void start_late()
{
    if (late_waits.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::microseconds(300));
}

} // namespace

extern "C" int pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex)
{
    using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *);
    static Wait real = next_definition<Wait>("pthread_cond_wait", "GLIBC_2.3.2");
    start_late();
    return real(condition, mutex);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                                      const struct timespec *until)
{
    using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    static Wait real = next_definition<Wait>("pthread_cond_timedwait", "GLIBC_2.3.2");
    start_late();
    return real(condition, mutex, until);
}

extern "C" int pthread_cond_clockwait(pthread_cond_t *condition, pthread_mutex_t *mutex,
                                      clockid_t clock, const struct timespec *until)
{
    using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
    static Wait real = next_definition<Wait>("pthread_cond_clockwait", "GLIBC_2.30");
    start_late();
    return real(condition, mutex, clock, until);
}

TEST(Decode, AStreamDroppedEarlyEndsItsThreadUnderLoad)
{
    // A reader is dropped early (a fatal header near the start of a long
    // .tar.gz) while its decoding thread goes between filling blocks and
    // waiting for a free one. Threads spinning on every core make that
    // thread lose the processor at any point, between looking at its state
    // and going to sleep as well: a cancel that reaches it there must still
    // end it. A hang fails the test at its bound.
    late_waits = true;
    std::vector<unsigned char> data(16 << 20, 'z'); // decoded fast: many waits
    std::vector<unsigned char> input = gzip_members(data, 1);
    std::string kind = decompress::recognise(input.data(), 16);
    ASSERT_EQ(kind, "gzip");
    std::atomic<bool> spinning{true};
    std::vector<std::thread> spinners;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        spinners.emplace_back([&spinning] {
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
    std::atomic<int> rounds{0};
    std::thread dropper([&] {
        uint32_t x = 7;
        for (int round = 0; round < 400; ++round) {
            size_t at = 16;
            auto source = [&input, &at](unsigned char *buffer, size_t size,
                                        decompress::Control &) -> ssize_t {
                size_t n = std::min(size, input.size() - at);
                memcpy(buffer, input.data() + at, n);
                at += n;
                return static_cast<ssize_t>(n);
            };
            std::unique_ptr<decompress::Stream> stream = decompress::Stream::open(
                kind, std::vector<unsigned char>(input.begin(), input.begin() + 16), source,
                codecs::Budget{2, memory::default_limit});
            x = x * 1103515245 + 12345;
            for (uint32_t taken = (x >> 16) % 24; taken > 0; --taken) {
                const void *block;
                if (stream->next(&block) <= 0)
                    break;
            }
            // Dropped at any moment of the thread's fill and wait.
            std::this_thread::sleep_for(std::chrono::microseconds((x >> 4) % 500));
            stream.reset();
            ++rounds;
        }
    });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rounds < 400 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (rounds < 400) {
        // The decoding thread never ended: nothing can join it.
        ADD_FAILURE() << "a dropped stream's thread hung, after " << rounds << " rounds";
        fflush(stdout);
        _exit(1);
    }
    dropper.join();
    late_waits = false;
    spinning = false;
    for (std::thread &spinner : spinners)
        spinner.join();
}

// --- Selection and names ---------------------------------------------------------

TEST(Selection, NamesSelectMembersAndWhatIsBelowThem)
{
    struct Case {
        std::vector<std::string> names;
        bool wildcards;
        std::vector<std::string> taken, left, unmatched;
    };
    const Case cases[] = {
        {{}, false, {"a", "b/c"}, {}, {}},
        {{"dir"}, false, {"dir/", "dir", "dir/sub/file"}, {"dirt", "di", "x/dir"}, {}},
        {{"dir/"}, false, {"dir/", "dir/f"}, {"dirt/f"}, {}},
        {{"a.txt", "gone"}, false, {"a.txt"}, {"b.txt"}, {"gone"}},
        // Without --wildcards a pattern is a name like any other.
        {{"*.txt"}, false, {"*.txt"}, {"a.txt"}, {}},
        // With it, "*" matches "/" too, and a match covers what is below.
        {{"*.txt"}, true, {"a.txt", "d/b.txt", "x.txt/inner"}, {"a.txt.o", "b.o"}, {}},
        {{"d/[ab]?"}, true, {"d/a1", "d/b2/deep"}, {"d/c1", "d/a"}, {}},
        {{"nothing*"}, true, {}, {"a"}, {"nothing*"}},
        // A member is taken by the first name that matches it, as tar's:
        // a later name only it matches is not found.
        {{"dir", "dir/f"}, false, {"dir/", "dir/f"}, {}, {"dir/f"}},
        {{"dir/f", "dir"}, false, {"dir/f", "dir/"}, {}, {}},
        {{"*.o", "d/*"}, true, {"d/a.o"}, {}, {"d/*"}},
    };
    for (const Case &c : cases) {
        Selection selection(c.names, c.wildcards);
        for (const std::string &member : c.taken)
            EXPECT_TRUE(selection.take(member)) << member;
        for (const std::string &member : c.left)
            EXPECT_FALSE(selection.take(member)) << member;
        EXPECT_EQ(selection.unmatched(), c.unmatched);
    }
}

// Where a member goes follows from the name that took it (its -C).
TEST(Selection, TakenByTheFirstNameThatMatches)
{
    Selection selection({"a/x", "b", "a", "*"}, true);
    EXPECT_EQ(selection.take("a/x/y").by, 0u);
    EXPECT_EQ(selection.take("b/c").by, 1u);
    EXPECT_EQ(selection.take("a").by, 2u);
    EXPECT_EQ(selection.take("c").by, 3u);
    EXPECT_TRUE(selection.unmatched().empty());
}

TEST(Selection, ExcludeMatchesAnyTailOfTheName)
{
    struct Case {
        const char *pattern, *name;
        bool excluded;
    };
    const Case cases[] = {
        {"*.o", "a.o", true},
        {"*.o", "tree/sub/a.o", true},
        {"*.o", "tree/a.oo", false},
        {"sub", "tree/sub", true},
        {"sub", "tree/sub/", true},
        {"sub", "tree/sub/deep/file", true}, // below an excluded directory
        {"sub", "tree/subway", false},
        {"tree/sub", "tree/sub/x", true},
        {"ree/sub", "tree/sub/x", false}, // tails start after a "/"
        {"a/*", "x/a/b/c", true},         // "*" matches "/"
    };
    for (const Case &c : cases)
        EXPECT_EQ(excluded({c.pattern}, c.name), c.excluded) << c.pattern << " " << c.name;
    EXPECT_FALSE(excluded({}, "anything"));
}

TEST(Names, PrefixesTarRemovesAndComponentsStripped)
{
    struct Case {
        const char *name, *unsafe, *slashes;
    };
    const Case cases[] = {
        {"plain/name", "", ""},
        {"/abs/name", "/", "/"},
        {"//abs", "//", "//"},
        {"../up", "../", ""},
        {"../../up/x", "../../", ""},
        {"meta/../meta/plain", "meta/../", ""},
        {"/a/../b", "/a/../", "/"},
        {"..", "..", ""},
        {"a/..", "a/..", ""},
        {"..a/b", "", ""}, // not a ".." component
        {"a/b..", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(unsafe_prefix(c.name), c.unsafe) << c.name;
        EXPECT_EQ(leading_slashes(c.name), c.slashes) << c.name;
    }
    struct Strip {
        const char *name;
        unsigned count;
        const char *left;
    };
    const Strip strips[] = {
        {"a/b/c", 0, "a/b/c"}, {"a/b/c", 1, "b/c"},  {"a/b/c", 2, "c"}, {"a/b/c", 3, ""},
        {"a/b/", 2, ""},       {"a//b/c", 1, "b/c"}, {"a", 1, ""},
    };
    for (const Strip &s : strips)
        EXPECT_EQ(strip_components(s.name, s.count), s.left) << s.name << " " << s.count;
}

namespace
{

std::string repeat(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

TEST(FitName, KeepsTheEndOfALongNameWithinTheColumns)
{
    const std::string fits(43, 'x');
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"", ""},
        {"short.txt", "short.txt"},
        {fits, fits},
        {fits + "y", "..." + std::string(39, 'x') + "y"},
        {"include/node/openssl/archs/linux64-riscv64/no-asm/include/openssl/x509v3.h",
         "...-riscv64/no-asm/include/openssl/x509v3.h"},
        // One cell per character, not per byte: 43 two-byte characters fit.
        {repeat("\xc3\xa9", 43), repeat("\xc3\xa9", 43)},
        {repeat("\xc3\xa9", 44), "..." + repeat("\xc3\xa9", 40)},
        // A cut never splits a character: the end is whole characters.
        {std::string(50, 'a') + "\xe2\x82\xac" + std::string(38, 'b'),
         "...a\xe2\x82\xac" + std::string(38, 'b')},
        // Bytes that are not UTF-8 are a cell each.
        {std::string(44, '\xff'), "..." + std::string(40, '\xff')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fit_name(c.name), c.shown) << c.name;
    // The shown name is always within the room.
    EXPECT_EQ(fit_name(std::string(1000, 'z')).size(), name_columns);
}

// --- The one-line progress --------------------------------------------------------

TEST(ProgressLine, FrameNeedsTheWhole80x25)
{
    EXPECT_TRUE(frame_fits(80, 25));
    EXPECT_TRUE(frame_fits(200, 60));
    EXPECT_FALSE(frame_fits(79, 25));
    EXPECT_FALSE(frame_fits(80, 24));
    EXPECT_FALSE(frame_fits(60, 20));
}

TEST(ProgressLine, BytesInBinaryUnitsOfThreeFigures)
{
    struct Case {
        int64_t bytes;
        const char *shown;
    };
    const Case cases[] = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {100 * 1024, "100 KiB"},
        // Just short of the next unit rounds up to it, not to "1024 KiB".
        {(1 << 20) - 1, "1.0 MiB"},
        {24 << 20, "24.0 MiB"},
        {int64_t(5) << 40, "5.0 TiB"},
        {INT64_MAX, "8.0 EiB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format_bytes(c.bytes), c.shown) << c.bytes;
}

TEST(ProgressLine, MemberPercentBytesAndRate)
{
    EXPECT_EQ(format_line({"a.txt", 2048, 1024, 512}, 80),
              "a.txt   50%  1.0 KiB / 2.0 KiB  512 B/s");
    // Unknown size: bytes alone; no rate yet: none shown.
    EXPECT_EQ(format_line({"x", -1, 3000, -1}, 80), "x  2.9 KiB");
    // A member that grew while read, and an empty one, are done at 100%.
    EXPECT_EQ(format_line({"g", 10, 20, -1}, 80), "g  100%  20 B / 10 B");
    EXPECT_EQ(format_line({"e", 0, 0, -1}, 80), "e  100%  0 B / 0 B");
}

TEST(ProgressLine, LongNamesGiveWayFromTheFrontAndNothingPassesTheWidth)
{
    const std::string name = "dir/sub/very-long-name.bin";
    EXPECT_EQ(format_line({name, 2048, 1024, -1}, 40), "...ong-name.bin   50%  1.0 KiB / 2.0 KiB");
    EXPECT_EQ(format_line({name, 2048, 1024, -1}, 80), name + "   50%  1.0 KiB / 2.0 KiB");
    // Two cells per wide character, and a cut never splits one.
    EXPECT_EQ(format_line({repeat("\xe6\x97\xa5", 30), -1, 0, -1}, 20),
              "..." + repeat("\xe6\x97\xa5", 6) + "  0 B");
    // Narrower than the figures: the start of the line, still within it.
    EXPECT_EQ(format_line({name, 2048, 1024, 512}, 12), "...e.bin   5");
    for (size_t width = 0; width <= 90; ++width) {
        std::string line = format_line({name, int64_t(1) << 40, 12345678, 9e6}, width);
        EXPECT_LE(line.size(), width) << line; // ASCII: a cell a byte
    }
}

TEST(ProgressLine, NamesAreEscapedAsMessagesAre)
{
    std::string line = format_line({"evil\x1b[2J\r.txt", 10, 5, -1}, 80);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line, "evil\\033[2J\\r.txt   50%  5 B / 10 B");
}

TEST(ProgressLine, RewrittenInPlaceAndEndedOnce)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto drain = [&] {
        std::string got;
        char block[4096];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(fds[0], block, sizeof block)) > 0)
            got.append(block, size_t(n));
        return got;
    };
    ProgressLine never_drawn;
    never_drawn.end(fds[1]); // nothing shown: no line break
    EXPECT_EQ(drain(), "");
    ProgressLine line;
    auto now = ProgressLine::Clock::now();
    line.begin_member("a.bin", 2048);
    line.progress(1024);
    line.draw(fds[1], 40, false, now);
    // One column short of the width; what the last draw left is erased.
    EXPECT_EQ(drain(), "\ra.bin   50%  1.0 KiB / 2.0 KiB\x1b[K");
    EXPECT_TRUE(line.shown());
    line.end_member(true);
    line.draw(fds[1], 60, true, now + std::chrono::seconds(1));
    // What a screen left is cleared first; ended whole, at its full size;
    // the rate counts the bytes done.
    EXPECT_EQ(drain(), "\x1b[H\x1b[2J\ra.bin  100%  2.0 KiB / 2.0 KiB  1.0 KiB/s\x1b[K");
    line.end(fds[1]);
    line.end(fds[1]);
    EXPECT_EQ(drain(), "\n");
    // Ended for good: an early end's line break is the last word.
    line.draw(fds[1], 40, false, now);
    EXPECT_EQ(drain(), "");
    EXPECT_FALSE(line.shown());
    close(fds[0]);
    close(fds[1]);
}
