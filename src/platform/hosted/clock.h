// The PC timer's tick count for hosts that tell the time of day: the BIOS
// counts 1193180/65536 ticks a second from midnight and wraps there.
#pragma once

#include <stdint.h>

static const uint64_t clock_timer_hz = 1193180;
static const uint64_t clock_timer_divisor = 65536;
static const uint64_t clock_microseconds = 1000000;
static const uint64_t clock_microseconds_per_day = 86400 * clock_microseconds;

// The tick count at a microsecond of the day.
inline uint32_t clock_tick_at(uint64_t microsecond_of_day)
{
    return (uint32_t)(microsecond_of_day * clock_timer_hz /
                      (clock_timer_divisor * clock_microseconds));
}

// Microseconds from microsecond_of_day to the first one of the next tick.
inline uint64_t clock_until_next_tick(uint64_t microsecond_of_day)
{
    uint64_t next_tick = (uint64_t)clock_tick_at(microsecond_of_day) + 1;
    uint64_t next = (next_tick * clock_timer_divisor * clock_microseconds + clock_timer_hz - 1) /
                    clock_timer_hz;
    return next - microsecond_of_day;
}
