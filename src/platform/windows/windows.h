// What the Windows platform files share among themselves.
#pragma once

#include "platform/hosted/screen.h"

// From here on Ctrl-C and Ctrl-Break end the process with
// STATUS_CONTROL_C_EXIT. Called once at start-up.
void break_handler_install();
