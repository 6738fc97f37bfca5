// pc_vsnprintf for every build: %s %d %u %c %x and %%, a field width, the
// - flag and a precision for %s. Plain C++ with no machine access: the DOS
// build has no C library, and on POSIX the C library's printf would bring
// its locale and stdio code into a binary that is started once per event.
#include "platform/platform.h"

// Where the formatted bytes go: kept up to size - 1, counted in full.
struct format_sink {
    char *buffer;
    unsigned size;
    unsigned length;
};

static void put(format_sink &sink, char c)
{
    if (sink.length + 1 < sink.size)
        sink.buffer[sink.length] = c;
    sink.length++;
}

static void put_padding(format_sink &sink, unsigned count)
{
    while (count-- > 0)
        put(sink, ' ');
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Writes value's digits backwards ending at end; returns the first one.
static char *convert(uint32_t value, uint32_t base, char *end)
{
    do {
        *--end = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    return end;
}

int pc_vsnprintf(char *buffer, unsigned size, const char *format, va_list args)
{
    format_sink sink = {buffer, size, 0};
    while (*format != 0) {
        char c = *format++;
        if (c != '%') {
            put(sink, c);
            continue;
        }
        const char *conversion = format;
        bool left = false;
        while (*format == '-') {
            left = true;
            format++;
        }
        unsigned width = 0;
        while (is_digit(*format))
            width = width * 10 + (unsigned)(*format++ - '0');
        int precision = -1;
        if (*format == '.') {
            format++;
            precision = 0;
            while (is_digit(*format))
                precision = precision * 10 + (*format++ - '0');
        }

        char digits[12]; // a sign and ten digits of a 32-bit number
        const char *text = digits;
        const char *end = digits + sizeof digits;
        switch (*format++) {
        case 's':
            text = va_arg(args, const char *);
            if (text == nullptr)
                text = "(null)";
            end = text;
            while (*end != 0 && (precision < 0 || end - text < precision))
                end++;
            break;
        case 'c':
            digits[0] = (char)va_arg(args, int);
            text = digits;
            end = digits + 1;
            break;
        case 'd': {
            int32_t value = va_arg(args, int);
            uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
            char *first = convert(magnitude, 10, digits + sizeof digits);
            if (value < 0)
                *--first = '-';
            text = first;
            break;
        }
        case 'u':
            text = convert(va_arg(args, unsigned), 10, digits + sizeof digits);
            break;
        case 'x':
            text = convert(va_arg(args, unsigned), 16, digits + sizeof digits);
            break;
        case '%':
            put(sink, '%');
            continue;
        default:
            // Not a conversion this formatter knows: it stays as text.
            put(sink, '%');
            format = conversion;
            continue;
        }

        unsigned length = (unsigned)(end - text);
        unsigned padding = width > length ? width - length : 0;
        if (!left)
            put_padding(sink, padding);
        while (text != end)
            put(sink, *text++);
        if (left)
            put_padding(sink, padding);
    }
    if (size > 0)
        buffer[sink.length < size ? sink.length : size - 1] = 0;
    return (int)sink.length;
}
