// The remaining DOS and BIOS services on POSIX.
//   Tick count (BIOS 0040:006C): CLOCK_REALTIME, counted at the PC timer's
//     1193180/65536 ticks a second since midnight UTC. Nothing shows the
//     count; the pause only counts its changes, midnight's wrap included.
//     Local midnight would need the C library's time zone code, which makes
//     the static binary, and with it every run, measurably dearer.
//   Idle, the pause's wait: nanosleep until the next tick. From the pause's
//     first wait to the program's end the screen's terminal has echo off,
//     so keys typed meanwhile stay queued and unseen, as in the PC's
//     keyboard buffer.
//   Standard output (INT 21h 40h): write(2) on descriptor 1, line feeds as
//     they are.
//   Command interpreter (INT 21h 4B00h): posix_spawn of /bin/sh -c with
//     this process's environment, then waitpid.
//   End of process (INT 21h 4Ch): the screen flushed, then _exit.
#include <errno.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/hosted/clock.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

extern char **environ;

static const uint64_t seconds_per_day = 86400;

void write_all(int fd, const char *bytes, unsigned count)
{
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written > 0) {
            bytes += written;
            count -= (unsigned)written;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking; wait rather than drop.
            pollfd ready = {fd, POLLOUT, 0};
            poll(&ready, 1, -1);
        } else {
            return; // the terminal or the reader is gone
        }
    }
}

static uint64_t microseconds_since_midnight()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t seconds = (uint64_t)now.tv_sec;
    uint64_t second_of_day = seconds % seconds_per_day;
    return second_of_day * clock_microseconds + (uint64_t)now.tv_nsec / 1000;
}

uint32_t pc_ticks()
{
    return clock_tick_at(microseconds_since_midnight());
}

// Set once the pause has begun.
static bool pause_begun;

// Keys typed from here to the program's end stay queued and unseen: echo
// off on the screen's terminal, put back by pc_exit.
static void begin_pause()
{
    pause_begun = true;
    mode_hold_no_echo(screen_terminal());
}

static void sleep_until_next_tick()
{
    uint64_t wait_microseconds = clock_until_next_tick(microseconds_since_midnight());
    timespec wait = {0, (long)(wait_microseconds * 1000)};
    nanosleep(&wait, nullptr);
}

void pc_idle()
{
    // Before the picture shows: a key typed the moment it appears stays
    // unseen.
    if (!pause_begun)
        begin_pause();
    // The pause holds a finished picture: it is shown before the sleep.
    screen_flush();
    sleep_until_next_tick();
}

void pc_write_stdout(const char *bytes, unsigned count)
{
    // On a terminal these bytes land among the screen's: keep the order, and
    // stop trusting the terminal's cursor afterwards.
    bool terminal = isatty(STDOUT_FILENO);
    if (terminal)
        screen_flush();
    write_all(STDOUT_FILENO, bytes, count);
    if (terminal)
        screen_forget();
}

void pc_run_command(const char *command_line)
{
    screen_flush();
    char shell[] = "sh";
    char option[] = "-c";
    char *arguments[] = {shell, option, const_cast<char *>(command_line), nullptr};
    pid_t child;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, arguments, environ) == 0) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    screen_forget();
}

void pc_exit(int status)
{
    screen_flush();
    mode_release();
    _exit(status);
}
