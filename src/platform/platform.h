// The PC services the program uses, one free function each. Everything
// above src/platform calls only these; each machine implements them.
// Coordinates are 0-based, row and column as the video BIOS takes them.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Video BIOS, display page 0.
void pc_set_cursor(uint8_t row, uint8_t column);
// Returns the cursor as row * 256 + column.
uint16_t pc_read_cursor();
// Scrolls the window up by lines; 0 lines blanks the whole window. Freed
// lines become blanks in the fill attribute; nothing outside changes.
void pc_scroll_up(uint8_t lines, uint8_t fill, uint8_t top, uint8_t left, uint8_t bottom,
                  uint8_t right);
// Writes one cell at the cursor; the cursor stays where it is.
void pc_write_char(uint8_t ch, uint8_t attribute);
uint8_t pc_video_columns();

// BIOS data area.
uint8_t pc_rows_minus_one();
// About 18.2 per second, wrapping at midnight.
uint32_t pc_ticks();
// The pause's wait between two reads of the tick count, and nothing else's:
// returns when the next tick may have come. Keys typed from the pause's
// first wait to the program's end stay queued and unseen, as in the PC's
// keyboard buffer (the terminal build takes echo off for that).
void pc_idle();

// DOS.
// Waits for one key without echo and returns its first byte.
int pc_read_key();
// Gives a pending Ctrl-C or Ctrl-Break the chance to end the program.
void pc_break_check();
// Standard output as a text stream.
void pc_write_stdout(const char *bytes, unsigned count);
// Runs a command line through the command interpreter and waits for it.
void pc_run_command(const char *command_line);
[[noreturn]] void pc_exit(int status);

// vsnprintf for %s %d %u %c %x %%, field width, the - flag and %s precision.
// Always terminates the buffer; returns the length it wanted.
int pc_vsnprintf(char *buffer, unsigned size, const char *format, va_list args);
