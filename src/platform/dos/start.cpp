// Start-up of QOBVIEW.COM: DOS jumps to offset 100h with CS = DS = ES = SS
// = the PSP's segment. Uses PSP 02h (end of our memory), 2Ch (environment)
// and 80h/81h (command tail), INT 21h 09h (print string, only when memory
// is short), 4Ah (through dos_resize_memory) and 4Ch (through pc_exit).
#include "invocation/invocation.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

// From the linker script: the address is the paragraph count.
extern char dos_paragraphs[];

[[noreturn]] void dos_start() asm("dos_start");

// gcc addresses the stack through ESP, so its upper half must be 0; DOS
// leaves the previous program's bytes in .bss. The block DOS gave us must
// hold the stack before anything is pushed on it.
asm(".section .text.entry, \"ax\", @progbits\n"
    ".globl dos_entry\n"
    "dos_entry:\n"
    "    cld\n"
    "    movw %cs, %ax\n"
    "    movw 2, %dx\n"
    "    subw %ax, %dx\n"
    "    cmpw $dos_paragraphs, %dx\n"
    "    jb .Lno_memory\n"
    "    movl $dos_stack_top, %esp\n"
    "    movw $dos_bss_start, %di\n"
    "    movw $dos_bss_end, %cx\n"
    "    subw %di, %cx\n"
    "    xorb %al, %al\n"
    "    rep stosb\n"
    "    jmp dos_start\n"
    ".Lno_memory:\n"
    "    movw $.Lno_memory_text, %dx\n"
    "    movb $0x09, %ah\n"
    "    int $0x21\n"
    "    movw $0x4c01, %ax\n"
    "    int $0x21\n"
    ".Lno_memory_text: .ascii \"Not enough memory\\r\\n$\"\n"
    ".previous");

// The command tail, copied before anything can use PSP 80h as the disk
// transfer area, then split in place.
static char command_tail[128];
static char program_path[128];
// The program and at most 63 arguments (126 characters), then a null.
static char *argument_vector[66];

void dos_start()
{
    dos_resize_memory((uint16_t)(uintptr_t)dos_paragraphs);

    unsigned length = dos_psp[0x80];
    if (length > 126)
        length = 126;
    for (unsigned i = 0; i < length && dos_psp[0x81 + i] != '\r'; i++)
        command_tail[i] = (char)dos_psp[0x81 + i];

    dos_program_path(program_path, sizeof program_path);
    argument_vector[0] = program_path;
    int count =
        1 + dos_split_arguments(command_tail, argument_vector + 1,
                                (int)(sizeof argument_vector / sizeof *argument_vector) - 2);
    argument_vector[count] = nullptr;
    pc_exit(qobview_main(count, argument_vector));
}
