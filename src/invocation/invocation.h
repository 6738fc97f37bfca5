// The program's entry and the one request it serves per run.
#pragma once

#include <stdint.h>

struct DisplayRequest {
    const char *archive_name;
    const char *file_name;
    int32_t total;
    int32_t done;
    int32_t reserved; // required by the protocol, shown nowhere
    uint8_t command;  // first byte of the sixth argument
};

// Written once by qobview_main, read by the screens.
extern DisplayRequest display_request;

// The entry each platform's start-up calls with the split command line.
// Returns the exit status; a wrong argument count does not return.
int qobview_main(int count, char **vector);

[[noreturn]] void fail_usage(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Decimal text to a 32-bit number: blanks and tabs skipped, one sign,
// digits until the first non-digit, wrapping instead of saturating.
int32_t parse_number(const char *text);
