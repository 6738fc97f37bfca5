#include "display.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// At most about ten runs a second, and fewer when runs are slow (a busy
// machine, a slow terminal): the archiver, waiting for each run, spends at
// most one part in fifty of its time on the display.
constexpr int64_t shortest_interval_ns = 100'000'000;
constexpr int64_t interval_per_run_cost = 50;
// However slow the runs, a large member is updated every second or so.
constexpr int64_t longest_interval_ns = 1'000'000'000;

bool is_program(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string directory_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An absolute path: qobtar -x changes directory before the display runs.
std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// qobview beside this program first, then on PATH; empty when neither.
std::string find_view()
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string beside = directory_of(std::string(self, length)) + "/qobview";
        if (is_program(beside))
            return beside;
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/qobview";
        if (is_program(candidate))
            return absolute(candidate);
        start = end + 1;
    }
    return {};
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

timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int64_t elapsed_ns(const timespec &since, const timespec &until)
{
    return (until.tv_sec - since.tv_sec) * 1'000'000'000LL + (until.tv_nsec - since.tv_nsec);
}

// The display's amounts are 32-bit: a larger member is counted in units of
// 2, 4, 8... bytes, the same unit for both amounts. An unknown size shows
// as 0.
int scale_for(int64_t size, int64_t done)
{
    int64_t largest = size > done ? size : done;
    int shift = 0;
    while ((largest >> shift) > INT32_MAX)
        ++shift;
    return shift;
}

} // namespace

Display::Display(std::string archive, char letter, bool start_screen)
    : archive_(std::move(archive)), letter_{letter, '\0'}, start_screen_(start_screen)
{
    tty_ = open_high("/dev/tty", O_RDONLY);
    if (tty_ < 0)
        return; // cron, CI: nobody to show anything to
    std::string view = find_view();
    if (view.empty()) {
        say("qobview not found beside qobtar or on PATH; working without the display");
        return;
    }
    null_ = open_high("/dev/null", O_WRONLY);
    if (null_ < 0)
        return;
    view_ = std::move(view);
}

Display::~Display()
{
    if (tty_ >= 0)
        close(tty_);
    if (null_ >= 0)
        close(null_);
}

void Display::run(const char *file, int64_t total, int64_t done, const char *command)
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, tty_, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null_, STDERR_FILENO);
    pid_t pid;
    if (posix_spawn(&pid, view_.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

void Display::start_screen()
{
    if (!view_.empty() && start_screen_)
        run("", 0, 0, "+");
}

bool Display::due() const
{
    if (!ran_)
        return true;
    int64_t interval =
        std::clamp(run_cost_ns_ * interval_per_run_cost, shortest_interval_ns, longest_interval_ns);
    return elapsed_ns(last_run_, now()) >= interval;
}

void Display::begin_member(const std::string &name, int64_t size)
{
    if (view_.empty())
        return;
    current_ = Member{};
    current_.name = name;
    current_.size = size;
    if (due())
        show_current();
}

void Display::show_amounts(const Member &member, int64_t done)
{
    int64_t total = member.size < 0 ? 0 : member.size;
    int shift = scale_for(total, done);
    run(member.name.c_str(), total >> shift, done >> shift, letter_);
}

void Display::show_current()
{
    timespec start = now();
    if (!current_.shown) {
        show_amounts(current_, 0);
        current_.shown = true;
        current_.shown_done = 0;
    } else {
        int shift = scale_for(current_.size, current_.done);
        // Nothing new to draw, and DONE 0 would redraw the whole screen.
        if ((current_.done >> shift) == (current_.shown_done >> shift))
            return;
        show_amounts(current_, current_.done);
        current_.shown_done = current_.done;
    }
    last_shown_ = current_;
    last_run_ = now();
    // A running mean of the last few runs' cost.
    int64_t cost = elapsed_ns(start, last_run_);
    run_cost_ns_ = ran_ ? (3 * run_cost_ns_ + cost) / 4 : cost;
    ran_ = true;
}

void Display::end_member(bool ok)
{
    if (view_.empty())
        return;
    if (ok) {
        // A member of unknown size has one now.
        if (current_.size < 0)
            current_.size = current_.done;
        current_.done = current_.size;
    }
    current_.complete = ok;
    if (current_.shown)
        last_shown_ = current_;
}

void Display::end_screen()
{
    if (view_.empty())
        return;
    Member &last = last_shown_;
    if (last.shown && last.complete && last.shown_done != last.size && last.size > 0)
        show_amounts(last, last.size);
    run("", 0, 0, "-");
}
