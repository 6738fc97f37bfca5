#include "display/screen.h"

#include "core/signals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#ifdef QOBTAR_TINFO
#include <curses.h>
#include <term.h>
#endif

namespace
{

struct Sequences {
    std::string enter; // empty: no alternate screen
    std::string leave;
};

#ifdef QOBTAR_TINFO
// What tputs makes of a capability: its padding ("$<5>") as the terminal
// takes it, never written as text.
std::string *tputs_into = nullptr;

int add_character(int c)
{
    tputs_into->push_back(static_cast<char>(c));
    return c;
}

std::string padded(const char *capability)
{
    std::string bytes;
    tputs_into = &bytes;
    tputs(capability, 1, add_character);
    tputs_into = nullptr;
    return bytes;
}
#endif

// From terminfo for $TERM: the alternate screen where the terminal has
// one, else a move to its last row, below any frame, and a clean line.
Sequences sequences_for(int fd)
{
    Sequences result;
    int rows = 0;
    winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0)
        rows = size.ws_row;
#ifdef QOBTAR_TINFO
    int error = 0;
    if (setupterm(nullptr, fd, &error) == OK) {
        auto capability = [](const char *name) -> std::string {
            char *value = tigetstr(const_cast<char *>(name));
            return value && value != reinterpret_cast<char *>(-1) ? value : "";
        };
        std::string smcup = capability("smcup"), rmcup = capability("rmcup");
        if (!smcup.empty() && !rmcup.empty()) {
            result.enter = padded(smcup.c_str());
            result.leave = padded(rmcup.c_str());
        } else {
            if (rows <= 0)
                rows = tigetnum(const_cast<char *>("lines"));
            // The last row, below the frame, cleared; where the cursor
            // cannot be placed or the row cleared, a line break.
            std::string move, clear = capability("el");
            if (const char *cup = tigetstr(const_cast<char *>("cup"));
                rows > 0 && cup && cup != reinterpret_cast<char *>(-1))
                if (const char *to = tiparm(cup, rows - 1, 0))
                    move = padded(to);
            result.leave =
                !move.empty() && !clear.empty() ? move + padded(clear.c_str()) : move + "\r\n";
        }
        del_curterm(cur_term);
        cur_term = nullptr;
        return result;
    }
#endif
    result.leave = "\r\n";
    return result;
}

void write_all(int fd, const std::string &bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<size_t>(n);
    }
}

} // namespace

bool Screen::take()
{
    // The device itself, not /dev/tty: a lock on /dev/tty would be one for
    // every terminal at once.
    const char *name = ttyname(STDERR_FILENO);
    if (!name)
        return false;
    Fd tty(open(name, O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (tty && tty.get() <= STDERR_FILENO) {
        // Above the standard three, so that a run's dup2 never lands on it.
        Fd high(fcntl(tty.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        tty = std::move(high);
    }
    if (!tty)
        return false;
    tty_ = std::move(tty);
    if (flock(tty_.get(), LOCK_EX | LOCK_NB) != 0) {
        busy_ = errno == EWOULDBLOCK; // another qobtar's display is on it
        if (!busy_)
            tty_.reset();
        return false;
    }
    return true;
}

void Screen::wait_until_free(std::chrono::milliseconds limit)
{
    if (!busy_)
        return;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (flock(tty_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    busy_ = false;
}

Screen::~Screen()
{
    leave();
}

void Screen::enter()
{
    if (entered_ || !taken())
        return;
    entered_ = true;
    termios mode;
    if (tcgetattr(tty_.get(), &mode) != 0)
        return;
    Sequences sequences = sequences_for(tty_.get());
    signals::set_terminal_restore(sequences.leave, mode);
    write_all(tty_.get(), sequences.enter);
}

void Screen::leave()
{
    if (entered_)
        signals::restore_terminal();
}
