#include "display/line.h"

#include "core/messages.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

std::optional<WindowSize> window_size(int fd)
{
    winsize size = {};
    if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return std::nullopt;
    return WindowSize{size.ws_col, size.ws_row};
}

std::string format_bytes(int64_t bytes)
{
    if (bytes < 0)
        bytes = 0;
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Three figures at most: "999 KiB" rather than "1000.0 KiB"; a value
    // that rounds up to 1024 shows as the next unit.
    if (value >= 1023.95 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024;
        ++unit;
    }
    snprintf(text, sizeof text, value < 99.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

namespace
{

// The code point at TEXT[I] and its length; a byte that is not UTF-8 is
// one of its own (escape_text leaves none of those).
char32_t decode(const std::string &text, size_t i, size_t &length)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size())
        length = 1;
    if (length == 1)
        return lead;
    char32_t point = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
        point = (point << 6) | (byte(i + k) & 0x3F);
    return point;
}

// Cells a character takes: 2 for the wide scripts (CJK, Hangul, full-width
// forms, emoji), else 1. Counting too many is harmless; too few would wrap.
size_t cells(char32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                   (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                   (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                   (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                   (c >= 0x20000 && c <= 0x3FFFD)
               ? 2
               : 1;
}

struct Cell {
    size_t at;    // byte offset
    size_t width; // cells
};

std::vector<Cell> split(const std::string &text)
{
    std::vector<Cell> out;
    for (size_t i = 0, length = 0; i < text.size(); i += length)
        out.push_back({i, cells(decode(text, i, length))});
    return out;
}

size_t width_of(const std::vector<Cell> &characters)
{
    size_t width = 0;
    for (const Cell &c : characters)
        width += c.width;
    return width;
}

// TEXT's start, as much as fits in WIDTH cells.
std::string head(const std::string &text, size_t width)
{
    size_t used = 0;
    for (const Cell &c : split(text)) {
        if (used + c.width > width)
            return text.substr(0, c.at);
        used += c.width;
    }
    return text;
}

// TEXT in WIDTH cells: whole when it fits, else "..." and its end.
std::string tail(const std::string &text, size_t width)
{
    std::vector<Cell> characters = split(text);
    if (width_of(characters) <= width)
        return text;
    if (width <= 3)
        return std::string(width, '.');
    size_t used = 3;
    size_t from = characters.size();
    while (from > 0 && used + characters[from - 1].width <= width)
        used += characters[--from].width;
    return "..." + (from < characters.size() ? text.substr(characters[from].at) : std::string());
}

} // namespace

std::string format_line(const LineFigures &figures, size_t width)
{
    std::string numbers;
    if (figures.size >= 0) {
        int64_t percent =
            figures.size == 0 ? 100 : std::min<int64_t>(100, figures.done * 100 / figures.size);
        char text[8];
        snprintf(text, sizeof text, "%3d%%", static_cast<int>(percent));
        numbers = std::string(text) + "  " + format_bytes(figures.done) + " / " +
                  format_bytes(figures.size);
    } else {
        numbers = format_bytes(figures.done);
    }
    if (figures.rate >= 0)
        numbers += "  " + format_bytes(static_cast<int64_t>(figures.rate)) + "/s";
    std::string name = escape_text(figures.name);
    // The name keeps at least a few cells of its end where there is room.
    const size_t gap = 2;
    size_t room = width > numbers.size() + gap ? width - numbers.size() - gap : 0;
    if (room >= 8 || room >= width_of(split(name)))
        return tail(name, room) + std::string(gap, ' ') + numbers;
    std::string line = tail(name, std::min<size_t>(width, 8)) + std::string(gap, ' ') + numbers;
    return head(line, width);
}

void ProgressLine::begin_member(std::string name, int64_t size)
{
    name_ = std::move(name);
    size_ = size;
    done_ = 0;
    open_ = true;
}

void ProgressLine::end_member(bool ok)
{
    if (!open_)
        return;
    open_ = false;
    before_ += done_;
    if (ok) {
        if (size_ < 0)
            size_ = done_;
        done_ = size_;
    }
}

namespace
{

// Writes TEXT on FD once it takes output within WAIT_MS; false when it does
// not. The line is written on the main thread: a terminal whose output is
// stopped (Ctrl-S) skips draws rather than holding the work up.
bool write_all(int fd, const std::string &text, int wait_ms)
{
    pollfd out = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&out, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || !(out.revents & POLLOUT))
        return false;
    for (size_t done = 0; done < text.size();) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false; // a terminal gone: nothing to show it on
        done += size_t(wrote);
    }
    return true;
}

} // namespace

void ProgressLine::draw(int fd, size_t width, bool clear, Clock::time_point now)
{
    if (!first_)
        first_ = now;
    LineFigures figures{name_, size_, done_, -1};
    double seconds = std::chrono::duration<double>(now - *first_).count();
    // A rate needs a moment of work behind it.
    if (seconds >= 0.5)
        figures.rate = static_cast<double>(before_ + (open_ ? done_ : 0)) / seconds;
    // One cell short of the width: the cursor never waits at the margin.
    std::string text = clear ? "\x1b[H\x1b[2J\r" : "\r";
    text += format_line(figures, width > 1 ? width - 1 : 0);
    text += "\x1b[K";
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_)
        return;
    if (write_all(fd, text, 0))
        shown_ = true;
}

bool ProgressLine::shown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

void ProgressLine::end(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    if (!shown_)
        return;
    // A little patience: the prompt's own line matters more than a draw.
    write_all(fd, "\n", 250);
    shown_ = false;
}

void ProgressLine::drawn_over()
{
    std::lock_guard<std::mutex> lock(mutex_);
    shown_ = false;
}
