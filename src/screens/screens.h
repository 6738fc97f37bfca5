// The fixed 80x25 screens. Each reads display_request.
#pragma once

#include <stdint.h>

void show_file_progress();
void show_archive_start();
void show_archive_end();

// Clears the screen and draws the frame, the banner and the archive line
// (archive_format applied to the archive name) in the current attribute.
void draw_frame_and_banner(const char *archive_format);

// done / total in rounded thousandths, 32-bit unsigned arithmetic only.
uint32_t progress_per_mille(uint32_t done, uint32_t total);

// Cells the bar buffer can paint: 79 and a NUL.
int clamp_bar_length(int length);
