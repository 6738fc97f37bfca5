// Code page 437 and Unicode, for hosts whose screens speak UTF-8.
#pragma once

#include <stdint.h>

extern const uint16_t cp437_unicode[256];

// The byte that shows code_point, or -1 if code page 437 has none.
int cp437_from_unicode(uint32_t code_point);

// Writes the byte's glyph as UTF-8 (at most 3 bytes); returns the count.
int cp437_utf8(uint8_t byte, char *out);
