/*
 * Keeps the process-wide thread count and memory limit; a count of 0 is resolved at each call, not
 * when it is set.
 */
#include "codecs.h"

#include <unistd.h>

namespace codecs
{

namespace
{
unsigned requested = 0; // 0: every online core
uint64_t memory = uint64_t(1) << 30;
} // namespace

void set_threads(unsigned count)
{
    requested = count;
}

unsigned threads()
{
    if (requested)
        return requested;
    // sysconf gives -1 on failure, hence the fallback to 1.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

void set_memory_limit(uint64_t bytes)
{
    memory = bytes;
}

uint64_t memory_limit()
{
    return memory;
}

} // namespace codecs
