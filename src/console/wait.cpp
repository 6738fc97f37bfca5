/*
 * Waits for a key or for timer ticks.
 */
#include "console/console.h"
#include "platform/platform.h"

void con_wait_key()
{
    pc_read_key();
}

void con_delay_seconds(uint16_t seconds)
{
    // 18.2 ticks a second, rounded down: 5 gives 91.
    uint32_t ticks = (uint32_t)seconds * 182 / 10;
    while (ticks != 0) {
        ticks--;
        uint32_t first = pc_ticks();
        while (pc_ticks() == first)
            pc_idle();
    }
}
