// The qobview display, driven per member as its protocol means it: one run
// per event, six arguments, each run spawned and waited for.
//
// Pacing: at most one progress run per interval, a tenth of a second or,
// when runs are slow, fifty times what a run costs. A member still being
// worked on when a run is due is shown (its first run passes DONE 0, later
// ones the bytes done); one that starts and ends between two runs is not. The first member is
// always shown, and the last member shown is brought to its full size before the end screen.
//
// Without a terminal, or without qobview, nothing runs. A display that
// fails changes nothing: its status is never looked at.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class Display
{
  public:
    // ARCHIVE as the user gave it; LETTER the protocol's command letter (A,
    // E or T); START_SCREEN whether to show the start screen and wait for
    // its key.
    Display(std::string archive, char letter, bool start_screen);
    ~Display();
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    // Whether any run will happen: a terminal and a display were found.
    bool active() const
    {
        return !view_.empty();
    }

    void start_screen();
    // SIZE is the member's whole amount in bytes, negative when unknown.
    void begin_member(const std::string &name, int64_t size);
    // DONE: bytes of the current member done so far. Called per block, so
    // the common path is one clock read.
    void progress(int64_t done)
    {
        if (view_.empty())
            return;
        current_.done = done;
        if (due())
            show_current();
    }
    // OK: the member went through whole.
    void end_member(bool ok);
    void end_screen();
    // After an interrupt: no end screen, and no run left behind.
    void abandon() {}

  private:
    struct Member {
        std::string name;
        int64_t size = 0;       // negative: unknown
        int64_t done = 0;       // bytes done so far
        int64_t shown_done = 0; // DONE of the last run for this member
        bool shown = false;     // had its first run (DONE 0)
        bool complete = false;  // ended whole
    };

    bool due() const;
    void show_current();
    void show_amounts(const Member &member, int64_t done);
    void run(const char *file, int64_t total, int64_t done, const char *command);

    std::string archive_;
    char letter_[2];
    bool start_screen_;
    std::string view_;        // the qobview program, empty when nothing runs
    int tty_ = -1;            // the terminal, the display's standard input
    int null_ = -1;           // /dev/null, its standard output and error
    timespec last_run_{};     // when the last progress run ended
    bool ran_ = false;        // a progress run has happened
    int64_t run_cost_ns_ = 0; // what a progress run costs the archiver
    Member current_;          // the member being worked on
    Member last_shown_;       // the last member shown; may be current_
};
