#include "display.h"

#include "messages.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// How long the end screen waits for a progress run still in flight. A run
// takes milliseconds; one that takes seconds is stuck (a stopped terminal,
// a display that hangs), and the archive is done: qobtar goes on.
constexpr std::chrono::milliseconds hang_limit = 2s;
// After an interrupt the user wants qobtar gone, not a tidy picture.
constexpr std::chrono::milliseconds abandon_limit = 250ms;
// After SIGTERM, the time a run has to put the terminal back and end.
constexpr std::chrono::milliseconds terminate_grace = 100ms;
// The same, when qobtar ends early: the terminal matters more than speed.
constexpr std::chrono::milliseconds early_end_grace = 300ms;

bool is_program(const fs::path &path)
{
    std::error_code error;
    return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

// qobview beside this program first, then on PATH; empty when neither. An
// absolute path: qobtar -x changes directory before the display runs.
fs::path find_view()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path beside = self.parent_path() / "qobview";
        if (is_program(beside))
            return beside;
    }
    const char *path = getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    for (;;) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / "qobview";
        if (is_program(candidate)) {
            fs::path whole = fs::absolute(candidate, error);
            return error ? candidate : whole;
        }
        if (colon == std::string_view::npos)
            return {};
        dirs.remove_prefix(colon + 1);
    }
}

// A descriptor above the standard three, so that the dup2 of a run never
// lands on its own source.
int open_high(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = high;
    }
    return fd;
}

// The display draws nothing on a terminal that cannot move its cursor.
bool dumb_terminal()
{
    const char *term = getenv("TERM");
    return term && strcmp(term, "dumb") == 0;
}

} // namespace

int scale_for(int64_t size, int64_t done)
{
    int64_t largest = std::max(size, done);
    int shift = 0;
    while ((largest >> shift) > INT32_MAX)
        ++shift;
    return shift;
}

// --- Pacing -----------------------------------------------------------------------

void Pacer::begin_member(std::string name, int64_t size)
{
    current_ = Member{};
    current_.name = std::move(name);
    current_.size = size;
    current_.open = true;
}

void Pacer::end_member(bool ok)
{
    if (!current_.open)
        return;
    current_.open = false;
    if (ok) {
        // A member of unknown size has one now.
        if (current_.size < 0)
            current_.size = current_.done;
        current_.done = current_.size;
    }
    current_.complete = ok;
    if (current_.shown) {
        last_shown_ = std::move(current_);
        current_ = Member{};
    }
}

std::optional<Pacer::Run> Pacer::next(Clock::time_point now, bool in_flight)
{
    if (in_flight || !current_.open || !due(now))
        return std::nullopt;
    Member &member = current_;
    int64_t total = std::max<int64_t>(member.size, 0);
    int64_t done = 0;
    if (member.shown) {
        // Nothing new to draw, and DONE 0 would redraw the whole screen.
        int shift = scale_for(total, member.done);
        if ((member.done >> shift) == (member.shown_done >> shift))
            return std::nullopt;
        done = member.done;
    }
    member.shown = true;
    member.shown_done = done;
    last_start_ = now;
    int shift = scale_for(total, done);
    return Run{member.name, total >> shift, done >> shift};
}

std::optional<Pacer::Run> Pacer::last_run() const
{
    // A member still open when it was last shown has not ended whole.
    const Member &last = current_.shown ? current_ : last_shown_;
    if (!last.shown || !last.complete || last.size <= 0 || last.shown_done == last.size)
        return std::nullopt;
    int shift = scale_for(last.size, last.size);
    return Run{last.name, last.size >> shift, last.size >> shift};
}

// --- Names ------------------------------------------------------------------------

namespace
{

// The length of the UTF-8 character at TEXT[I], 1 for a byte that does not
// start a valid one.
size_t character_length(const std::string &text, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length <= 1 || i + length > text.size())
        return 1;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 1;
    // Overlong and out-of-range forms are not characters either.
    unsigned char second = byte(i + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 1;
    return length;
}

} // namespace

std::string fit_name(const std::string &name, size_t columns)
{
    std::vector<size_t> starts; // where each character begins
    for (size_t i = 0; i < name.size(); i += character_length(name, i))
        starts.push_back(i);
    if (starts.size() <= columns)
        return name;
    const size_t mark = 3; // "..."
    if (columns <= mark)
        return std::string(columns, '.');
    return "..." + name.substr(starts[starts.size() - (columns - mark)]);
}

// --- Runs -------------------------------------------------------------------------

Display::Display(std::string archive, char letter, bool start_screen)
    : archive_(fit_name(archive)), letter_{letter, '\0'}, start_screen_(start_screen)
{
    tty_ = open_high("/dev/tty", O_RDONLY);
    if (tty_ < 0 || dumb_terminal())
        return; // cron, CI, an editor's shell: nobody to show anything to
    fs::path view = find_view();
    if (view.empty()) {
        say("qobview not found beside qobtar or on PATH; working without the display");
        return;
    }
    null_ = open_high("/dev/null", O_WRONLY);
    if (null_ < 0)
        return;
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, tty_, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, null_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, null_, STDERR_FILENO);
    // Whatever qobtar blocks for its own signal handling, the display can
    // be interrupted and can put the terminal back.
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
    spawn_ready_ = true;
    view_ = view.string();
    // An early end, on the watchdog's thread, stops the run in flight so
    // that it puts the terminal back.
    signals::set_display_stopper([this] { terminate(early_end_grace); });
}

Display::~Display()
{
    // Waits for a stop in progress on the watchdog's thread.
    signals::set_display_stopper({});
    settle(abandon_limit);
    if (spawn_ready_) {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    if (tty_ >= 0)
        close(tty_);
    if (null_ >= 0)
        close(null_);
}

pid_t Display::spawn(const char *file, int64_t total, int64_t done, const char *command)
{
    char total_text[24], done_text[24];
    *std::to_chars(total_text, total_text + sizeof total_text - 1, total).ptr = '\0';
    *std::to_chars(done_text, done_text + sizeof done_text - 1, done).ptr = '\0';
    char reserved[] = "0";
    char *argv[] = {view_.data(),
                    const_cast<char *>(archive_.c_str()),
                    const_cast<char *>(file),
                    total_text,
                    done_text,
                    reserved,
                    const_cast<char *>(command),
                    nullptr};
    pid_t pid;
    if (posix_spawn(&pid, view_.c_str(), &actions_, &attributes_, argv, environ) != 0)
        return -1;
    return pid;
}

// True when no run is in flight; never blocks.
bool Display::reap()
{
    pid_t child = child_;
    if (child <= 0)
        return true;
    int status;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno == ECHILD)) {
        child_ = -1;
        return true;
    }
    return false;
}

// SIGTERM for the run in flight, on which qobview puts the terminal's
// mode back before it ends, and up to GRACE to do so; never SIGKILL, which
// would leave the terminal as the display set it. From any thread.
void Display::terminate(std::chrono::milliseconds grace)
{
    pid_t child = child_;
    if (child <= 0)
        return;
    kill(child, SIGTERM);
    auto deadline = Pacer::Clock::now() + grace;
    while (waitpid(child, nullptr, WNOHANG) == 0 && Pacer::Clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
}

// Waits up to LIMIT for the run in flight to end, then terminates it. True
// when it ended by itself.
bool Display::settle(std::chrono::milliseconds limit)
{
    auto deadline = Pacer::Clock::now() + limit;
    while (!reap()) {
        if (Pacer::Clock::now() >= deadline) {
            terminate(terminate_grace);
            // One still running is left to itself: it is the init
            // process's to reap once qobtar is gone.
            child_ = -1;
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void Display::run_and_wait(const char *command)
{
    pid_t pid = spawn("", 0, 0, command);
    if (pid <= 0)
        return;
    child_ = pid;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
}

void Display::start(const Pacer::Run &run)
{
    child_ = spawn(run.name.c_str(), run.total, run.done, letter_);
}

void Display::poll()
{
    bool in_flight = !reap();
    if (auto run = pacer_.next(Pacer::Clock::now(), in_flight))
        start(*run);
}

void Display::start_screen()
{
    started_ = true;
    if (!view_.empty() && start_screen_)
        run_and_wait("+");
}

void Display::begin_member(const std::string &name, int64_t size)
{
    if (view_.empty())
        return;
    pacer_.begin_member(fit_name(name), size);
    poll();
}

void Display::end_member(bool ok)
{
    if (!view_.empty())
        pacer_.end_member(ok);
}

void Display::end_screen()
{
    if (view_.empty())
        return;
    bool settled = settle(hang_limit);
    if (settled) {
        if (auto run = pacer_.last_run()) {
            start(*run);
            settled = settle(hang_limit);
        }
    }
    if (!settled) {
        // Another run would share the terminal with one that may still draw.
        say("the display did not end a run within 2 seconds; no end screen");
        view_.clear();
        return;
    }
    run_and_wait("-");
}

void Display::abandon()
{
    settle(abandon_limit);
    view_.clear();
}
