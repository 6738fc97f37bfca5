// DOS services, INT 21h:
//   08h character input without echo (Ctrl-C ends the program),
//   0Bh standard-input status (a pending Ctrl-C ends the program),
//   40h write to a handle (standard output is handle 1),
//   4Ah resize memory block, 4B00h load and execute a program,
//   4Ch terminate with a return code.
// The environment block's segment is at PSP offset 2Ch; it is read
// through FS.
#include "platform/dos/dos.h"
#include "platform/platform.h"

uint8_t dos_far_byte(uint16_t segment, uint16_t offset)
{
    uint8_t value;
    asm volatile("movw %[segment], %%fs\n\t"
                 "movb %%fs:(%[offset]), %[value]"
                 : [value] "=q"(value)
                 : [segment] "r"(segment), [offset] "r"((uint32_t)offset)
                 : "memory");
    return value;
}

uint16_t dos_segment()
{
    uint16_t segment;
    asm("movw %%ds, %[segment]" : [segment] "=r"(segment));
    return segment;
}

int pc_read_key()
{
    uint16_t ax = 0x0800;
    asm volatile("int $0x21" : "+a"(ax) : : "cc");
    return ax & 0xFF;
}

void pc_break_check()
{
    uint16_t ax = 0x0B00;
    asm volatile("int $0x21" : "+a"(ax) : : "cc");
}

static void write_handle(uint16_t handle, const char *bytes, uint16_t count)
{
    uint16_t ax = 0x4000;
    asm volatile("int $0x21" : "+a"(ax) : "b"(handle), "c"(count), "d"(bytes) : "cc", "memory");
}

void pc_write_stdout(const char *bytes, unsigned count)
{
    // Handle 1 writes bytes as they are; a text stream ends lines in CR LF.
    // A write of 0 bytes would truncate a file at its position: none is made.
    const char *end = bytes + count;
    while (bytes != end) {
        const char *line_end = bytes;
        while (line_end != end && *line_end != '\n')
            line_end++;
        if (line_end != bytes)
            write_handle(1, bytes, (uint16_t)(line_end - bytes));
        if (line_end == end)
            break;
        write_handle(1, "\r\n", 2);
        bytes = line_end + 1;
    }
}

void pc_exit(int status)
{
    asm volatile("int $0x21" : : "a"((uint16_t)(0x4C00 | (status & 0xFF))) : "memory");
    __builtin_unreachable();
}

// The environment is a run of "NAME=value" strings ended by an empty one;
// it never exceeds 32 KiB. DOS 3 and later follow it with a word count and
// the program's path.
static const uint16_t environment_limit = 0x8000;

static uint16_t environment_segment()
{
    return (uint16_t)(dos_psp[0x2C] | dos_psp[0x2D] << 8);
}

// The offset after the NUL of the string at offset.
static uint16_t next_string(uint16_t segment, uint16_t offset)
{
    while (offset < environment_limit && dos_far_byte(segment, offset) != 0)
        offset++;
    return (uint16_t)(offset + 1);
}

static void copy_string(uint16_t segment, uint16_t offset, char *text, unsigned size)
{
    unsigned length = 0;
    while (offset < environment_limit && length + 1 < size) {
        char c = (char)dos_far_byte(segment, offset++);
        if (c == 0)
            break;
        text[length++] = c;
    }
    text[length] = 0;
}

bool dos_getenv(const char *name, char *value, unsigned size)
{
    uint16_t segment = environment_segment();
    if (segment == 0)
        return false;
    for (uint16_t offset = 0; offset < environment_limit && dos_far_byte(segment, offset) != 0;
         offset = next_string(segment, offset)) {
        uint16_t at = offset;
        const char *wanted = name;
        while (*wanted != 0 && dos_far_byte(segment, at) == (uint8_t)*wanted) {
            at++;
            wanted++;
        }
        if (*wanted == 0 && dos_far_byte(segment, at) == '=') {
            copy_string(segment, (uint16_t)(at + 1), value, size);
            return true;
        }
    }
    return false;
}

void dos_program_path(char *path, unsigned size)
{
    path[0] = 0;
    uint16_t segment = environment_segment();
    if (segment == 0)
        return;
    uint16_t offset = 0;
    while (offset < environment_limit && dos_far_byte(segment, offset) != 0)
        offset = next_string(segment, offset);
    offset++; // the closing empty string
    uint16_t strings = (uint16_t)(dos_far_byte(segment, offset) |
                                  dos_far_byte(segment, (uint16_t)(offset + 1)) << 8);
    if (strings != 0)
        copy_string(segment, (uint16_t)(offset + 2), path, size);
}

static void copy_text(char *to, const char *from, unsigned size)
{
    unsigned length = 0;
    while (from[length] != 0 && length + 1 < size) {
        to[length] = from[length];
        length++;
    }
    to[length] = 0;
}

// EXEC's parameter block (function 4B00h).
struct exec_block {
    uint16_t environment; // 0: the child gets a copy of ours
    uint16_t tail_offset, tail_segment;
    uint16_t fcb1_offset, fcb1_segment;
    uint16_t fcb2_offset, fcb2_segment;
} __attribute__((packed));

// EXEC returns with every register but CS:IP destroyed; SS:ESP comes back
// from here, addressed through CS.
static uint32_t exec_saved_esp;

static void exec_program(const char *path, const exec_block *block)
{
    uint16_t ax = 0x4B00, bx = (uint16_t)(uintptr_t)block, dx = (uint16_t)(uintptr_t)path;
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movl %%esp, %%cs:%[saved]\n\t"
                 "int $0x21\n\t"
                 "movw %%cs, %%ax\n\t"
                 "movw %%ax, %%ss\n\t"
                 "movl %%cs:%[saved], %%esp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp\n\t"
                 "cld"
                 : "+a"(ax), "+b"(bx), "+d"(dx), [saved] "=m"(exec_saved_esp)
                 :
                 : "ecx", "esi", "edi", "cc", "memory");
}

// The interpreter's path, its command tail (length, text, CR) and a blank
// FCB for both FCB slots: EXEC reads them all from our segment.
static char interpreter[128];
static char exec_tail[128];
static const char blank_fcb[16] = {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

void pc_run_command(const char *command_line)
{
    if (!dos_getenv("COMSPEC", interpreter, sizeof interpreter) || interpreter[0] == 0)
        copy_text(interpreter, "COMMAND.COM", sizeof interpreter);

    // DOS tails hold at most 126 characters before the CR.
    static const char switch_c[] = " /C ";
    unsigned length = 0;
    for (const char *from = switch_c; *from != 0; from++)
        exec_tail[1 + length++] = *from;
    while (*command_line != 0 && length < 126)
        exec_tail[1 + length++] = *command_line++;
    exec_tail[0] = (char)length;
    exec_tail[1 + length] = '\r';

    uint16_t segment = dos_segment();
    exec_block block = {
        0,       (uint16_t)(uintptr_t)exec_tail, segment, (uint16_t)(uintptr_t)blank_fcb,
        segment, (uint16_t)(uintptr_t)blank_fcb, segment};
    exec_program(interpreter, &block);
}

void dos_resize_memory(uint16_t paragraphs)
{
    // ES holds our PSP's segment, the block DOS gave the program.
    uint16_t ax = 0x4A00;
    asm volatile("int $0x21" : "+a"(ax) : "b"(paragraphs) : "cc", "memory");
}
