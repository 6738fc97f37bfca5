// Code page 437 and Unicode, for hosts whose screens speak UTF-8.
#pragma once

#include <stdint.h>

extern const uint16_t cp437_unicode[256];

// The byte that shows code_point, or -1 if code page 437 has none.
int cp437_from_unicode(uint32_t code_point);

// Writes the byte's glyph as UTF-8 (at most 3 bytes); returns the count.
int cp437_utf8(uint8_t byte, char *out);

// The byte a character of a command-line argument becomes, so that a name
// keeps one cell per character: ASCII as it is, control codes included (the
// console acts on them, as on DOS); any other character its code page 437
// byte, or '?' where the code page has none or where that byte is one the
// console acts on (the bullet is the bell's byte).
uint8_t cp437_argument_byte(uint32_t code_point);
