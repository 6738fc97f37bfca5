// The terminal the display draws on, held for the job: the one on standard
// error, taken with an advisory lock so that a second qobtar sharing it
// (one end of a pipe, the other) works without a display rather than draw
// over the first's. Before the first draw it switches to the terminal's
// alternate screen; leaving, on every way out, brings the user's screen
// back as it was, or where the terminal has none, puts the cursor on a
// fresh line below the frame.
#pragma once

#include "core/handle.h"

#include <chrono>
#include <string>

class Screen
{
  public:
    Screen() = default;
    // Opens and locks the terminal on standard error: false when there is
    // none, or another qobtar holds it.
    bool take();
    // Whether another qobtar's display holds the terminal (take() said
    // so): what this one writes there waits for it (wait_until_free).
    bool busy() const
    {
        return busy_;
    }
    // Waits, up to LIMIT, for the other display to let the terminal go.
    void wait_until_free(std::chrono::milliseconds limit);
    // Leaves, if entered.
    ~Screen();
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    bool taken() const
    {
        return tty_ && !busy_;
    }
    // The terminal, read and write, for the display's standard input.
    int fd() const
    {
        return tty_.get();
    }
    // Before the first draw: the way back made ready for every way out,
    // then the alternate screen.
    void enter();
    // Back to the user's screen and the terminal's mode as they were at
    // enter(). Only once, whoever does it first (signals::restore_terminal).
    void leave();

  private:
    Fd tty_;
    bool busy_ = false;
    bool entered_ = false;
};
