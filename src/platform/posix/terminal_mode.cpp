// A terminal mode held for a while and put back on every way out.
//
// Two modes, in termios local flags: key mode (ICANON, ECHO, ECHONL, IEXTEN
// off; VMIN 1, VTIME 0), which the key wait holds on standard input, and
// echo off (ECHO, ECHONL), which the end screen's pause holds on the
// screen's terminal so that keys typed meanwhile stay queued and unseen for
// whoever reads next, as the PC's keyboard buffer keeps them. Modes change
// with TCSANOW: nothing typed ahead is flushed.
//
// While a mode is held, SIGINT, SIGQUIT, SIGTERM and SIGHUP put the
// terminal's mode back and then end the program by the same signal;
// SIGTSTP (Ctrl-Z) puts it back before the stop and holds it again after
// fg. ISIG stays on, so Ctrl-C still ends the program as on DOS.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix.h"

static const int restoring_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
static const int signal_count = sizeof restoring_signals / sizeof restoring_signals[0];

// The terminal whose mode is held.
static int mode_fd = -1;
// Its mode before, for the way out on every path.
static termios saved_mode;
// The held mode, set again when a stopped program continues.
static termios held_mode;
// A pause in the background must not stop on SIGTTOU to take its mode back.
static bool held_in_foreground_only;
// Set while the terminal is in the held mode: the handlers restore then.
static volatile sig_atomic_t mode_changed;
// The actions the handlers replace while a mode is held.
static struct sigaction previous_actions[signal_count];

static bool in_foreground(int fd)
{
    return tcgetpgrp(fd) == getpgrp();
}

// Async-signal-safe only: tcsetattr, tcgetpgrp, getpgrp, sigaction,
// sigprocmask, raise.
static void restore_and_end(int signal_number)
{
    if (mode_changed)
        tcsetattr(mode_fd, TCSANOW, &saved_mode);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    struct sigaction own;
    sigaction(signal_number, &action, &own);
    // Delivered once unblocked; the default action ends (or stops) the process.
    raise(signal_number);
    if (signal_number != SIGTSTP)
        return;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    // Here the shell has continued us: the mode is held again.
    sigaction(SIGTSTP, &own, nullptr);
    if (mode_changed && (!held_in_foreground_only || in_foreground(mode_fd)))
        tcsetattr(mode_fd, TCSANOW, &held_mode);
}

// Saves fd's mode, ending any earlier hold first; false when fd is not a
// terminal whose mode can be read.
static bool save_mode(int fd)
{
    mode_release();
    return fd >= 0 && tcgetattr(fd, &saved_mode) == 0;
}

// Sets held_mode on fd, with the restoring handlers in place.
static void hold(int fd)
{
    mode_fd = fd;
    struct sigaction action = {};
    action.sa_handler = restore_and_end;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signal_count; i++) {
        sigaction(restoring_signals[i], nullptr, &previous_actions[i]);
        // A signal ignored by whoever started us stays ignored.
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(restoring_signals[i], &action, nullptr);
    }
    mode_changed = 1;
    tcsetattr(fd, TCSANOW, &held_mode);
}

bool mode_hold_keys(int fd)
{
    if (!save_mode(fd))
        return false;
    held_mode = saved_mode;
    held_mode.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
    held_mode.c_cc[VMIN] = 1;
    held_mode.c_cc[VTIME] = 0;
    held_in_foreground_only = false;
    hold(fd);
    return true;
}

bool mode_hold_no_echo(int fd)
{
    if (!save_mode(fd) || !in_foreground(fd))
        return false;
    held_mode = saved_mode;
    held_mode.c_lflag &= ~(ECHO | ECHONL);
    held_in_foreground_only = true;
    hold(fd);
    return true;
}

void mode_release()
{
    if (mode_fd < 0)
        return;
    tcsetattr(mode_fd, TCSANOW, &saved_mode);
    mode_changed = 0;
    for (int i = 0; i < signal_count; i++)
        sigaction(restoring_signals[i], &previous_actions[i], nullptr);
    mode_fd = -1;
}
