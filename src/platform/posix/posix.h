// What the POSIX platform files share among themselves.
#pragma once

// Picks the screen: the controlling terminal, else standard output if it
// is a terminal, else none (screen output is then discarded).
void screen_open();

// Sends what the run has drawn so far in one write, leaving the terminal's
// cursor where the program put it and its colours reset. Called before
// anything that waits or lets another process at the terminal.
void screen_flush();

// Something else wrote to the terminal: its cursor and colours are unknown.
void screen_forget();

// Writes all bytes unless the descriptor fails for good.
void write_all(int fd, const char *bytes, unsigned count);
