#include "memory/huge_pages.h"

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

namespace memory
{

void advise_huge_pages(void *block, size_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(huge - 1);
    if (end > start) {
        // (Inside malloc: a system without the advice leaves errno as it was.)
        int saved = errno;
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
        errno = saved;
    }
#else
    (void)block;
    (void)size;
#endif
}

} // namespace memory
