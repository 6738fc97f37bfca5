/*
 * Shows how far one file has got, as a 50-cell bar and a percentage, from the counts in
 * display_request. A call with done at 0 draws the whole screen; later calls write only the bar
 * and the number over it. Filled cells are not erased between those calls, so a lower ratio would
 * not shorten the bar.
 */
#include "console/console.h"
#include "invocation/invocation.h"
#include "screens/screens.h"

// The filled part of the bar, built here before it is written.
static char bar_buffer[80];
static const char bar_fill_char = '\xB2';

#define LINE10 "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
#define CELL10 "\xFE\xFE\xFE\xFE\xFE\xFE\xFE\xFE\xFE\xFE"
static const char box_top[] = "\xDA" LINE10 LINE10 LINE10 LINE10 LINE10 "\xBF";
static const char box_middle[] = "\xB3" CELL10 CELL10 CELL10 CELL10 CELL10 "\xB3";
static const char box_bottom[] = "\xC0" LINE10 LINE10 LINE10 LINE10 LINE10 "\xD9";

static_assert(sizeof box_middle - 1 == 52, "50 cells between two sides");

// The result becomes a con_printf format with the file name as its one argument, so each string
// needs exactly one %s.
static const char *file_line_format(uint8_t command)
{
    switch (command) {
    case 'A':
    case 'F':
    case 'M':
    case 'U':
        return "Adding file       : %s";
    case 'E':
    case 'X':
        return "Extracting file   : %s";
    case 'T':
        return "Testing file      : %s";
    default:
        return "Processing file   : %s";
    }
}

// The upper bound comes from bar_buffer, not from the 50-cell box; a negative length gives an
// empty bar.
int clamp_bar_length(int length)
{
    if (length < 0)
        return 0;
    if (length > (int)sizeof bar_buffer - 1)
        return (int)sizeof bar_buffer - 1;
    return length;
}

static void paint_bar_and_percentage()
{
    // Only the low 16 bits of the ratio count, read as a signed number.
    int16_t ratio = (int16_t)progress_per_mille((uint32_t)display_request.done,
                                                (uint32_t)display_request.total);
    // 1000 thousandths fill all 50 cells; 437 gives 21 cells here and 43 percent below, both
    // rounded down.
    int length = clamp_bar_length(ratio / 20);
    con_goto(16, 15);
    for (int i = 0; i < length; i++)
        bar_buffer[i] = bar_fill_char;
    bar_buffer[length] = 0;
    con_printf("%s", bar_buffer);
    con_goto(16, 18);
    con_printf("%3d percent complete", ratio / 10);
}

static void draw_progress_screen()
{
    draw_frame_and_banner("Processing archive: %s");
    con_goto(16, 12);
    con_printf(file_line_format(display_request.command), display_request.file_name);
    con_goto(15, 14);
    con_printf("%s", box_top);
    con_goto(15, 15);
    con_printf("%s", box_middle);
    con_goto(15, 16);
    con_printf("%s", box_bottom);
    con_goto(16, 18);
    con_printf("0 percent complete");
}

void show_file_progress()
{
    con_set_background(1);
    con_set_foreground(7);
    // Later calls for a file trust the screen the first call drew.
    if (display_request.done != 0)
        paint_bar_and_percentage();
    else
        draw_progress_screen();
    con_goto(16, 15);
    // An empty file has done and total both 0, so its first call draws the screen and also parks
    // the cursor.
    if (display_request.done == display_request.total)
        con_goto(1, 24);
}
