#include "core/signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include "core/messages.h"
#include "core/pipeline.h"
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
// How long the watchdog's clean-up may take before qobtar ends without it:
// after the first signal, and when a second one began it.
constexpr auto cleanup_limit = 1s;
constexpr auto second_signal_limit = 500ms;
// How long a library call may go without taking input or giving data.
constexpr auto stall_limit = 8s;

// The first signal; written by the handler, read on every thread (a
// lock-free atomic is safe in a handler, and unlike a volatile it is safe
// across threads).
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler wakes the watchdog through this semaphore (sem_post is
// async-signal-safe, a condition variable is not; and unlike a pipe it
// holds no descriptor, of which there may be few).
sem_t wake;

// A clean-up another thread may run. It runs outside the lock, which the
// main thread must always get at once; setting one waits for a run in
// progress, since what it touches may be about to go.
struct Hook {
    std::function<void()> run;
    bool running = false;
};

// Shared with the watchdog thread, which may outlive main's statics at
// exit: never destroyed, and so neither are the crews, whose threads end
// only with qobtar.
struct Shared {
    std::mutex mutex; // guards the hooks and label
    std::condition_variable hook_done;
    Hook cleanup;
    Hook stop_display;
    std::string label;
    std::atomic<unsigned> progress{0};
    std::atomic<bool> watching{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> ending{false};    // someone is ending qobtar early
    std::atomic<bool> finishing{false}; // a first signal waits (Finishing)
    pipeline::Crew watchdog{pipeline::Crew::Interrupts::carry_on};
    // The early end's clean-up, on a thread of its own so that the
    // watchdog still serves signals while it runs: started by the watchdog.
    pipeline::Crew ender{pipeline::Crew::Interrupts::carry_on};
};
Shared &shared = *new Shared;

// The archive when it goes to a pipe or a device of its own (-f FIFO):
// an output of qobtar's, beside standard output and standard error.
std::atomic<int> archive_output{-1};

// The terminal's restore (set_terminal_restore): plain storage, armed by
// the descriptor once the rest is written, taken by whoever swaps it out.
char restore_bytes[256];
size_t restore_length = 0;
struct termios restore_mode;
std::atomic<int> restore_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Whether FD's reader is gone: a pipe without one has an error, a socket
// a hang-up.
bool closed_for_writing(int fd)
{
    pollfd p = {fd, 0, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP));
}

void on_signal(int signal)
{
    int saved = errno;
    int none = 0;
    caught.compare_exchange_strong(none, signal);
    if (sem_post(&wake) != 0) {
        // At its most: the watchdog has plenty to count already.
    }
    errno = saved;
}

// A write to a pipe whose reader is gone. Where the pipe is one of
// qobtar's outputs, the job ends as on any signal: cleaned up, and by
// SIGPIPE, as a program killed on its next write would. A pipe to a
// program libarchive runs (lrzip, grzip) is libarchive's: its write fails
// with EPIPE, and it reads what the program said and how it ended.
void on_broken_pipe(int)
{
    int saved = errno;
    if (closed_for_writing(STDOUT_FILENO) || closed_for_writing(STDERR_FILENO) ||
        closed_for_writing(archive_output.load()))
        on_signal(SIGPIPE);
    errno = saved;
}

// Runs and clears HOOK, without the lock.
void run_hook(Hook &hook)
{
    std::function<void()> run;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!hook.run)
            return;
        run = std::move(hook.run);
        hook.run = nullptr;
        hook.running = true;
    }
    run();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        hook.running = false;
    }
    shared.hook_done.notify_all();
}

void set_hook(Hook &hook, std::function<void()> run)
{
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.hook_done.wait(lock, [&] { return !hook.running; });
    hook.run = std::move(run);
}

// Ends qobtar by SIGNAL as if it had not been caught, touching nothing
// another thread may hold.
[[noreturn]] void raise_uncaught(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), signal);
    // A signal that cannot end the process (none of ours) would land here.
    _exit(128 + signal);
}

// Ends qobtar by the signal that arrived (or with status 1 for a stall)
// without touching anything another thread may hold: not even stdout's
// lock, which a thread stuck writing to a full pipe keeps.
[[noreturn]] void end_now()
{
    restore_terminal();
    int signal = caught.load();
    if (!signal)
        _exit(1);
    raise_uncaught(signal);
}

// The early end: the display's run in flight stopped (it puts the terminal
// back, within a bound), the clean-up the main thread could not do, what
// was held for the terminal, and the exit. Any of it may hang (a
// temporary on a hung mount, standard error a full pipe): the watchdog
// ends qobtar without it after a limit.
[[noreturn]] void end_early(const std::string &why)
{
    run_hook(shared.stop_display);
    restore_terminal();
    run_hook(shared.cleanup);
    if (!why.empty())
        say(why);
    release_messages(false);
    if (caught)
        die_by_signal();
    fflush(stdout);
    _exit(1);
}

// Begins the early end on the ender's thread. Without a thread for it, the
// watchdog does it itself: the clean-up matters more than the limit.
void begin_end(std::string why)
{
    if (shared.ender.start([why] { end_early(why); }))
        end_early(why);
}

void watch()
{
    auto signalled_at = Clock::time_point::max();
    auto ending_at = Clock::time_point::max(); // an early end began
    Clock::duration ending_limit = cleanup_limit;
    unsigned seen = 0;
    unsigned seen_when_ending = 0; // signals seen when it began
    unsigned last_progress = shared.progress.load();
    auto progress_at = Clock::now();
    // The progress of work being finished (Finishing), counted apart from
    // the stall watch, which is off then.
    unsigned finishing_progress = last_progress;
    auto finishing_progress_at = progress_at;
    for (;;) {
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 100'000'000;
        if (until.tv_nsec >= 1'000'000'000) {
            until.tv_nsec -= 1'000'000'000;
            ++until.tv_sec;
        }
        unsigned got = 0;
        // (Cut short by the signal itself, it is counted below all the same.)
        if (sem_clockwait(&wake, CLOCK_MONOTONIC, &until) == 0)
            ++got;
        while (sem_trywait(&wake) == 0)
            ++got;
        if (got > 0) {
            seen += got;
            if (signalled_at == Clock::time_point::max())
                signalled_at = Clock::now();
        }
        auto now = Clock::now();
        bool under_way = ending_at != Clock::time_point::max();
        // A signal that comes once the early end is under way (and is not
        // the first), or an early end past its limit: qobtar ends now,
        // whatever that end is stuck in.
        if (under_way &&
            ((seen >= 2 && seen > seen_when_ending) || now - ending_at >= ending_limit))
            end_now();
        unsigned progress = shared.progress.load(std::memory_order_relaxed);
        // Read after the signal, so that the guard's own look at it and
        // this one cannot both miss (both sequentially consistent).
        bool finishing = caught && shared.finishing;
        if (!finishing || progress != finishing_progress) {
            finishing_progress = progress;
            finishing_progress_at = now;
        }
        bool finishing_stuck = finishing && now - finishing_progress_at >= stall_limit;
        if (finishing && !finishing_stuck && seen < 2) {
            // The main thread's grace runs from when the work is done.
            signalled_at = now;
        } else if (!under_way && caught && (seen >= 2 || now - signalled_at >= grace)) {
            ending_at = now;
            seen_when_ending = seen;
            ending_limit = seen >= 2 ? second_signal_limit : cleanup_limit;
            // Ending already (at exit): that end gets the same limit.
            if (!shared.ending.exchange(true))
                begin_end({});
            continue;
        }
        if (!shared.watching || shared.waiting || progress != last_progress) {
            last_progress = progress;
            progress_at = now;
        } else if (!under_way && now - progress_at >= stall_limit &&
                   !shared.ending.exchange(true)) {
            std::string label;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                label = shared.label;
            }
            ending_at = now;
            seen_when_ending = seen;
            ending_limit = cleanup_limit;
            begin_end(label + ": no progress for " +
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
    run_hook(shared.stop_display);
    restore_terminal();
    run_hook(shared.cleanup);
    if (memory::refused_since_last_asked()) {
        std::string label;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            label = shared.label;
        }
        say(label + ": " + memory::exhausted());
    }
    release_messages(false);
}

void install()
{
    atexit(exit_during_work);
    // Without the watchdog the signals are left as they are: a signal
    // ends qobtar at once, with no clean-up, but never fails to end it.
    if (sem_init(&wake, 0, 0) != 0)
        return;
    if (shared.watchdog.start(watch))
        return;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        action.sa_handler = signal == SIGPIPE ? on_broken_pipe : on_signal;
        struct sigaction before;
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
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
    raise_uncaught(signal);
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

Finishing::Finishing()
{
    shared.finishing = true;
}

Finishing::~Finishing()
{
    shared.finishing = false;
}

void set_archive_output(int fd)
{
    archive_output = fd;
}

bool output_closed(int fd)
{
    if (!closed_for_writing(fd))
        return false;
    // As the next write would: the job ends by SIGPIPE where it is caught,
    // and its writer fails with EPIPE where it is ignored.
    pthread_kill(pthread_self(), SIGPIPE);
    errno = EPIPE;
    return true;
}

void set_emergency_cleanup(std::function<void()> cleanup)
{
    set_hook(shared.cleanup, std::move(cleanup));
}

void set_display_stopper(std::function<void()> stop)
{
    set_hook(shared.stop_display, std::move(stop));
}

void set_terminal_restore(std::string_view bytes, const struct termios &mode)
{
    if (restore_fd.exchange(-1) >= 0) {
        // Replaced while armed: the earlier one is not wanted any more.
    }
    restore_length = std::min(bytes.size(), sizeof restore_bytes);
    memcpy(restore_bytes, bytes.data(), restore_length);
    restore_mode = mode;
    restore_fd = STDERR_FILENO;
}

bool restore_terminal()
{
    int fd = restore_fd.exchange(-1);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < restore_length) {
        ssize_t n = write(fd, restore_bytes + written, restore_length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    while (tcsetattr(fd, TCSANOW, &restore_mode) != 0 && errno == EINTR) {
    }
    return true;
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
