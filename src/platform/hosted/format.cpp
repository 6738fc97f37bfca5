// Hosted builds format with the C library.
#include <stdio.h>

#include "platform/platform.h"

int pc_vsnprintf(char *buffer, unsigned size, const char *format, va_list args)
{
    return vsnprintf(buffer, size, format, args);
}
