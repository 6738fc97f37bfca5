// An in-memory PC behind the platform interface, for tests: an 80x25
// text screen with BIOS semantics, a rows byte, a tick counter, a key
// queue, and captures of standard output, commands and the exit status.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

const int fake_columns = 80;
const int fake_rows = 25;

// Video memory as on the PC: character, then attribute, per cell.
extern uint8_t fake_video[fake_rows][fake_columns][2];
extern uint8_t fake_cursor_row;
extern uint8_t fake_cursor_column;
extern uint8_t fake_rows_byte; // BIOS data area 0040:0084
extern uint32_t fake_tick;     // BIOS data area 0040:006C
extern unsigned fake_idle_calls;
extern std::deque<int> fake_keys; // what pc_read_key returns, in order
extern unsigned fake_key_reads;
extern unsigned fake_break_checks;
extern std::string fake_stdout;
extern std::vector<std::string> fake_commands;
// Cells written outside the 80x25 memory; a real PC would hit other memory.
extern unsigned fake_stray_writes;
extern unsigned fake_char_writes;
// Where the cursor stood when the program waited for a key, or idled.
extern uint16_t fake_cursor_at_key_read;
extern uint16_t fake_cursor_at_idle;

// Row (1-based) of the screen as its code page 437 bytes.
std::string fake_row_text(int row);

// A PC just switched on: blanks in attribute 0x07, cursor at the top left,
// 25 rows, tick 0, nothing queued or captured, and the program's module
// state as a fresh process has it.
void fake_pc_reset();

// Forgets what earlier runs left in the captures and counters; the screen,
// the tick count and the queued keys stay.
void fake_pc_clear_captures();

// Runs the program's entry with these arguments (argument 0 is added) and
// returns its exit status, whether it returned or ended the process. Each
// run starts with fresh module state, as a new process would.
int fake_pc_run(const std::vector<std::string> &arguments);
