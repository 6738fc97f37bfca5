/*
 * Draws the background the other screens write on: a single-line frame over columns 2 to 79 and
 * rows 2 to 24, three banner lines and the archive's name. The clear comes first because it would
 * wipe the rest. The cursor is left after the archive line, so callers position it before writing.
 */
#include "console/console.h"
#include "invocation/invocation.h"
#include "screens/screens.h"

// Code page 437 single-line frame: corners, 76 edges, corners.
#define EDGE4 "\xC4\xC4\xC4\xC4"
// Nineteen groups of four make 76 edges; with two corners, 78 characters from column 2 end in
// column 79.
#define EDGE76                                                                                     \
    EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4 EDGE4      \
        EDGE4 EDGE4 EDGE4 EDGE4
static const char frame_top[] = "\xDA" EDGE76 "\xBF";
static const char frame_side[] = "\xB3";
static const char frame_bottom[] = "\xC0" EDGE76 "\xD9";

// 69 characters from column 10 end in column 78, inside the frame.
static const char title_line[] =
    "QOBVIEW 1.0 - archive progress display Copyright 2026 qobview authors";
static const char distribution_line[] = "Free software, distributed under the MIT licence.";
static const char licence_line[] = "Use, copy and share it freely; it comes with no warranty.";

static_assert(sizeof frame_top - 1 == 78, "frame fills columns 2 to 79");
static_assert(sizeof title_line - 1 == 69, "title ends in column 78");

void draw_frame_and_banner(const char *archive_format)
{
    con_clear();
    con_goto(2, 2);
    con_printf("%s", frame_top);
    for (int row = 3; row <= 23; row++) {
        con_goto(2, row);
        con_printf("%s", frame_side);
        con_goto(79, row);
        con_printf("%s", frame_side);
    }
    con_goto(2, 24);
    con_printf("%s", frame_bottom);
    con_goto(10, 5);
    con_printf("%s", title_line);
    con_goto(10, 6);
    con_printf("%s", distribution_line);
    con_goto(10, 7);
    con_printf("%s", licence_line);
    con_goto(16, 10);
    // The caller's text is itself the format string, so it must take exactly one string argument.
    con_printf(archive_format, display_request.archive_name);
}
