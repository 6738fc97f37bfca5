// DUMP.COM, the DOS tests' probe: "DUMP NAME" writes the text screen to the
// file NAME without touching it: video memory B800:0000 (4000 bytes), the
// cursor's column and row (0-based, INT 10h 03h on page 0), the BIOS rows
// byte 0040:0084 and the timer tick count 0040:006C (4 bytes, low first).
// INT 21h 3Ch create, 40h write, 3Eh close, 4Ch terminate.
#include <stdint.h>

extern uint8_t dos_psp[256];
[[noreturn]] void dump_main() asm("dump_main");

asm(".section .text.entry, \"ax\", @progbits\n"
    ".globl dos_entry\n"
    "dos_entry:\n"
    "    cld\n"
    "    movl $dos_stack_top, %esp\n"
    "    jmp dump_main\n"
    ".previous");

static const unsigned video_bytes = 4000;
static uint8_t record[video_bytes + 2 + 1 + 4];
static char name[128];

static uint8_t far_byte(uint16_t segment, uint16_t offset)
{
    uint8_t value;
    asm volatile("movw %[segment], %%fs\n\t"
                 "movb %%fs:(%[offset]), %[value]"
                 : [value] "=q"(value)
                 : [segment] "r"(segment), [offset] "r"((uint32_t)offset)
                 : "memory");
    return value;
}

static uint32_t bios_ticks()
{
    uint32_t ticks;
    asm volatile("movw %[bda], %%fs\n\t"
                 "movl %%fs:0x6c, %[ticks]"
                 : [ticks] "=r"(ticks)
                 : [bda] "r"((uint16_t)0x40)
                 : "memory");
    return ticks;
}

static uint16_t read_cursor()
{
    uint16_t ax = 0x0300, cx, dx;
    asm volatile("int $0x10" : "+a"(ax), "=c"(cx), "=d"(dx) : "b"((uint16_t)0) : "cc");
    return dx;
}

// Returns the handle, or -1 when the file cannot be created.
static int create_file(const char *path)
{
    uint16_t ax = 0x3C00;
    uint8_t failed;
    asm volatile("int $0x21\n\t"
                 "setc %[failed]"
                 : "+a"(ax), [failed] "=q"(failed)
                 : "c"((uint16_t)0), "d"(path)
                 : "cc", "memory");
    return failed ? -1 : ax;
}

static void write_file(uint16_t handle, const void *bytes, uint16_t count)
{
    uint16_t ax = 0x4000;
    asm volatile("int $0x21" : "+a"(ax) : "b"(handle), "c"(count), "d"(bytes) : "cc", "memory");
}

static void close_file(uint16_t handle)
{
    uint16_t ax = 0x3E00;
    asm volatile("int $0x21" : "+a"(ax) : "b"(handle) : "cc", "memory");
}

[[noreturn]] static void terminate(uint8_t status)
{
    asm volatile("int $0x21" : : "a"((uint16_t)(0x4C00 | status)) : "memory");
    __builtin_unreachable();
}

void dump_main()
{
    // The tail is " NAME\r"; the name is its first word.
    unsigned at = 0x81, length = 0;
    while (dos_psp[at] == ' ' || dos_psp[at] == '\t')
        at++;
    while (at < 0x100 && dos_psp[at] > ' ' && length + 1 < sizeof name)
        name[length++] = (char)dos_psp[at++];
    name[length] = 0;
    if (length == 0)
        terminate(2);

    uint32_t ticks = bios_ticks();
    for (unsigned i = 0; i < video_bytes; i++)
        record[i] = far_byte(0xB800, (uint16_t)i);
    uint16_t cursor = read_cursor();
    record[video_bytes] = (uint8_t)cursor;
    record[video_bytes + 1] = (uint8_t)(cursor >> 8);
    record[video_bytes + 2] = far_byte(0x40, 0x84);
    for (unsigned i = 0; i < 4; i++)
        record[video_bytes + 3 + i] = (uint8_t)(ticks >> (8 * i));

    int handle = create_file(name);
    if (handle < 0)
        terminate(1);
    write_file((uint16_t)handle, record, sizeof record);
    close_file((uint16_t)handle);
    terminate(0);
}
