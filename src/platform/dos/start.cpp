// Start-up of QOBVIEW.COM: DOS jumps to offset 100h with CS = DS = ES = SS
// = the PSP's segment. Uses PSP 02h (end of our memory), 2Ch (environment)
// and 80h/81h (command tail), INT 21h 09h (print string, only on a processor
// below the 386 or when memory is short), 4Ah (through dos_resize_memory)
// and 4Ch (directly, and through pc_exit).
#include "invocation/invocation.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

// From the linker script: the address is the paragraph count.
extern char dos_paragraphs[];

[[noreturn]] void dos_start() asm("dos_start");

// Everything else is 386 code, so the processor is checked first, in code
// the assembler holds to the 8086's instructions (a conditional jump out of
// reach becomes the opposite short one over a near jmp). FLAGS bits 12-15 read back as 1 on
// the 8086, 8088 and 80186 whatever popf loaded; a 286 in real mode
// clears them all; a 386 keeps IOPL and NT (12-14) as loaded.
// DOS_PRETEND_OLD_PROCESSOR takes the 286 answer on any processor, for the
// test of the refusal.
#ifdef DOS_PRETEND_OLD_PROCESSOR
#define DOS_FLAGS_READ_BACK "    xorw %ax, %ax\n"
#else
#define DOS_FLAGS_READ_BACK ""
#endif
asm(".section .text.entry, \"ax\", @progbits\n"
    ".code16\n"
    ".arch i8086\n"
    ".globl dos_entry\n"
    "dos_entry:\n"
    "    pushf\n"
    "    popw %bx\n"
    "    movw %bx, %ax\n"
    "    andw $0x0fff, %ax\n"
    "    pushw %ax\n"
    "    popf\n"
    "    pushf\n"
    "    popw %ax\n"
    "    andw $0xf000, %ax\n"
    "    cmpw $0xf000, %ax\n"
    "    je .Lold_processor\n"
    "    movw %bx, %ax\n"
    "    orw $0xf000, %ax\n"
    "    pushw %ax\n"
    "    popf\n"
    "    pushf\n"
    "    popw %ax\n" DOS_FLAGS_READ_BACK
    // The caller's IOPL and NT back before anything else runs.
    "    pushw %bx\n"
    "    popf\n"
    "    testw $0xf000, %ax\n"
    "    jnz dos_entry_386\n"
    ".Lold_processor:\n"
    "    movw $.Lold_processor_text, %dx\n"
    "    movb $0x09, %ah\n"
    "    int $0x21\n"
    "    movw $0x4c01, %ax\n"
    "    int $0x21\n"
    ".arch default\n"
    ".code16gcc\n"
    // gcc addresses the stack through ESP, so its upper half must be 0; DOS
    // leaves the previous program's bytes in .bss. The block DOS gave us
    // must hold the stack before anything is pushed on it.
    ".globl dos_entry_386\n"
    "dos_entry_386:\n"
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
    ".Lold_processor_text: .ascii \"QOBVIEW needs a 386 or later processor.\\r\\n$\"\n"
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
