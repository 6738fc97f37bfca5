// Command-tail splitting as DOS C start-up code does it. Plain C++ with no
// machine access, so the host tests run it too.
#include "platform/dos/dos.h"

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int dos_split_arguments(char *text, char **vector, int capacity)
{
    // The arguments are written back over the text: dropping quotes only
    // ever shortens it, so the write position never passes the read one.
    const char *in = text;
    char *out = text;
    int count = 0;
    while (count < capacity) {
        while (is_blank(*in))
            in++;
        if (*in == 0)
            break;
        vector[count++] = out;
        bool quoted = false;
        while (*in != 0 && (quoted || !is_blank(*in))) {
            if (*in == '"')
                quoted = !quoted;
            else
                *out++ = *in;
            in++;
        }
        if (*in != 0)
            in++;
        *out++ = 0;
    }
    return count;
}
