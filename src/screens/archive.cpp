/*
 * Draws the full screens shown before and after an archive is processed. Both set the colours
 * first, since the shared frame is drawn in the current attribute. The opening screen waits for a
 * key, the closing one for two seconds.
 */
#include "console/console.h"
#include "invocation/invocation.h"
#include "screens/screens.h"

static const char *const description[] = {
    "This is a demonstration program showing a new feature of QOB",
    "that allows a programmer to build a graphical-like interface",
    "around the QOB, TALVO, or MUNDEK programs. Installation programs",
    "using QOB will look more professional.",
};

static void draw_description()
{
    // Rows 13 on, never below the frame's last inner row.
    int row = 13;
    // Four lines take rows 13 to 16; an eighth would land on row 20, where the key prompt goes.
    for (const char *line : description) {
        if (row > 23)
            break;
        con_goto(10, row);
        con_printf("%s", line);
        row++;
    }
}

void show_archive_start()
{
    con_set_background(1);
    con_set_foreground(7);
    draw_frame_and_banner("Processing archive: %s");
    draw_description();
    con_goto(16, 20);
    con_printf("Press any key to continue: ");
    con_wait_key();
    con_goto(1, 24);
}

void show_archive_end()
{
    con_set_background(1);
    con_set_foreground(7);
    draw_frame_and_banner("Finished processing archive: %s");
    con_goto(1, 24);
    con_delay_seconds(2);
}
