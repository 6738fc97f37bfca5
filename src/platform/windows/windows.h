// What the Windows platform files share among themselves.
#pragma once

#include "platform/hosted/screen.h"
