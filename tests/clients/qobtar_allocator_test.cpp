// The malloc replacement that keeps qobtar within its memory limit, linked
// into this test as into qobtar: what it counts, what it refuses, that the
// count comes back to where it was however the blocks were made and on
// however many threads, and that each thread hears of its own refusals
// alone. Skipped in a build without it (QOBTAR_LIMIT_ALLOCATOR off).
#include <gtest/gtest.h>

#include "memory/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace
{

int64_t live()
{
    return memory::state.live.load();
}

// Each test runs under LIMIT bytes above what is held when it starts, and
// leaves the limit and the refusals as it found them.
class Allocator : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!memory::limits_parsers())
            GTEST_SKIP() << "the malloc replacement is not built in (QOBTAR_LIMIT_ALLOCATOR off)";
        before_limit_ = memory::limit();
        memory::refused_since_last_asked();
    }
    void TearDown() override
    {
        if (!memory::limits_parsers())
            return;
        memory::set_limit(before_limit_);
        memory::state.refused.store(0);
    }
    void limit_to(uint64_t above_now)
    {
        memory::set_limit(uint64_t(live()) + above_now);
    }
    uint64_t before_limit_ = 0;
};

constexpr size_t MiB = size_t(1) << 20;

// The compiler may not drop a malloc whose result only goes to free.
void *volatile sink;

TEST_F(Allocator, EveryKindOfBlockIsCountedAndGivenBack)
{
    int64_t start = live();
    void *a = malloc(1000);
    void *b = calloc(100, 30);
    void *c = aligned_alloc(64, 4096);
    void *d = nullptr;
    ASSERT_EQ(posix_memalign(&d, 256, 5000), 0);
    void *e = memalign(4096, 3 * MiB); // an mmap'd block
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 256, 0u);
    int64_t held = int64_t(malloc_usable_size(a) + malloc_usable_size(b) + malloc_usable_size(c) +
                           malloc_usable_size(d) + malloc_usable_size(e));
    EXPECT_EQ(live() - start, held);
    EXPECT_GE(held, 1000 + 3000 + 4096 + 5000 + int64_t(3 * MiB));

    // Growing and shrinking, in place and moved, to and from mmap'd sizes.
    for (size_t size : {size_t(10), size_t(5000), 2 * MiB, size_t(64), 5 * MiB, size_t(1)}) {
        void *moved = realloc(a, size);
        ASSERT_NE(moved, nullptr) << size;
        a = moved;
        held = int64_t(malloc_usable_size(a) + malloc_usable_size(b) + malloc_usable_size(c) +
                       malloc_usable_size(d) + malloc_usable_size(e));
        EXPECT_EQ(live() - start, held) << size;
    }
    EXPECT_EQ(realloc(b, 0), nullptr); // frees
    for (void *block : {a, c, d, e})
        free(block);
    free(nullptr);
    EXPECT_EQ(live(), start);

    int *n = new int[1000];
    sink = n;
    EXPECT_GE(live() - start, int64_t(sizeof(int) * 1000));
    delete[] static_cast<int *>(sink);
    EXPECT_EQ(live(), start);
}

TEST_F(Allocator, PastTheLimitIsRefusedAsTheSystemRefuses)
{
    limit_to(8 * MiB);
    int64_t start = live();
    errno = 0;
    EXPECT_EQ(malloc(9 * MiB), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_TRUE(memory::refused_since_last_asked());
    EXPECT_FALSE(memory::refused_since_last_asked()); // once for each refusal
    EXPECT_EQ(live(), start);                         // nothing taken

    // What fits, fits; the refusal left some room above the limit for the
    // clean-up, and no more.
    void *fits = malloc(6 * MiB);
    ASSERT_NE(fits, nullptr);
    void *cleanup = malloc(4 * MiB);
    EXPECT_NE(cleanup, nullptr);
    EXPECT_EQ(malloc(memory::headroom), nullptr);
    volatile size_t huge = SIZE_MAX;         // (hidden from the compiler's own checks)
    EXPECT_EQ(calloc(huge / 2, 4), nullptr); // overflows size_t
    EXPECT_EQ(malloc(huge), nullptr);
    void *aligned = nullptr;
    EXPECT_EQ(posix_memalign(&aligned, 64, 64 * MiB), ENOMEM);
    EXPECT_EQ(aligned, nullptr);

    // A refused realloc leaves the block as it was.
    static_cast<char *>(fits)[0] = 'x';
    void *(*volatile grow)(void *, size_t) = realloc; // (the compiler takes it as freed)
    sink = grow(fits, 64 * MiB);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(static_cast<char *>(fits)[0], 'x');
    EXPECT_TRUE(memory::refused_since_last_asked());
    free(cleanup);
    free(fits);
    EXPECT_EQ(live(), start);

    EXPECT_THROW(sink = new char[64 * MiB], std::bad_alloc);
    EXPECT_TRUE(memory::refused_since_last_asked());
}

TEST_F(Allocator, NoLimitCountsAndRefusesNothing)
{
    memory::set_limit(0);
    int64_t start = live();
    void *big = malloc(size_t(2) << 30); // address space only: never touched
    ASSERT_NE(big, nullptr);
    EXPECT_GE(live() - start, int64_t(2) << 30);
    free(big);
    EXPECT_EQ(live(), start);
    EXPECT_FALSE(memory::refused_since_last_asked());
}

TEST_F(Allocator, EachThreadHearsOfItsOwnRefusalsAlone)
{
    // A refusal on another thread (a codec's, a worker's) is neither seen
    // nor taken here, however often either thread asks; the thread that was
    // refused hears of it once, and a thread it starts not at all.
    limit_to(8 * MiB);
    void *(*volatile allocate)(size_t) = malloc; // (kept from the compiler)
    bool refused_there = false, heard = false, heard_again = true, heard_below = true;
    std::thread refused([&] {
        refused_there = allocate(64 * MiB) == nullptr;
        std::thread([&] { heard_below = memory::refused_since_last_asked(); }).join();
        heard = memory::refused_since_last_asked();
        heard_again = memory::refused_since_last_asked();
    });
    refused.join();
    EXPECT_TRUE(refused_there);
    EXPECT_FALSE(heard_below);
    EXPECT_TRUE(heard);
    EXPECT_FALSE(heard_again);
    EXPECT_FALSE(memory::refused_since_last_asked());

    // A refusal here, asked for after another thread asked for its own.
    EXPECT_THROW(sink = new char[64 * MiB], std::bad_alloc);
    bool elsewhere = true;
    std::thread([&] { elsewhere = memory::refused_since_last_asked(); }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(memory::refused_since_last_asked());
    EXPECT_FALSE(memory::refused_since_last_asked());
}

TEST_F(Allocator, ThreadsTogetherNeverPassTheLimitAndTheCountComesBack)
{
    constexpr int count = 4;
    // glibc keeps a finished thread's stack and its thread-local storage
    // for the next thread: made here first, so that they are not counted
    // as the test's.
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([] {
            sink = malloc(1);
            free(sink);
        });
    for (std::thread &thread : threads)
        thread.join();
    threads.clear();

    int64_t start = live();
    // What the threads hold in blocks, as malloc_usable_size gives it.
    std::atomic<int64_t> held{0}, most{0};
    // The threads and their lists are made before the limit is set, so that
    // only the blocks under test meet it (a list growing past the limit
    // threw). All of it is freed by the time the threads are joined.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < count; ++t)
        threads.emplace_back([t, &held, &most, &ready, &go] {
            std::mt19937 random(t);
            std::vector<void *> blocks;
            blocks.reserve(64);
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            auto hold = [&](void *block, int sign) {
                int64_t now = held.fetch_add(sign * int64_t(malloc_usable_size(block))) +
                              sign * int64_t(malloc_usable_size(block));
                int64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
            };
            for (int i = 0; i < 20000; ++i) {
                if (blocks.size() < 64 && random() % 3) {
                    size_t size = random() % 2 ? random() % 4096 : random() % (2 * MiB);
                    if (void *block = random() % 2 ? malloc(size) : calloc(1, size)) {
                        hold(block, 1);
                        blocks.push_back(block);
                    }
                } else if (!blocks.empty()) {
                    size_t at = random() % blocks.size();
                    // (Let go of first: another thread may take the space.)
                    hold(blocks[at], -1);
                    if (random() % 2) {
                        if (void *moved = realloc(blocks[at], random() % (3 * MiB) + 1))
                            blocks[at] = moved;
                        hold(blocks[at], 1);
                    } else {
                        free(blocks[at]);
                        blocks.erase(blocks.begin() + long(at));
                    }
                }
            }
            for (void *block : blocks) {
                hold(block, -1);
                free(block);
            }
        });
    while (ready.load() < count)
        std::this_thread::yield();
    limit_to(16 * MiB);
    go.store(true);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(live(), start);
    EXPECT_GT(memory::state.refused.load(), 0u) << "the limit was never reached";
    // Refusals there were, so the headroom may have been used too. A block
    // is let in on the bytes asked for, and what it holds beyond them (at
    // most a page) is counted after: each thread's last one may pass by that.
    EXPECT_LE(uint64_t(most.load()),
              memory::limit() + memory::headroom - uint64_t(start) + count * 4096u);
}

} // namespace
