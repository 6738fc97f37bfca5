// What the DOS platform files share among themselves.
#pragma once

#include <stdint.h>

// The program segment prefix at offset 0 of our segment (see com.ld).
extern uint8_t dos_psp[256];

// One byte of another segment, read through FS.
uint8_t dos_far_byte(uint16_t segment, uint16_t offset);
// Shrinks the program's memory block so that a child program fits beside it.
void dos_resize_memory(uint16_t paragraphs);
// Our own segment: CS = DS = ES = SS in a .COM program.
uint16_t dos_segment();

// Copies the value of the environment variable name (without "=") into
// value, truncated to size - 1; returns false if it is not set.
bool dos_getenv(const char *name, char *value, unsigned size);
// The program's path as DOS 3 and later store it after the environment;
// empty if there is none.
void dos_program_path(char *path, unsigned size);

// Splits text in place at runs of blanks and tabs; a double-quoted stretch
// keeps blanks and tabs, the quotes are dropped, "" is an empty argument.
// Stores at most capacity pointers in vector and returns their count.
int dos_split_arguments(char *text, char **vector, int capacity);
