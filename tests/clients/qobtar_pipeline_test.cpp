// The one pipeline every qobtar thread comes from: queues in order, pools
// that bound memory, a cancel that reaches every wait, a first error that
// any thread may set once, and exceptions on a worker kept as the error.
#include "core/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

// A thread that sets this gets no memory from `new` any more, as a worker
// past the memory limit.
thread_local bool refused = false;

} // namespace

void *operator new(std::size_t size)
{
    void *block = refused ? nullptr : std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void operator delete(void *block) noexcept
{
    std::free(block);
}

void operator delete(void *block, std::size_t) noexcept
{
    std::free(block);
}

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Pipeline, QueueHandsItemsOnInOrderAndEndsWhenClosed)
{
    pipeline::Crew crew;
    pipeline::Queue<int> queue(crew, 3); // smaller than what goes through
    std::vector<int> got;
    ASSERT_FALSE(crew.start([&] {
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(queue.put(i));
        queue.close();
    }));
    while (std::optional<int> item = queue.take())
        got.push_back(*item);
    crew.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(got[size_t(i)], i);
    EXPECT_FALSE(crew.error());
}

// A producer that must never wait (the walk feeding its read-ahead): a full
// queue drops what comes, one taken makes room for one, and nothing more
// goes in once the queue is closed or the crew cancelled.
TEST(Pipeline, TryPutDropsWhenFullClosedOrCancelledAndNeverWaits)
{
    pipeline::Crew crew;
    pipeline::Queue<int> queue(crew, 2);
    EXPECT_TRUE(queue.try_put(1));
    EXPECT_TRUE(queue.try_put(2));
    EXPECT_FALSE(queue.try_put(3)); // full: dropped at once
    EXPECT_EQ(queue.take(), std::optional<int>(1));
    EXPECT_TRUE(queue.try_put(4));
    EXPECT_FALSE(queue.try_put(5));
    EXPECT_EQ(queue.take(), std::optional<int>(2));
    EXPECT_EQ(queue.take(), std::optional<int>(4));

    // A consumer thread woken by what try_put adds.
    std::vector<int> got;
    ASSERT_FALSE(crew.start([&] {
        while (std::optional<int> item = queue.take())
            got.push_back(*item);
    }));
    for (int i = 0; i < 200; ++i)
        while (!queue.try_put(i))
            std::this_thread::yield();
    queue.close();
    EXPECT_FALSE(queue.try_put(7));
    crew.join();
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(got[size_t(i)], i);

    pipeline::Crew cancelled;
    pipeline::Queue<int> other(cancelled, 4);
    cancelled.cancel();
    EXPECT_FALSE(other.try_put(1));
}

TEST(Pipeline, OrderedGivesItemsInTheirNumbersOrderWhateverOrderTheyCameIn)
{
    pipeline::Crew crew;
    pipeline::Ordered<uint64_t> ordered(crew);
    std::atomic<uint64_t> next{0};
    for (int worker = 0; worker < 4; ++worker)
        ASSERT_FALSE(crew.start([&] {
            for (uint64_t n; (n = next++) < 2000;)
                ordered.put(n, n * 7);
        }));
    for (uint64_t n = 0; n < 2000; ++n) {
        std::optional<uint64_t> item = ordered.take();
        ASSERT_TRUE(item);
        EXPECT_EQ(*item, n * 7);
    }
    crew.join();
}

// A producer blocked on a full pool and a consumer blocked on an empty
// queue, both ended by the owner going away, thousands of times: a cancel
// that a waiter could miss would hang here (the test's bound catches it).
TEST(Pipeline, CancelEndsEveryWaitAtOnceEvenUnderLoad)
{
    auto started = Clock::now();
    for (int round = 0; round < 2000; ++round) {
        pipeline::Crew crew;
        pipeline::Queue<int> full(crew, 1);
        pipeline::Queue<int> empty(crew, 1);
        ASSERT_TRUE(full.put(0));
        std::atomic<int> ended{0};
        ASSERT_FALSE(crew.start([&] {
            EXPECT_FALSE(full.put(1));
            ++ended;
        }));
        ASSERT_FALSE(crew.start([&] {
            EXPECT_FALSE(empty.take());
            ++ended;
        }));
        if (round % 2)
            std::this_thread::yield();
        crew.stop();
        EXPECT_EQ(ended, 2);
    }
    // Had a waiter slept through the cancel, each round would take a tick;
    // 2,000 rounds of it would be 100 s.
    EXPECT_LT(Clock::now() - started, 60s);
}

TEST(Pipeline, TheFirstErrorIsKeptAndCancelsTheCrew)
{
    pipeline::Crew crew;
    pipeline::Queue<int> queue(crew, 1);
    ASSERT_FALSE(crew.start([&] { crew.fail(pipeline::error_of(EIO, "first")); }));
    crew.join();
    crew.fail(pipeline::error_of(ENOSPC, "second"));
    EXPECT_EQ(crew.error().number, EIO);
    EXPECT_EQ(crew.error().text, "first");
    EXPECT_TRUE(crew.cancelled());
    EXPECT_FALSE(queue.take());
}

// An allocation refused on a worker (the memory limit) becomes the crew's
// error instead of ending the process.
TEST(Pipeline, AnExceptionLeavingAWorkerIsTheCrewsError)
{
    pipeline::Crew crew;
    pipeline::Queue<int> results(crew, 4);
    ASSERT_FALSE(crew.start([] { throw std::bad_alloc(); }));
    EXPECT_FALSE(results.take()); // woken by the failure
    crew.join();
    EXPECT_EQ(crew.error().number, ENOMEM);
}

// A worker that can allocate nothing more still fails the crew, and says
// why, whatever it threw: its error cannot take memory on that thread.
TEST(Pipeline, AWorkerOutOfMemoryFailsTheCrewWithoutAllocating)
{
    struct Case {
        const char *what;
        void (*body)();
    };
    const Case cases[] = {
        {"std::bad_alloc",
         [] {
             refused = true;
             throw std::bad_alloc();
         }},
        {"an error whose text cannot be copied",
         [] {
             std::runtime_error error(std::string(100, 'x'));
             refused = true;
             throw error;
         }},
    };
    for (const Case &c : cases) {
        pipeline::Crew crew;
        ASSERT_FALSE(crew.start(c.body)) << c.what;
        crew.join();
        pipeline::Error error = crew.error();
        EXPECT_EQ(error.number, ENOMEM) << c.what;
        EXPECT_EQ(error.text, strerror(ENOMEM)) << c.what;
        EXPECT_TRUE(crew.cancelled()) << c.what;
    }
}

TEST(Pipeline, WaitForSeesItsOwnStateThroughACancel)
{
    pipeline::Crew crew;
    bool done = false;
    ASSERT_FALSE(crew.start([&] {
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lock(crew.mutex());
        done = true;
    }));
    crew.cancel();
    std::unique_lock<std::mutex> lock(crew.mutex());
    while (!crew.wait_for(lock, [&] { return done; })) {
    }
    EXPECT_TRUE(done);
    lock.unlock();
    crew.join();
}

} // namespace
