// What the POSIX platform files share among themselves.
#pragma once

#include "platform/hosted/screen.h"

// Picks the screen: the controlling terminal, else standard output if it
// is a terminal, else none (screen output is then discarded). A terminal
// that declares itself dumb has no cursor addressing: none as well.
void screen_open();

// The terminal the screen goes to, or -1.
int screen_terminal();

// Writes all bytes unless the descriptor fails for good.
void write_all(int fd, const char *bytes, unsigned count);

// A terminal mode held on fd until mode_release, or until the next hold.
// The signals that end or stop the program put the mode before back first
// (see terminal_mode.cpp). Each returns false when fd is not a terminal
// whose mode can be read, or nothing was held.
//
// Key mode, for reading one key as it is typed: canonical input, echo and
// extended input off, and reads that return each byte as it comes.
bool mode_hold_keys(int fd);
// Echo off, so keys typed meanwhile stay queued and unseen. Held only while
// our process group is the terminal's foreground: in the background,
// taking the mode back would stop us on SIGTTOU.
bool mode_hold_no_echo(int fd);
// Puts back what a hold changed; safe to call when nothing is held.
void mode_release();
