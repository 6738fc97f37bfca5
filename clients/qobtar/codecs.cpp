#include "codecs.h"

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

} // namespace codecs
