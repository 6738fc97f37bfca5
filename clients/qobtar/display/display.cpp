#include "display/display.h"

#include "core/messages.h"
#include "core/signals.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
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
    last_ok_ = false;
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
    members_done_ += std::max<int64_t>(current_.done, 0);
    last_ok_ = ok;
    current_.complete = ok;
    if (current_.shown) {
        last_shown_ = std::move(current_);
        current_ = Member{};
    }
}

int64_t Pacer::job_done() const
{
    int64_t done = job_at_ >= 0 ? job_at_ : members_done_ + (current_.open ? current_.done : 0);
    return std::clamp<int64_t>(done, 0, job_size_);
}

std::optional<Pacer::Run> Pacer::next_by_job(Clock::time_point now)
{
    auto bar = [&](int64_t done) {
        last_start_ = now;
        shown_job_ = done;
        shown_job_size_ = job_size_;
        int shift = scale_for(job_size_, done);
        return Run{drawn_, job_size_ >> shift, done >> shift};
    };
    if (repaint_) {
        // Straight after a whole draw, which left the bar at 0.
        repaint_ = false;
        if (int64_t done = job_done(); done > 0)
            return bar(done);
    }
    if (!due(now))
        return std::nullopt;
    bool new_name = !drawn_at_ || drawn_ != current_.name;
    if (current_.open && new_name && (!drawn_at_ || now - *drawn_at_ >= name_interval)) {
        drawn_ = current_.name;
        drawn_at_ = now;
        repaint_ = true;
        current_.shown = true;
        return bar(0);
    }
    if (!drawn_at_)
        return std::nullopt;
    int64_t done = job_done();
    int shift = scale_for(job_size_, done);
    // DONE 0 would redraw the whole screen.
    if (done == 0 || (shown_job_size_ == job_size_ && (done >> shift) == (shown_job_ >> shift)))
        return std::nullopt;
    return bar(done);
}

std::optional<Pacer::Run> Pacer::next(Clock::time_point now, bool in_flight)
{
    if (in_flight)
        return std::nullopt;
    if (by_job())
        return next_by_job(now);
    if (!current_.open || !due(now))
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
    if (done == 0) {
        drawn_ = member.name;
        drawn_at_ = now;
    }
    shown_job_size_ = 0; // the bar is the member's
    int shift = scale_for(total, done);
    return Run{member.name, total >> shift, done >> shift};
}

void Pacer::drawn_over(Clock::time_point now)
{
    last_start_ = now;
    current_.shown = false;
    last_shown_ = Member{};
}

std::optional<Pacer::Run> Pacer::last_run() const
{
    if (by_job()) {
        // The job went through whole if its last member did.
        if (!drawn_at_ || current_.open || !last_ok_ ||
            (shown_job_size_ == job_size_ && shown_job_ == job_size_))
            return std::nullopt;
        int shift = scale_for(job_size_, job_size_);
        return Run{drawn_, job_size_ >> shift, job_size_ >> shift};
    }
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

pipeline::Error Runner::start()
{
    pipeline::Error error = crew_.start([this] { run(); });
    started_ = !error;
    return error;
}

bool Runner::hand(const Pacer::Run &run, const char *command)
{
    {
        std::lock_guard<std::mutex> lock(crew_.mutex());
        if (!started_ || busy_ || stopped_ || given_up_)
            return false;
        request_ = Request{run, command};
        busy_ = true;
    }
    crew_.notify();
    return true;
}

bool Runner::in_flight() const
{
    std::lock_guard<std::mutex> lock(crew_.mutex());
    return busy_;
}

int Runner::last_status() const
{
    std::lock_guard<std::mutex> lock(crew_.mutex());
    return last_status_;
}

// The thread: each run handed over is started, waited for and reaped.
void Runner::run()
{
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(crew_.mutex());
            if (!crew_.wait(lock, [&] { return request_.has_value(); }))
                return;
            request = std::move(*request_);
            request_.reset();
        }
        pid_t pid = spawn_(request.run, request.command);
        {
            std::lock_guard<std::mutex> lock(crew_.mutex());
            child_ = pid;
            if (pid <= 0)
                busy_ = false;
        }
        crew_.notify();
        if (pid <= 0)
            continue;
        bool ended = wait_for_end(pid);
        {
            std::lock_guard<std::mutex> lock(crew_.mutex());
            // Forgotten and reaped (it has ended: no wait) under one lock:
            // nobody signals it once its pid may be another's.
            child_ = -1;
            busy_ = false;
            if (ended) {
                int status = -1;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                last_status_ = status;
            }
        }
        crew_.notify();
        if (!ended)
            return; // left to itself, never reaped: its pid stays its own
    }
}

// Waits for PID to end without reaping it. False when the crew was
// cancelled first (the display is going, and the run would not end).
bool Runner::wait_for_end(pid_t pid)
{
    // A descriptor for the process wakes the wait the moment it ends;
    // without one (before Linux 5.3) the wait looks every 2 ms.
    Fd process;
#ifdef SYS_pidfd_open
    process = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
    for (;;) {
        if (process) {
            pollfd ended = {process.get(), POLLIN, 0};
            int ready = ::poll(&ended, 1, static_cast<int>(pipeline::tick.count()));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                process.reset();
        } else {
            siginfo_t info = {};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
                return true; // not ours to wait for (cannot happen): nothing to wait for
            if (info.si_pid == pid)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        if (crew_.cancelled())
            return false;
    }
}

void Runner::wait()
{
    std::unique_lock<std::mutex> lock(crew_.mutex());
    // Cancelled only when the thread failed: then nothing ends the wait.
    crew_.wait(lock, [&] { return !busy_; });
}

// Under the lock: SIGTERM for the run in flight, once its pid is known, and
// up to GRACE for it to end. True when it ended.
bool Runner::terminate(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds grace)
{
    auto deadline = Clock::now() + grace;
    bool sent = false;
    for (;;) {
        if (!busy_)
            return true;
        // Under the lock: the runner reaps it only once it is forgotten.
        if (!sent && child_ > 0) {
            kill(child_, SIGTERM);
            sent = true;
        }
        if (Clock::now() >= deadline)
            return false;
        crew_.wait_for(lock, [&] { return !busy_ || (!sent && child_ > 0); });
    }
}

bool Runner::settle(std::chrono::milliseconds limit, std::chrono::milliseconds grace)
{
    std::unique_lock<std::mutex> lock(crew_.mutex());
    if (given_up_)
        return !busy_;
    auto deadline = Clock::now() + limit;
    while (busy_ && Clock::now() < deadline)
        crew_.wait_for(lock, [&] { return !busy_; });
    if (!busy_)
        return true;
    if (!terminate(lock, grace))
        given_up_ = true;
    return false;
}

void Runner::stop(std::chrono::milliseconds grace)
{
    std::unique_lock<std::mutex> lock(crew_.mutex());
    stopped_ = true;
    if (request_) {
        // Handed over, not taken: no process yet.
        request_.reset();
        busy_ = false;
    }
    terminate(lock, grace);
}

Display::Program::~Program()
{
    if (ready) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
}

pid_t Display::Program::spawn(const Pacer::Run &run, const char *command)
{
    char total_text[24], done_text[24];
    *std::to_chars(total_text, total_text + sizeof total_text - 1, run.total).ptr = '\0';
    *std::to_chars(done_text, done_text + sizeof done_text - 1, run.done).ptr = '\0';
    char reserved[] = "0";
    char *argv[] = {const_cast<char *>(path.c_str()),
                    const_cast<char *>(archive.c_str()),
                    const_cast<char *>(run.name.c_str()),
                    total_text,
                    done_text,
                    reserved,
                    const_cast<char *>(command),
                    nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ) != 0)
        return -1;
    return pid;
}

Display::Display(std::string archive, char letter, bool start_screen, bool end_screen, bool room,
                 bool free)
    : letter_{letter, '\0'}, start_screen_(start_screen), end_screen_(end_screen)
{
    program_.archive = fit_name(archive);
    // Cron, CI, an editor's shell, a terminal that cannot move its cursor,
    // or one something else of qobtar's writes on: nobody to show anything
    // to, or no room to show it.
    if (!isatty(STDERR_FILENO) || dumb_terminal() || !free)
        return;
    if (!room) {
        // Its four (the terminal, /dev/null, a run's pidfd, the held
        // messages' file) would leave the job short.
        say("working without the display: too few file descriptors (ulimit -n)");
        return;
    }
    if (!screen_.take())
        return; // another qobtar's display is on this terminal
    program_.tty = screen_.fd();
    fs::path view = find_view();
    if (view.empty()) {
        say("qobview not found beside qobtar or on PATH; working without the display");
        return;
    }
    program_.null = Fd(open_high("/dev/null", O_WRONLY));
    if (!program_.null)
        return;
    posix_spawn_file_actions_t &actions = program_.actions;
    posix_spawnattr_t &attributes = program_.attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, program_.tty, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, program_.null.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, program_.null.get(), STDERR_FILENO);
    // Whatever qobtar blocks for its own signal handling, the display can
    // be interrupted and can put the terminal back.
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    program_.ready = true;
    program_.path = view.string();

    runner_ =
        std::make_unique<Runner>([program = &program_](const Pacer::Run &run, const char *command) {
            return program->spawn(run, command);
        });
    if (pipeline::Error error = runner_->start()) {
        say("working without the display: " + error.text);
        runner_.reset();
        return;
    }
    active_ = true;
    // An early end stops the runs in flight, so that they put the terminal
    // back; the runner keeps their pids, the signal path only asks.
    // The line, if shown, is ended so that the shell's prompt starts on a
    // line of its own.
    signals::set_display_stopper([runner = runner_.get(), line = &line_, tty = program_.tty] {
        runner->stop(early_end_grace);
        line->end(tty);
    });
}

Display::~Display()
{
    // Waits for a stop in progress on the watchdog's thread.
    signals::set_display_stopper({});
    if (runner_)
        runner_->settle(abandon_limit, terminate_grace);
    line_.end(program_.tty);
    screen_.leave();
}

// Every run goes through here: the first switches to the alternate screen.
bool Display::hand(const Pacer::Run &run, const char *command)
{
    screen_.enter();
    return runner_->hand(run, command);
}

void Display::run_and_wait(const char *command)
{
    if (hand(Pacer::Run{"", 0, 0}, command)) {
        frame_shown_ = true;
        runner_->wait();
    }
}

std::optional<WindowSize> Display::too_small() const
{
    std::optional<WindowSize> size = window_size(program_.tty);
    if (size && frame_fits(size->columns, size->rows))
        return std::nullopt;
    return size;
}

void Display::poll()
{
    if (!pacer_.by_job())
        if (int64_t size = job_size_.load(std::memory_order_relaxed); size > 0)
            pacer_.job_size(size);
    auto now = Pacer::Clock::now();
    if (!pacer_.due(now))
        return;
    if (std::optional<WindowSize> size = too_small()) {
        // The frame would wrap into a mess: the line instead, once no run
        // draws. What a run left is cleared first.
        if (runner_->in_flight())
            return;
        line_.draw(program_.tty, size_t(size->columns), frame_shown_, now);
        frame_shown_ = false;
        pacer_.drawn_over(now);
        return;
    }
    if (auto run = pacer_.next(now, runner_->in_flight())) {
        if (hand(*run, letter_)) {
            // The first run after the line draws the screen whole.
            frame_shown_ = true;
            line_.drawn_over();
        }
    }
}

void Display::start_screen()
{
    started_ = true;
    if (active_ && start_screen_)
        run_and_wait("+");
}

void Display::begin_member(const std::string &name, int64_t size)
{
    if (!active_)
        return;
    pacer_.begin_member(fit_name(name), size);
    line_.begin_member(name, size);
    poll();
}

void Display::end_member(bool ok)
{
    if (!active_)
        return;
    pacer_.end_member(ok);
    line_.end_member(ok);
}

void Display::end_screen()
{
    if (!active_)
        return;
    bool settled = runner_->settle(hang_limit, terminate_grace);
    if (settled) {
        if (std::optional<WindowSize> size = too_small()) {
            // No room for the end screen: the line at the job's end, ended,
            // on the normal screen (nothing of a frame there to clear).
            screen_.leave();
            line_.draw(program_.tty, size_t(size->columns), false, Pacer::Clock::now());
            line_.end(program_.tty);
            return;
        }
        if (auto run = pacer_.last_run()) {
            hand(*run, letter_);
            settled = runner_->settle(hang_limit, terminate_grace);
        }
    }
    if (!settled) {
        // Another run would share the terminal with one that may still draw.
        screen_.leave();
        say("the display did not end a run within 2 seconds; no end screen");
        active_ = false;
        return;
    }
    if (end_screen_) {
        // Grown back since the line: the end screen is drawn over it.
        line_.drawn_over();
        run_and_wait("-");
    }
    screen_.leave();
}

void Display::abandon()
{
    if (active_) {
        runner_->settle(abandon_limit, terminate_grace);
        line_.end(program_.tty);
    }
    screen_.leave();
    active_ = false;
}
