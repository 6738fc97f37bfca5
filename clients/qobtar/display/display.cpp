#include "display/display.h"

#include "core/messages.h"
#include "core/signals.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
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

struct Display::Runner {
    std::mutex mutex; // guards what follows
    std::condition_variable changed;
    std::optional<Pacer::Run> request; // handed over, not started yet
    bool busy = false;                 // a run handed over or in flight
    pid_t child = -1;                  // the run in flight, once started
    pid_t screen = -1;                 // the start or end screen, waited for on the main thread
    bool stopping = false;
    bool given_up = false; // a run that would not end was left to itself
};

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

    // The runner takes no signal: they reach the main thread, whose
    // blocking reads they end.
    runner_ = std::make_shared<Runner>();
    {
        signals::SignalsBlocked blocked;
        runner_thread_ = std::thread(&Display::run_progress, this);
    }
    // An early end stops the runs in flight, so that they put the terminal
    // back; the display keeps their pids, the signal path only asks.
    signals::set_display_stopper([runner = runner_] { stop_runs(*runner); });
}

Display::~Display()
{
    // Waits for a stop in progress on the watchdog's thread.
    signals::set_display_stopper({});
    settle(abandon_limit);
    if (runner_) {
        bool stuck;
        {
            std::lock_guard<std::mutex> lock(runner_->mutex);
            runner_->stopping = true;
            runner_->request.reset();
            stuck = runner_->busy;
        }
        runner_->changed.notify_all();
        // One waiting for a run that will not end is left to the exit.
        if (stuck)
            runner_thread_.detach();
        else
            runner_thread_.join();
    }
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

// The runner's thread: each run handed over is started and waited for.
void Display::run_progress()
{
    std::shared_ptr<Runner> runner = runner_;
    for (;;) {
        Pacer::Run run;
        {
            std::unique_lock<std::mutex> lock(runner->mutex);
            runner->changed.wait(lock, [&] { return runner->request || runner->stopping; });
            if (runner->stopping)
                return;
            run = std::move(*runner->request);
            runner->request.reset();
        }
        pid_t pid = spawn(run.name.c_str(), run.total, run.done, letter_);
        {
            std::lock_guard<std::mutex> lock(runner->mutex);
            runner->child = pid;
        }
        int status;
        // The watchdog may reap it first (ECHILD).
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> lock(runner->mutex);
            runner->child = -1;
            runner->busy = false;
        }
        runner->changed.notify_all();
    }
}

bool Display::in_flight() const
{
    if (!runner_)
        return false;
    std::lock_guard<std::mutex> lock(runner_->mutex);
    return runner_->busy;
}

// Waits up to LIMIT for the run in flight to end. One that has not ended
// by then gets SIGTERM, on which qobview puts the terminal's mode back
// before it ends, and a moment to do so; never SIGKILL, which would leave
// the terminal as the display set it. True when no run is in flight.
bool Display::settle(std::chrono::milliseconds limit)
{
    if (!runner_)
        return true;
    std::unique_lock<std::mutex> lock(runner_->mutex);
    if (runner_->given_up)
        return !runner_->busy;
    auto deadline = Pacer::Clock::now() + limit;
    bool terminated = false;
    while (runner_->busy) {
        auto now = Pacer::Clock::now();
        if (now >= deadline) {
            if (terminated) {
                // Left to itself: it is the init process's to reap once
                // qobtar is gone.
                runner_->given_up = true;
                return false;
            }
            if (runner_->child > 0)
                kill(runner_->child, SIGTERM);
            terminated = true;
            deadline = now + terminate_grace;
        }
        runner_->changed.wait_until(lock, deadline);
    }
    return !terminated;
}

void Display::run_and_wait(const char *command)
{
    pid_t pid = spawn("", 0, 0, command);
    if (pid <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(runner_->mutex);
        runner_->screen = pid;
    }
    int status;
    // The early end may reap it first (ECHILD).
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(runner_->mutex);
    runner_->screen = -1;
}

// The early end, on the watchdog's thread while the main thread is stuck:
// SIGTERM for the runs in flight, on which qobview puts the terminal's
// mode back, and a moment for them to end.
void Display::stop_runs(Runner &runner)
{
    pid_t runs[2];
    {
        std::lock_guard<std::mutex> lock(runner.mutex);
        runs[0] = runner.child;
        runs[1] = runner.screen;
    }
    for (pid_t pid : runs)
        if (pid > 0)
            kill(pid, SIGTERM);
    auto deadline = Pacer::Clock::now() + early_end_grace;
    for (pid_t pid : runs) {
        while (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0 && Pacer::Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }
}

void Display::start(const Pacer::Run &run)
{
    {
        std::lock_guard<std::mutex> lock(runner_->mutex);
        runner_->request = run;
        runner_->busy = true;
    }
    runner_->changed.notify_one();
}

void Display::poll()
{
    if (auto run = pacer_.next(Pacer::Clock::now(), in_flight()))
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
