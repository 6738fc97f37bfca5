// Process start-up on POSIX: the arguments from UTF-8 to code page 437,
// the screen, the program, and its status through pc_exit.
#include "invocation/invocation.h"
#include "platform/hosted/cp437.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

// The length of the well-formed UTF-8 character at text, with its code
// point; 0 when the bytes there are not one (overlong forms, surrogates and
// values above U+10FFFF included).
static int decode_utf8(const unsigned char *text, uint32_t *code_point)
{
    unsigned char lead = text[0];
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    int length;
    uint32_t value;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i < length; i++) {
        // The terminating NUL fails this test, so the scan stops at it.
        if (text[i] < low || text[i] > high)
            return 0;
        value = value << 6 | (text[i] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    *code_point = value;
    return length;
}

// In place, one byte per character (see cp437_argument_byte); a byte that
// is not UTF-8 stays as it is.
static void to_code_page_437(char *text)
{
    unsigned char *in = (unsigned char *)text;
    unsigned char *out = in;
    while (*in) {
        uint32_t code_point;
        int length = decode_utf8(in, &code_point);
        if (length == 0) {
            *out++ = *in++;
            continue;
        }
        in += length;
        *out++ = cp437_argument_byte(code_point);
    }
    *out = 0;
}

int main(int count, char **vector)
{
    for (int i = 1; i < count; i++)
        to_code_page_437(vector[i]);
    screen_open();
    pc_exit(qobview_main(count, vector));
}
