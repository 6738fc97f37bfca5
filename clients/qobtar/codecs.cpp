#include "codecs.h"

#include "memory.h"

#include <unistd.h>

namespace codecs
{

namespace
{
unsigned requested = 0; // 0: every online core
} // namespace

void set_threads(unsigned count)
{
    requested = count;
}

unsigned threads()
{
    if (requested)
        return requested;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The process's own limit (memory.h), which the decoders' limits follow.
void set_memory_limit(uint64_t bytes)
{
    memory::set_limit(bytes);
}

uint64_t memory_limit()
{
    return memory::limit();
}

} // namespace codecs
