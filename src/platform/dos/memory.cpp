// The memory functions gcc may call on its own, even in freestanding code.
// They use string instructions on ES:DI and DS:SI; ES equals DS whenever C
// code runs.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memset(void *to, int value, size_t count)
{
    void *d = to;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return to;
}

void *memcpy(void *to, const void *from, size_t count)
{
    void *d = to;
    asm volatile("rep movsb" : "+D"(d), "+S"(from), "+c"(count) : : "memory");
    return to;
}

void *memmove(void *to, const void *from, size_t count)
{
    if ((uintptr_t)to <= (uintptr_t)from || (uintptr_t)to >= (uintptr_t)from + count)
        return memcpy(to, from, count);
    // Overlapping with the destination above: copy backwards.
    void *d = (char *)to + count - 1;
    const void *s = (const char *)from + count - 1;
    asm volatile("std\n\t"
                 "rep movsb\n\t"
                 "cld"
                 : "+D"(d), "+S"(s), "+c"(count)
                 :
                 : "memory");
    return to;
}

int memcmp(const void *a, const void *b, size_t count)
{
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (; count != 0; count--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}
}
