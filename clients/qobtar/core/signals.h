// Interrupts and the watchdog. SIGINT, SIGTERM and SIGHUP only note the
// signal, and so does SIGPIPE when one of qobtar's own outputs (standard
// output, standard error, the archive's pipe) lost its reader; the jobs see it at their next block
// and clean up themselves. When they cannot (a library call blocked or looping), a watchdog thread
// has the clean-up that matters (the temporary files) done and ends qobtar
// by the same signal within a second or so. A second signal ends it at
// once: it gives a clean-up not yet begun half a second, and one under way
// none, whatever that clean-up is stuck in (a hung mount, a full pipe).
//
// The watchdog also ends a run on which the archive library makes no
// progress: no input taken and no data given for several seconds while
// qobtar is not waiting for input.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <utility>

namespace signals
{

// Installs the handlers and starts the watchdog. A signal ignored by
// whoever started qobtar (nohup, a background job) stays ignored.
void install();

// The signal that arrived, or 0.
int pending();

inline bool interrupted()
{
    return pending() != 0;
}

// Ends qobtar by the signal that arrived, as if it had not been caught.
[[noreturn]] void die_by_signal();

// FD, the archive's descriptor where it is not a regular file: an output
// whose broken pipe ends the job. -1 clears it.
void set_archive_output(int fd);

// Holds FD as the archive's output for as long as it lives.
class ArchiveOutput
{
  public:
    explicit ArchiveOutput(int fd)
    {
        set_archive_output(fd);
    }
    ~ArchiveOutput()
    {
        set_archive_output(-1);
    }
    ArchiveOutput(const ArchiveOutput &) = delete;
    ArchiveOutput &operator=(const ArchiveOutput &) = delete;
};

// Whether FD, an output, lost its reader (a pipe's reader gone, a socket
// hung up): looked at while a long block is compressed, when no write
// would tell. If so it is as if a write had failed: SIGPIPE on the calling
// thread, and EPIPE in errno.
bool output_closed(int fd);

// What must be undone when qobtar ends early, run for the watchdog while
// the main thread is stuck, or by the main thread itself. Empty clears it,
// once a run in progress is done. The function runs on another thread: it
// must not touch what the main thread is using, beyond what it locks.
void set_emergency_cleanup(std::function<void()> cleanup);

// Holds an emergency clean-up for as long as it lives. Whatever the
// clean-up touches must outlive the guard: declare the guard after it.
// Once the guard is gone the clean-up no longer runs, nor is running.
class EmergencyCleanup
{
  public:
    explicit EmergencyCleanup(std::function<void()> cleanup)
    {
        set_emergency_cleanup(std::move(cleanup));
    }
    ~EmergencyCleanup()
    {
        set_emergency_cleanup({});
    }
    EmergencyCleanup(const EmergencyCleanup &) = delete;
    EmergencyCleanup &operator=(const EmergencyCleanup &) = delete;
};

// While it lives, the calling thread takes none of the signals qobtar
// catches, and threads started meanwhile inherit that: the signals then
// reach the main thread, whose blocking calls they end.
class SignalsBlocked
{
  public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

  private:
    sigset_t before_;
};

// While it lives, work that must not stop halfway is finished before a
// signal ends qobtar: a first signal is noted (interrupted() says so) and
// acted on once the guard is gone. A second ends qobtar at once, and so
// does a first when the work makes no progress (note_progress) for the
// watchdog's stall limit. Take it before the last look at interrupted()
// that decides whether the work begins: either that look sees a signal,
// or the watchdog sees the guard.
class Finishing
{
  public:
    Finishing();
    ~Finishing();
    Finishing(const Finishing &) = delete;
    Finishing &operator=(const Finishing &) = delete;
};

// How an early end stops the display's run in flight (it puts the
// terminal back on SIGTERM): the display's own, run on the watchdog's
// thread. Empty clears it, once any stop in progress is done.
void set_display_stopper(std::function<void()> stop);

// What gives the terminal back as it was (the display's alternate screen
// left, its mode restored), prepared before the display first draws so
// that any way out can do it with write(2) and tcsetattr alone: BYTES
// written to standard error (the display's terminal), then MODE set on it.
// At most 256 bytes.
void set_terminal_restore(std::string_view bytes, const struct termios &mode);

// Gives the terminal back, once: true when this call did it. Safe from any
// thread, and in a signal handler.
bool restore_terminal();

// Progress, for the watchdog: call whenever input was taken or data was
// given. Cheap: one relaxed atomic store.
void note_progress();

// While WATCHING, the watchdog ends a run that makes no progress; LABEL
// names the archive in its message. Off while qobtar waits for input or
// for the display.
void watch_progress(bool watching, const std::string &label = {});

// Around a wait for input that may legitimately take long (a pipe, a
// terminal): the watchdog does not count it as a stall.
void waiting_for_input(bool waiting);

} // namespace signals
