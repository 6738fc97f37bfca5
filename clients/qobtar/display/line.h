// The one-line progress, for a window too small for the display's 80x25
// frame: member, percent, bytes and rate on one line of the terminal,
// rewritten in place and cut to the window's width so that it never wraps.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// Whether a window of COLUMNS x ROWS holds the display's frame.
constexpr bool frame_fits(int columns, int rows)
{
    return columns >= 80 && rows >= 25;
}

// The window's columns and rows of the terminal FD; none when it cannot
// tell (not a terminal, a size of 0).
struct WindowSize {
    int columns;
    int rows;
};
std::optional<WindowSize> window_size(int fd);

// BYTES in binary units: "512 B", "1.5 KiB", "12.0 MiB", "340 GiB".
std::string format_bytes(int64_t bytes);

// What the line shows. SIZE and RATE (bytes a second) are negative when
// unknown.
struct LineFigures {
    std::string name;
    int64_t size = -1;
    int64_t done = 0;
    double rate = -1;
};

// The line for FIGURES in at most WIDTH cells: the name's end (after
// "...") gives way first, then the figures from the right. The name is
// escaped as every message is; nothing in the result moves the cursor.
std::string format_line(const LineFigures &figures, size_t width);

// The line on a terminal: rewritten at each draw, ended with a line break
// once. Safe to end from another thread (an early end) while the main one
// draws.
class ProgressLine
{
  public:
    using Clock = std::chrono::steady_clock;

    // SIZE: the member's bytes, negative when unknown.
    void begin_member(std::string name, int64_t size);
    void progress(int64_t done)
    {
        done_ = done;
    }
    // OK: the member went through whole, and is shown at its full size.
    void end_member(bool ok);

    // Writes the line on FD (the terminal) in WIDTH columns; CLEAR first
    // clears the screen (what the frame left on it).
    void draw(int fd, size_t width, bool clear, Clock::time_point now);
    // Whether the line is on the terminal, not yet ended.
    bool shown() const;
    // Ends the line on FD with a line break, if it is shown; no draw
    // follows.
    void end(int fd);
    // Forgets the line without a line break: the frame is drawn over it.
    void drawn_over();

  private:
    std::string name_;
    int64_t size_ = -1;
    int64_t done_ = 0;
    bool open_ = false;
    int64_t before_ = 0; // bytes of the members already ended
    std::optional<Clock::time_point> first_;
    mutable std::mutex mutex_; // guards shown_ and the writes
    bool shown_ = false;
    bool ended_ = false;
};
