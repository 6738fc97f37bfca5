#include "core/signals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "core/messages.h"
#include "memory/memory.h"

namespace signals
{
namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the main thread has to clean up after a signal before the
// watchdog does it.
constexpr auto grace = 600ms;
// How long a library call may go without taking input or giving data.
constexpr auto stall_limit = 8s;

// The first signal; written by the handler, read on every thread (a
// lock-free atomic is safe in a handler, and unlike a volatile it is safe
// across threads).
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler wakes the watchdog through this pipe (write is
// async-signal-safe, a condition variable is not).
int wake[2] = {-1, -1};

// Shared with the watchdog thread, which may outlive main's statics at
// exit: never destroyed.
struct Shared {
    std::mutex mutex; // guards cleanup, stop_display and label
    std::function<void()> cleanup;
    std::function<void()> stop_display;
    std::string label;
    std::atomic<unsigned> progress{0};
    std::atomic<bool> watching{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> ending{false}; // someone is ending qobtar early
};
Shared &shared = *new Shared;

void on_signal(int signal)
{
    int saved = errno;
    int none = 0;
    caught.compare_exchange_strong(none, signal);
    char byte = 1;
    if (write(wake[1], &byte, 1) < 0) {
        // The pipe is full: the watchdog has plenty to read already.
    }
    errno = saved;
}

// Runs and clears the hook in SLOT under the lock. The main thread holds
// the lock only for moments; if it is stuck holding it, the hook is left
// rather than the exit.
void run_hook(std::function<void()> &slot)
{
    std::unique_lock<std::mutex> lock(shared.mutex, std::defer_lock);
    for (int tries = 0; tries < 20 && !lock.try_lock(); ++tries)
        std::this_thread::sleep_for(10ms);
    if (lock.owns_lock() && slot) {
        auto hook = std::move(slot);
        slot = nullptr;
        hook();
    }
}

// The early end, on the watchdog's thread: the clean-up the main thread
// could not do, what was held for the terminal, and the exit.
[[noreturn]] void end_early(const std::string &why)
{
    run_hook(shared.cleanup);
    // The display ends its run in flight, which puts the terminal back.
    run_hook(shared.stop_display);
    if (!why.empty())
        say(why);
    release_messages(true);
    if (caught)
        die_by_signal();
    fflush(stdout);
    _exit(1);
}

void watch()
{
    auto signalled_at = Clock::time_point::max();
    unsigned seen = 0;
    unsigned last_progress = shared.progress.load();
    auto progress_at = Clock::now();
    for (;;) {
        pollfd wake_fd = {wake[0], POLLIN, 0};
        int ready = poll(&wake_fd, 1, 200);
        if (ready > 0) {
            char bytes[16];
            ssize_t got = read(wake[0], bytes, sizeof bytes);
            if (got > 0) {
                seen += static_cast<unsigned>(got);
                if (signalled_at == Clock::time_point::max())
                    signalled_at = Clock::now();
            }
        }
        auto now = Clock::now();
        if (caught && (seen >= 2 || now - signalled_at >= grace)) {
            if (!shared.ending.exchange(true))
                end_early({});
            // The main thread is already ending; a second signal still
            // ends qobtar at once.
            if (seen >= 2)
                die_by_signal();
        }
        unsigned progress = shared.progress.load(std::memory_order_relaxed);
        if (!shared.watching || shared.waiting || progress != last_progress) {
            last_progress = progress;
            progress_at = now;
        } else if (now - progress_at >= stall_limit && !shared.ending.exchange(true)) {
            std::string label;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                label = shared.label;
            }
            end_early(label + ": no progress for " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count()) +
                      " seconds; the archive is damaged or the library loops on it");
        }
    }
}

} // namespace

// libarchive ends the process itself when memory runs out in some places
// ("Fatal Internal Error in libarchive: Out of memory", then exit): with
// the memory limit that is an archive that needs more than it allows. An
// exit in the middle of the work gets the early end's clean-up, and the
// reason when the limit was it: asked on the thread that calls exit, the
// one libarchive was refused on.
static void exit_during_work()
{
    if (!shared.watching || shared.ending.exchange(true))
        return;
    run_hook(shared.cleanup);
    run_hook(shared.stop_display);
    if (memory::refused_since_last_asked()) {
        std::string label;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            label = shared.label;
        }
        say(label + ": " + memory::exhausted());
    }
    release_messages(true);
}

void install()
{
    atexit(exit_during_work);
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // no watchdog: signals still stop the work at the next block
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before;
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
    std::thread(watch).detach();
}

int pending()
{
    return caught;
}

void die_by_signal()
{
    int signal = caught.load();
    if (!signal)
        signal = SIGTERM;
    fflush(stdout);
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), signal);
    // A signal that cannot end the process (none of ours) would land here.
    _exit(128 + signal);
}

SignalsBlocked::SignalsBlocked()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalsBlocked::~SignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void set_emergency_cleanup(std::function<void()> cleanup)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.cleanup = std::move(cleanup);
}

void set_display_stopper(std::function<void()> stop)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.stop_display = std::move(stop);
}

void note_progress()
{
    shared.progress.fetch_add(1, std::memory_order_relaxed);
}

void watch_progress(bool watching, const std::string &label)
{
    if (watching) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.label = label;
    }
    note_progress();
    shared.watching = watching;
}

void waiting_for_input(bool waiting)
{
    shared.waiting = waiting;
}

} // namespace signals
