// The key wait on standard input, and the break check.
//
// On a terminal the wait holds key mode (canonical input and echo off; see
// terminal_mode.cpp, also for the ways out), reads one whole key and puts
// the mode back.
//
// A whole key is one of: a byte; a UTF-8 character; ESC [ parameters and a
// final byte 0x40-0x7E (cursor and function keys); ESC O and one byte;
// ESC and a character or one of these sequences (Alt). A lone Esc is one that nothing follows
// within sequence_gap_ms. Reading the whole key keeps its tail from reaching whoever reads the
// terminal next.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix.h"

// A terminal sends a key's bytes together; a gap this long ends the key.
static const int sequence_gap_ms = 100;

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
    // TCSANOW keeps keys typed ahead: they end the wait at once.
    bool terminal = mode_hold_keys(STDIN_FILENO);
    // Echo is off before the prompt shows: a key typed the moment it
    // appears does not land on the screen.
    screen_flush();
    unsigned char first;
    int key = -1; // end of input: nothing to wait for
    if (read_byte(&first, -1))
        key = terminal ? read_rest_of_key(first) : first;
    mode_release();
    return key;
}

// Ctrl-C is SIGINT here, and its default action already ends the program
// wherever it arrives; the key wait restores the terminal on its own.
void pc_break_check() {}
