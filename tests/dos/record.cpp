// RECORD.COM, a stand-in for QOBVIEW.COM in the DOS tests: appends the
// arguments it was given, as the program's own splitter cuts the command
// tail, to RECORD.TXT: one line per run, each argument in brackets.
// INT 21h 3Ch create, 3Dh open, 42h move the file pointer, 40h write,
// 3Eh close, 4Ch terminate.
#include <stdint.h>

#include "platform/dos/dos.h"

[[noreturn]] void record_main() asm("record_main");

asm(".section .text.entry, \"ax\", @progbits\n"
    ".globl dos_entry\n"
    "dos_entry:\n"
    "    cld\n"
    "    movl $dos_stack_top, %esp\n"
    "    jmp record_main\n"
    ".previous");

static char tail[128];
static char *arguments[64];
// A one-character argument takes three bytes here and one or two in the
// tail: three per character of the tail, and CR LF.
static char line[3 * 126 + 2];
static const char file_name[] = "RECORD.TXT";

// AX after the call, or -1 when DOS reports an error (carry set).
static int dos_call(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx)
{
    // The carry comes out as a flag output: setc would need a fifth byte
    // register.
    bool failed;
    asm volatile("int $0x21"
                 : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "=@ccc"(failed)
                 :
                 : "memory");
    return failed ? -1 : ax;
}

[[noreturn]] static void terminate(uint8_t status)
{
    asm volatile("int $0x21" : : "a"((uint16_t)(0x4C00 | status)) : "memory");
    __builtin_unreachable();
}

void record_main()
{
    unsigned length = 0;
    while (length < 126 && dos_psp[0x81 + length] != '\r') {
        tail[length] = (char)dos_psp[0x81 + length];
        length++;
    }
    tail[length] = 0;
    int count = dos_split_arguments(tail, arguments, 64);

    unsigned at = 0;
    for (int i = 0; i < count; i++) {
        if (i != 0)
            line[at++] = ' ';
        line[at++] = '[';
        for (const char *c = arguments[i]; *c != 0; c++)
            line[at++] = *c;
        line[at++] = ']';
    }
    line[at++] = '\r';
    line[at++] = '\n';

    int handle = dos_call(0x3D01, 0, 0, (uint16_t)(uintptr_t)file_name);
    if (handle < 0)
        handle = dos_call(0x3C00, 0, 0, (uint16_t)(uintptr_t)file_name);
    if (handle < 0)
        terminate(1);
    dos_call(0x4202, (uint16_t)handle, 0, 0);
    dos_call(0x4000, (uint16_t)handle, (uint16_t)at, (uint16_t)(uintptr_t)line);
    dos_call(0x3E00, (uint16_t)handle, 0, 0);
    terminate(0);
}
