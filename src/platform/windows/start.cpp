// Process start-up on Windows: the arguments from UTF-16 to code page 437,
// the break handler, the program, and its status through pc_exit. The C
// runtime splits the command line (wmain); no Windows call of its own.
#include <wchar.h>

#include "invocation/invocation.h"
#include "platform/hosted/cp437.h"
#include "platform/platform.h"
#include "platform/windows/windows.h"

#ifdef __MINGW32__
// MinGW's runtime would otherwise be free to expand * and ? in arguments;
// names are names, as they are on DOS.
int _dowildcard = 0;
#endif

// A command line holds at most 32767 UTF-16 units, and every argument takes
// at least one of them and a separator: room for all of them and the NULL.
static const int max_arguments = 32768 / 2 + 1;
// The byte strings main gets; they live in the runtime's UTF-16 strings.
static char *byte_vector[max_arguments + 1];

// In place: every UTF-16 unit or surrogate pair becomes one byte (see
// cp437_argument_byte), written over the string's own storage, which the
// bytes never overtake. A lone surrogate becomes '?'.
static char *to_code_page_437(wchar_t *text)
{
    char *out = (char *)text;
    const wchar_t *in = text;
    while (*in) {
        uint32_t unit = (uint16_t)*in++;
        uint32_t code_point = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && (uint16_t)*in >= 0xDC00 && (uint16_t)*in <= 0xDFFF)
            code_point = 0x10000 + ((unit - 0xD800) << 10) + ((uint16_t)*in++ - 0xDC00);
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            code_point = '?';
        *out++ = (char)cp437_argument_byte(code_point);
    }
    *out = 0;
    return (char *)text;
}

extern "C" int wmain(int count, wchar_t **vector)
{
    // Never more than fits; a count this large is a usage failure either way.
    if (count > max_arguments)
        count = max_arguments;
    for (int i = 0; i < count; i++)
        byte_vector[i] = to_code_page_437(vector[i]);
    byte_vector[count] = nullptr;
    break_handler_install();
    pc_exit(qobview_main(count, byte_vector));
}
