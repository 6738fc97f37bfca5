// The key wait on standard input, and the break check.
//
// On a terminal the wait turns canonical input and echo off (termios
// ICANON, ECHO, ECHONL, IEXTEN; VMIN 1, VTIME 0), reads one whole key and
// puts the mode back. ISIG stays on, so Ctrl-C arrives as SIGINT and ends
// the program as on DOS. Until the mode is back, SIGINT, SIGQUIT, SIGTERM
// and SIGHUP restore it first and then end the program by the same signal;
// SIGTSTP (Ctrl-Z) restores it before the stop and sets it again after.
//
// A whole key is one of: a byte; a UTF-8 character; ESC [ parameters and a
// final byte 0x40-0x7E (cursor and function keys); ESC O and one byte;
// ESC and a character or one of these sequences (Alt). A lone Esc is one that nothing follows
// within sequence_gap_ms. Reading the whole key keeps its tail from reaching whoever reads the
// terminal next.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix.h"

// A terminal sends a key's bytes together; a gap this long ends the key.
static const int sequence_gap_ms = 100;

static const int restoring_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
static const int signal_count = sizeof restoring_signals / sizeof restoring_signals[0];

// The terminal's mode before the wait, for the way out on every path.
static termios saved_mode;
// The wait's own mode, set again when a stopped wait continues.
static termios key_mode;
// Set while the terminal is in the wait's mode: the handlers restore then.
static volatile sig_atomic_t mode_changed;
// The actions the handlers replace during the wait.
static struct sigaction previous_actions[signal_count];

// Async-signal-safe only: tcsetattr, sigaction, sigprocmask, raise.
static void restore_and_end(int signal_number)
{
    if (mode_changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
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
    // Here the shell has continued us: the wait goes on in its own mode.
    sigaction(SIGTSTP, &own, nullptr);
    if (mode_changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &key_mode);
}

// Returns false when standard input is not a terminal.
static bool enter_key_mode()
{
    if (tcgetattr(STDIN_FILENO, &saved_mode) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = restore_and_end;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signal_count; i++) {
        sigaction(restoring_signals[i], nullptr, &previous_actions[i]);
        // A signal ignored by whoever started us stays ignored.
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(restoring_signals[i], &action, nullptr);
    }
    key_mode = saved_mode;
    key_mode.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL | IEXTEN);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    mode_changed = 1;
    // TCSANOW keeps keys typed ahead: they end the wait at once.
    tcsetattr(STDIN_FILENO, TCSANOW, &key_mode);
    return true;
}

static void leave_key_mode()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    mode_changed = 0;
    for (int i = 0; i < signal_count; i++)
        sigaction(restoring_signals[i], &previous_actions[i], nullptr);
}

// Waits at most timeout_ms for a byte (-1: for ever). False at end of
// input, on an error, or when the time is up.
static bool read_byte(unsigned char *byte, int timeout_ms)
{
    // A descriptor made non-blocking by another program sharing it would
    // end the wait at once: once a read says so, wait in poll instead.
    bool poll_first = timeout_ms >= 0;
    for (;;) {
        if (poll_first) {
            pollfd ready = {STDIN_FILENO, POLLIN, 0};
            int count = poll(&ready, 1, timeout_ms);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
        }
        ssize_t count = read(STDIN_FILENO, byte, 1);
        if (count == 1)
            return true;
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            poll_first = true;
            continue;
        }
        return false;
    }
}

static void read_utf8_tail(unsigned char lead)
{
    int tail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    unsigned char byte;
    while (tail-- > 0 && read_byte(&byte, sequence_gap_ms)) {
    }
}

// Reads what belongs to the key that began with first. Returns the key's
// first byte, or 0 for an escape sequence, as DOS gives 0 for an extended
// key.
static int read_rest_of_key(unsigned char first)
{
    unsigned char byte;
    if (first != 0x1B) {
        read_utf8_tail(first);
        return first;
    }
    if (!read_byte(&byte, sequence_gap_ms))
        return first;
    // Alt puts an ESC before a key's own bytes, which may be a sequence.
    if (byte == 0x1B && !read_byte(&byte, sequence_gap_ms))
        return 0;
    if (byte != '[' && byte != 'O') {
        read_utf8_tail(byte);
        return 0;
    }
    bool csi = byte == '[';
    for (int i = 0; i < 32 && read_byte(&byte, sequence_gap_ms); i++) {
        // The Linux console's F1-F5 are ESC [ [ and a letter.
        bool final_byte = byte >= 0x40 && byte <= 0x7E && !(csi && i == 0 && byte == '[');
        if (final_byte)
            break;
    }
    return 0;
}

int pc_read_key()
{
    bool terminal = enter_key_mode();
    // Echo is off before the prompt shows: a key typed the moment it
    // appears does not land on the screen.
    screen_flush();
    unsigned char first;
    int key = -1; // end of input: nothing to wait for
    if (read_byte(&first, -1))
        key = terminal ? read_rest_of_key(first) : first;
    if (terminal)
        leave_key_mode();
    return key;
}

// Ctrl-C is SIGINT here, and its default action already ends the program
// wherever it arrives; the key wait restores the terminal on its own.
void pc_break_check() {}
