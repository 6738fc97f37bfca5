// A text console over the video BIOS: a current attribute, 1-based cursor
// addressing (column first), clearing, and a character writer that knows
// the control codes, wraps at the right edge and scrolls below line 1.
#pragma once

#include <stdint.h>

extern uint8_t text_attribute;
extern uint8_t screen_columns;
extern uint8_t screen_rows; // 0 until the geometry has been read

void con_query_geometry();
void con_set_background(int colour);
void con_set_foreground(int colour);
void con_clear();
void con_goto(int column, int row);
int con_column();
int con_row();
void con_put_char(int ch);
void con_put_string(const char *s);
// Output beyond 1023 characters is cut off.
void con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Blocks for one key, without echo; the key is not kept.
void con_wait_key();
// Returns after the timer tick has changed seconds * 18.2 times.
void con_delay_seconds(uint16_t seconds);
