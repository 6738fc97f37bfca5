// Every thread qobtar starts comes from here, in the manner of pigz's yarn
// and zstd's pool: a crew owns its threads, one lock and one condition that
// all its waits share, one cancel and one first-error slot; bounded queues
// and pools of blocks move work between its threads under that lock.
//
// The rules every user keeps by using only this:
//   - a thread that cannot be started is an error value, never an abort;
//   - an exception that leaves a thread (std::bad_alloc under the memory
//     limit) is the crew's error and cancels it, never std::terminate;
//   - every flag a wait looks at is set under the crew's lock, and every
//     wait is woken by the cancel, or ends at the next tick to look at the
//     interrupt flag (a signal handler cannot notify a condition);
//   - the first error is kept, read under the lock, by any thread;
//   - the crew joins its threads when it goes, after cancelling them.
//
// Whatever a crew's threads use must outlive the crew: declare the crew
// after it, or stop() the crew first in the owner's destructor.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pipeline
{

// How often a wait looks at the interrupt flag, at most.
constexpr std::chrono::milliseconds tick{50};

// Why a crew failed: errno's value and text for the user. Empty: none.
struct Error {
    int number = 0;
    std::string text;

    explicit operator bool() const
    {
        return number != 0;
    }
};

// Error for ERRNO_VALUE with TEXT; TEXT empty: strerror's.
Error error_of(int errno_value, std::string text = {});

class Crew
{
  public:
    // Whether a signal (SIGINT, SIGTERM, SIGHUP) cancels the crew's waits.
    // Only work that must finish whatever comes (putting a file in place)
    // carries on; a second signal still ends qobtar from the watchdog.
    enum class Interrupts { cancel, carry_on };

    explicit Crew(Interrupts interrupts = Interrupts::cancel);
    ~Crew()
    {
        stop();
    }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;

    // Starts BODY on a thread of the crew's, with the signals qobtar catches
    // blocked (they reach the main thread, whose blocking calls they end,
    // or the watchdog). The error when no thread could be started.
    Error start(std::function<void()> body);
    // Threads started and not yet joined.
    size_t size() const
    {
        return threads_.size();
    }

    // Every wait of the crew ends, now and from now on; its threads are to
    // return as soon as they can.
    void cancel();
    // Cancelled, failed, or interrupted by a signal (unless carrying on).
    bool cancelled() const;
    // Keeps ERROR if it is the first, and cancels the crew.
    void fail(Error error);
    // The first error, or an empty one.
    Error error() const;

    // Waits under LOCK (the crew's) until READY() holds or the crew is
    // cancelled; true when READY() holds.
    template <class Ready> bool wait(std::unique_lock<std::mutex> &lock, Ready ready)
    {
        while (!ready()) {
            if (cancelled_locked())
                return false;
            changed_.wait_for(lock, tick);
        }
        return true;
    }
    // The same, ignoring the cancel: for a thread that must see its own
    // state through (its last block, its close). Still ends at the tick to
    // let the caller look at what it wants.
    template <class Ready> bool wait_for(std::unique_lock<std::mutex> &lock, Ready ready)
    {
        if (!ready())
            changed_.wait_for(lock, tick);
        return ready();
    }

    // The lock that guards the crew's state and whatever its users share.
    std::mutex &mutex() const
    {
        return mutex_;
    }
    // After a change under the lock that someone may wait for.
    void notify()
    {
        changed_.notify_all();
    }

    // Waits for every thread to return, without cancelling.
    void join();
    // Cancels and joins: what the destructor does.
    void stop();

  private:
    template <class T> friend class Queue; // try_put looks under the lock it holds
    bool cancelled_locked() const;
    // The crew's error for the exception being handled, even where saying
    // why cannot allocate (std::bad_alloc on the failing thread).
    void fail_by_exception() noexcept;

    const Interrupts interrupts_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;           // under mutex_
    Error error_;                      // under mutex_
    std::vector<std::thread> threads_; // the owner's thread only
};

// A bounded first-in first-out queue between a crew's threads, under the
// crew's lock. Also a pool of blocks: fill it with the blocks, take() one,
// put() it back.
template <class T> class Queue
{
  public:
    Queue(Crew &crew, size_t capacity) : crew_(crew), capacity_(capacity) {}

    // Adds ITEM, once there is room. False when the crew was cancelled or
    // the queue closed first (ITEM is dropped).
    bool put(T item)
    {
        {
            std::unique_lock<std::mutex> lock(crew_.mutex());
            if (!crew_.wait(lock, [&] { return closed_ || items_.size() < capacity_; }) || closed_)
                return false;
            items_.push_back(std::move(item));
        }
        crew_.notify();
        return true;
    }
    // Adds ITEM if there is room now; never waits. False when the queue is
    // full or closed, or the crew cancelled (ITEM is dropped).
    bool try_put(T item)
    {
        {
            std::lock_guard<std::mutex> lock(crew_.mutex());
            if (closed_ || items_.size() >= capacity_ || crew_.cancelled_locked())
                return false;
            items_.push_back(std::move(item));
        }
        crew_.notify();
        return true;
    }
    // The oldest item, once there is one; none when the crew was cancelled,
    // or the queue is closed and empty.
    std::optional<T> take()
    {
        std::optional<T> item;
        {
            std::unique_lock<std::mutex> lock(crew_.mutex());
            if (!crew_.wait(lock, [&] { return closed_ || !items_.empty(); }) || items_.empty())
                return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        crew_.notify();
        return item;
    }
    // Nothing more is put: take() gives what is left, then none.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(crew_.mutex());
            closed_ = true;
        }
        crew_.notify();
    }

  private:
    Crew &crew_;
    const size_t capacity_;
    std::deque<T> items_; // under the crew's lock
    bool closed_ = false; // under the crew's lock
};

// Items numbered 0, 1, 2... put in any order by several threads and taken
// in their numbers' order by one: pigz's write order.
template <class T> class Ordered
{
  public:
    explicit Ordered(Crew &crew) : crew_(crew) {}

    void put(uint64_t number, T item)
    {
        {
            std::lock_guard<std::mutex> lock(crew_.mutex());
            items_.emplace(number, std::move(item));
        }
        crew_.notify();
    }
    // The item numbered next, once it is there; none when the crew was
    // cancelled.
    std::optional<T> take()
    {
        std::optional<T> item;
        {
            std::unique_lock<std::mutex> lock(crew_.mutex());
            if (!crew_.wait(lock, [&] { return items_.count(next_) != 0; }))
                return std::nullopt;
            auto found = items_.find(next_);
            item.emplace(std::move(found->second));
            items_.erase(found);
            ++next_;
        }
        crew_.notify();
        return item;
    }

  private:
    Crew &crew_;
    std::map<uint64_t, T> items_; // under the crew's lock
    uint64_t next_ = 0;           // under the crew's lock
};

} // namespace pipeline
