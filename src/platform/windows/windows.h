// What the Windows platform files share among themselves.
#pragma once

// Sends what the run has changed on the screen: the changed rows in one
// write and the cursor, each only when needed. Called before anything that
// waits or lets another process at the console, and at the end.
void screen_flush();

// Something else wrote to the console: its cells and cursor are unknown.
void screen_forget();

// From here on Ctrl-C and Ctrl-Break end the process with
// STATUS_CONTROL_C_EXIT. Called once at start-up.
void break_handler_install();
