// What the POSIX platform files share among themselves.
#pragma once

#include <termios.h>

#include "platform/hosted/screen.h"

// Picks the screen: the controlling terminal, else standard output if it
// is a terminal, else none (screen output is then discarded).
void screen_open();

// The terminal the screen goes to, or -1.
int screen_terminal();

// Writes all bytes unless the descriptor fails for good.
void write_all(int fd, const char *bytes, unsigned count);

// Holds a mode on terminal fd: its local flags without local_flags_off,
// and with whole_keys reads that return each byte as it comes. The mode
// before is put back by mode_release, by the signals that end or stop the
// program, and before a later hold. With foreground_only nothing is held
// unless our process group is the terminal's foreground. False when fd is
// not a terminal whose mode can be read, or nothing was held.
bool mode_hold(int fd, tcflag_t local_flags_off, bool whole_keys, bool foreground_only);
// Puts back what mode_hold changed; safe to call when nothing is held.
void mode_release();
