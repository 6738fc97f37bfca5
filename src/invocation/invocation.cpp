/*
 * Turns six command-line arguments into one request and picks the screen by the first byte of the
 * sixth. The request is filled before the screen call, which passes no arguments. Any other
 * argument count ends the process with status 1 through fail_usage.
 */
#include "invocation/invocation.h"

#include "platform/platform.h"
#include "screens/screens.h"

DisplayRequest display_request;

static const char test_command[] = "qob t qob*.EXE -hep -*";

static bool same_text(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

void fail_usage(const char *format, ...)
{
    char text[128];
    va_list args;
    va_start(args, format);
    int length = pc_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        length = 0;
    // The formatter returns the length it wanted: 200 becomes 127, the bytes kept before the
    // terminator.
    if (length > (int)sizeof text - 1)
        length = sizeof text - 1;
    pc_write_stdout("\n", 1);
    pc_write_stdout(text, length);
    pc_write_stdout("\n", 1);
    pc_exit(1);
}

int32_t parse_number(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        text++;
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (uint32_t)(*text++ - '0');
    // Negating as unsigned avoids signed overflow, so -2147483648 parses exactly.
    if (negative)
        value = 0u - value;
    return (int32_t)value;
}

int qobview_main(int count, char **vector)
{
    if (count == 2 && same_text(vector[1], "test"))
        pc_run_command(test_command);
    if (count != 7)
        fail_usage("Usage: qobview arg1 arg2 arg3 arg4 arg5 arg6");

    display_request.archive_name = vector[1];
    display_request.file_name = vector[2];
    display_request.total = parse_number(vector[3]);
    display_request.done = parse_number(vector[4]);
    display_request.reserved = parse_number(vector[5]);
    // An empty sixth argument gives 0 here and so selects the file progress screen.
    display_request.command = (uint8_t)vector[6][0];

    if (display_request.command == '+')
        show_archive_start();
    else if (display_request.command == '-')
        show_archive_end();
    else
        show_file_progress();
    return 0;
}
