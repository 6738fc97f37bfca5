// The qobview display, driven as its protocol means it: one run per event,
// six arguments; the bar the whole job's or each member's.
//
// Progress runs go on beside the archiver, never waited for: at most one is
// in flight, so screens never interleave; a run that falls due while one is
// in flight waits for a later block, and then shows the newest state. About
// ten runs a second, whatever a run costs. The start screen (its key) and
// the end screen (its hold) run only when asked for (--wait), and are
// waited for.
//
// The display draws on the alternate screen of the terminal on standard
// error (screen.h), which it has to itself. Nothing runs without such a
// terminal, on a dumb one, on one another qobtar's display holds, when
// the terminal is not free for it (main decides), or without qobview. A
// display that fails changes nothing: its status is never looked at.
#pragma once

#include "core/handle.h"
#include "core/pipeline.h"
#include "display/line.h"
#include "display/screen.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>

// The display's amounts are 32-bit: a larger member is counted in units of
// 2, 4, 8... bytes, the same unit for both amounts. The shift for SIZE and
// DONE.
int scale_for(int64_t size, int64_t done);

// When progress runs happen and what they show, apart from running them.
//
// A member still being worked on when a run is due is shown: its first run
// with DONE 0 (the display's first draw), later ones with the bytes done.
// One that starts and ends between two runs is not. The last member shown
// is brought to its full size before the end screen.
//
// Once the whole job's size is known, the bar is the job's: each run's
// amounts are the job's, and the file line names the member at hand. A new
// name needs a whole draw (DONE 0), so each is followed at once by a run
// that repaints the bar where the job is, and the name changes at most
// every half second. Until the size is known, the bar is the member's.
class Pacer
{
  public:
    using Clock = std::chrono::steady_clock;
    // Between the starts of two runs.
    static constexpr Clock::duration interval = std::chrono::milliseconds(100);
    // Between two names on the whole job's bar.
    static constexpr Clock::duration name_interval = std::chrono::milliseconds(500);

    // One progress run: the member and its amounts as the display takes them.
    struct Run {
        std::string name;
        int64_t total;
        int64_t done;
    };

    // SIZE is the member's whole amount in bytes, negative when unknown.
    void begin_member(std::string name, int64_t size);
    void progress(int64_t done)
    {
        current_.done = done;
    }
    // OK: the member went through whole.
    void end_member(bool ok);

    // The whole job's size in bytes; from now on the bar is the job's.
    void job_size(int64_t size)
    {
        job_size_ = size;
    }
    // Where the job is, in bytes of its size, where that is not the bytes
    // of the members done (the archive's position in its file).
    void job_at(int64_t at)
    {
        job_at_ = at;
    }
    bool by_job() const
    {
        return job_size_ > 0;
    }

    // Whether a run may be due at NOW, by the clock alone, or a whole
    // draw waits for its bar.
    bool due(Clock::time_point now) const
    {
        return repaint_ || !last_start_ || now - *last_start_ >= interval;
    }
    // The run to start at NOW, or none: one is IN_FLIGHT, none is due, no
    // member is being worked on, or nothing new would be drawn. A run
    // returned counts as started at NOW.
    std::optional<Run> next(Clock::time_point now, bool in_flight);
    // Something else (the one-line progress) was drawn at NOW: it counts as
    // a run for the pace, and the next run draws the screen whole.
    void drawn_over(Clock::time_point now);
    // The run that brings the last member shown to its full size, if it
    // ended whole and was last shown short of it.
    std::optional<Run> last_run() const;

  private:
    struct Member {
        std::string name;
        int64_t size = 0;       // negative: unknown
        int64_t done = 0;       // bytes done so far
        int64_t shown_done = 0; // DONE of the last run for this member
        bool open = false;      // being worked on
        bool shown = false;     // had its first run (DONE 0)
        bool complete = false;  // ended whole
    };

    std::optional<Run> next_by_job(Clock::time_point now);
    int64_t job_done() const;

    Member current_;    // the member being worked on, or the last one begun
    Member last_shown_; // the last member that ended after being shown
    std::optional<Clock::time_point> last_start_;
    // The whole job's bar:
    int64_t job_size_ = 0;     // 0: not known, the bar is the member's
    int64_t job_at_ = -1;      // its position, or -1: by the members' bytes
    int64_t members_done_ = 0; // bytes of the members that have ended
    bool last_ok_ = false;     // the last member begun ended whole
    std::string drawn_;        // the name of the last whole draw
    std::optional<Clock::time_point> drawn_at_;
    bool repaint_ = false;       // a whole draw wants its bar repainted at once
    int64_t shown_job_ = 0;      // DONE of the last run on the job's bar
    int64_t shown_job_size_ = 0; // and its TOTAL
};

// The room for a name on the display's archive and file lines: from the end
// of "Extracting file   : " to the frame.
constexpr size_t name_columns = 43;

// NAME as it fits in COLUMNS cells, one cell per character (UTF-8 decoded;
// a byte that is not UTF-8 is a cell of its own): unchanged when it fits,
// else its end after "...", since the file name matters most.
std::string fit_name(const std::string &name, size_t columns = name_columns);

// The display's runs, one at a time, each started and reaped on a thread
// of the runner's own crew: starting a process holds its caller until the
// program is loaded, which on a busy machine is time the work would lose.
// That thread is the one owner of every run's process: it alone waits for
// and reaps one, and the pid is recorded, under the crew's lock, from the
// moment the process exists until it has ended; any other thread signals
// only such a pid, under that lock, so never one already reaped and maybe
// another process's by now.
class Runner
{
  public:
    using Clock = std::chrono::steady_clock;
    // Starts a process for RUN with the display's COMMAND letter; its pid,
    // or -1.
    using Spawn = std::function<pid_t(const Pacer::Run &run, const char *command)>;

    explicit Runner(Spawn spawn) : spawn_(std::move(spawn)) {}
    // A run that will not end is left to itself (the init process reaps it
    // once qobtar is gone): the thread returns within a tick.
    ~Runner()
    {
        crew_.stop();
    }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // The thread. Its error when none could be started: then nothing runs.
    pipeline::Error start();

    // Hands RUN over to be started, unless one is in flight; false when
    // it is not taken (runs stopped, given up, no thread).
    bool hand(const Pacer::Run &run, const char *command);
    // A run handed over, or in flight.
    bool in_flight() const;
    // Waits for the run in flight to end, however long that takes: a
    // screen waits for its key.
    void wait();
    // Waits up to LIMIT for the run in flight to end. One that has not by
    // then gets SIGTERM (qobview puts the terminal's mode back on it, where
    // SIGKILL would leave it as the display set it) and GRACE to end;
    // still there then, it is given up and no run follows it. True when it
    // ended within LIMIT.
    bool settle(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
    // The early end, from another thread while the main one is stuck: no
    // run starts from now on; the one in flight, or being started, gets
    // SIGTERM and GRACE to end.
    void stop(std::chrono::milliseconds grace);
    // How the last run that ended went, as waitpid tells it; -1: none yet.
    int last_status() const;

  private:
    struct Request {
        Pacer::Run run;
        const char *command;
    };

    void run();
    bool wait_for_end(pid_t pid);
    bool terminate(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds grace);

    const Spawn spawn_;
    bool started_ = false; // the owner's thread only
    // Under the crew's lock:
    std::optional<Request> request_; // handed over, not taken yet
    bool busy_ = false;              // a run handed over or in flight
    pid_t child_ = -1;               // the run in flight, until it has ended
    bool stopped_ = false;           // the early end: no more runs
    bool given_up_ = false;          // a run would not end
    int last_status_ = -1;
    // Last: its thread is gone before what it uses.
    mutable pipeline::Crew crew_{pipeline::Crew::Interrupts::carry_on};
};

class Display
{
  public:
    // ARCHIVE as the user gave it; LETTER the protocol's command letter (A,
    // E or T); START_SCREEN whether to show the start screen and wait for
    // its key; END_SCREEN whether to end on the end screen's pause; ROOM
    // whether there are descriptors enough for it (a terminal found
    // without is said, and not shown to); FREE whether nothing else of
    // qobtar's writes on the terminal meanwhile.
    Display(std::string archive, char letter, bool start_screen, bool end_screen = true,
            bool room = true, bool free = true);
    ~Display();
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    // Whether any run will happen: a terminal and a display were found.
    bool active() const
    {
        return active_;
    }

    // Whether another qobtar's display holds the terminal: this one's
    // messages wait for it (wait_for_terminal).
    bool terminal_busy() const
    {
        return screen_.busy();
    }
    // Waits for another qobtar's display on the terminal to end, within a
    // bound: a pipe of two qobtars ends at about the same time, an
    // unrelated job on the same terminal is not waited for long.
    void wait_for_terminal()
    {
        screen_.wait_until_free(std::chrono::seconds(10));
    }

    void start_screen();
    // Whether the job got as far as the start screen (shown or not): the
    // archive was open, so the end screen follows.
    bool started() const
    {
        return started_;
    }
    // SIZE is the member's whole amount in bytes, negative when unknown.
    void begin_member(const std::string &name, int64_t size);
    // DONE: bytes of the current member done so far. Called per block, so
    // the common path is a clock read.
    void progress(int64_t done)
    {
        if (!active_)
            return;
        pacer_.progress(done);
        line_.progress(done);
        if (pacer_.due(Pacer::Clock::now()))
            poll();
    }
    // OK: the member went through whole.
    void end_member(bool ok);
    // The whole job's size in bytes, once known; from any thread. Until
    // it is, the bar is the member's.
    void job_size(int64_t size)
    {
        job_size_.store(size, std::memory_order_relaxed);
    }
    // Where the job is, where that is not the bytes of the members done
    // (the archive's position in its file).
    void job_at(int64_t at)
    {
        if (active_)
            pacer_.job_at(at);
    }
    // Brings the last member shown to its full size and shows the end
    // screen where asked for, once the run in flight has ended; then the
    // user's screen comes back.
    void end_screen();
    // For an interrupted run: no end screen, and the run in flight gets a
    // short grace to end, not more; then the user's screen comes back.
    void abandon();

  private:
    // What a run is started with; read by the runner's thread, never
    // changed once it runs.
    struct Program {
        std::string path; // qobview
        std::string archive;
        int tty = -1; // the terminal, the display's standard input
        Fd null;      // /dev/null, its standard output and error
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        bool ready = false; // actions and attributes are set up

        ~Program();
        pid_t spawn(const Pacer::Run &run, const char *command);
    };

    void poll();
    bool hand(const Pacer::Run &run, const char *command);
    void run_and_wait(const char *command);
    // The window's size when it has no room for the frame: then the line
    // is drawn instead. Read at each paced step, so a resize shows at the
    // next one.
    std::optional<WindowSize> too_small() const;

    char letter_[2];
    bool start_screen_;
    std::atomic<int64_t> job_size_{0}; // set by the count's thread
    bool end_screen_;
    bool started_ = false;
    bool active_ = false; // runs happen
    Pacer pacer_;
    Screen screen_;
    ProgressLine line_;
    bool frame_shown_ = false; // a run drew on the screen since the line
    Program program_;
    // After what its thread uses.
    std::unique_ptr<Runner> runner_;
};
