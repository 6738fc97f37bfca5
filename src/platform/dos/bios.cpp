// The video BIOS and the BIOS data area.
//
// INT 10h, display page 0:
//   02h set cursor position, 03h read cursor position,
//   06h scroll window up (0 lines blanks it), 09h write character and
//   attribute at the cursor, 0Fh read video state (columns in AH).
// BIOS data area, segment 0040h, read through FS:
//   84h text rows minus one (byte), 6Ch timer ticks since midnight (dword).
#include "platform/dos/dos.h"
#include "platform/platform.h"

// Some BIOSes return garbage in AX from every INT 10h function, so each
// call takes AX as an output; old ones also destroy BP while scrolling.

void pc_set_cursor(uint8_t row, uint8_t column)
{
    uint16_t ax = 0x0200;
    asm volatile("int $0x10"
                 : "+a"(ax)
                 : "b"((uint16_t)0), "d"((uint16_t)(row << 8 | column))
                 : "cc");
}

uint16_t pc_read_cursor()
{
    uint16_t ax = 0x0300, cx, dx;
    asm volatile("int $0x10" : "+a"(ax), "=c"(cx), "=d"(dx) : "b"((uint16_t)0) : "cc");
    return dx;
}

void pc_scroll_up(uint8_t lines, uint8_t fill, uint8_t top, uint8_t left, uint8_t bottom,
                  uint8_t right)
{
    uint16_t ax = (uint16_t)(0x0600 | lines);
    asm volatile("pushl %%ebp\n\t"
                 "int $0x10\n\t"
                 "popl %%ebp"
                 : "+a"(ax)
                 : "b"((uint16_t)(fill << 8)), "c"((uint16_t)(top << 8 | left)),
                   "d"((uint16_t)(bottom << 8 | right))
                 : "cc");
}

void pc_write_char(uint8_t ch, uint8_t attribute)
{
    uint16_t ax = (uint16_t)(0x0900 | ch);
    asm volatile("int $0x10" : "+a"(ax) : "b"((uint16_t)attribute), "c"((uint16_t)1) : "cc");
}

uint8_t pc_video_columns()
{
    uint16_t ax = 0x0F00, bx;
    asm volatile("int $0x10" : "+a"(ax), "=b"(bx) : : "cc");
    return (uint8_t)(ax >> 8);
}

uint8_t pc_rows_minus_one()
{
    return dos_far_byte(0x40, 0x84);
}

uint32_t pc_ticks()
{
    // One 32-bit load, so the timer interrupt cannot split the count.
    uint32_t ticks;
    asm volatile("movw %[bda], %%fs\n\t"
                 "movl %%fs:0x6c, %[ticks]"
                 : [ticks] "=r"(ticks)
                 : [bda] "r"((uint16_t)0x40)
                 : "memory");
    return ticks;
}

void pc_idle()
{
    // Sleeps until the next interrupt; the timer's comes 18.2 times a second.
    asm volatile("sti\n\thlt" : : : "memory");
}
