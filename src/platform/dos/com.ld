/* A DOS .COM program: one 64 KiB segment shared by code, data and stack,
   loaded right after the 256-byte program segment prefix (PSP). The file
   holds the image from 0x100 on; .bss and the stack follow it in memory
   only. */
OUTPUT_FORMAT(binary)
ENTRY(dos_entry)

STACK_SIZE = 4096;

SECTIONS
{
    /* CS = DS = ES = SS = the PSP's segment, so the PSP sits at offset 0. */
    dos_psp = 0;

    . = 0x100;
    .text : {
        KEEP(*(.text.entry))
        *(.text.startup .text.startup.*)
        *(.text.unlikely .text.unlikely.*)
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Nothing runs constructors here; the program must not need any. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    dos_image_end = .;

    .bss (NOLOAD) : {
        dos_bss_start = .;
        *(.bss .bss.* COMMON)
        dos_bss_end = .;
    }
    . = ALIGN(16);
    . += STACK_SIZE;
    dos_stack_top = .;
    /* The memory block the program keeps: PSP, image, .bss and stack. */
    dos_paragraphs = dos_stack_top / 16;

    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.dtors*) *(.fini_array*) }
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run in the DOS build")
ASSERT(dos_stack_top <= 0xFFF0, "program, data and stack exceed one segment")
