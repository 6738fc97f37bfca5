// Large blocks backed by huge pages where the system gives them on request,
// as glibc's own hugetlb tunable does: a codec's buffer of several MiB then
// faults in 2 MiB at a time, not 4 KiB (libzstd's jobs were 15,000 faults
// and a twentieth of the CPU time of a create). Apart from the limit: the
// malloc replacement and the codec hooks both use it.
#pragma once

#include <cstddef>

namespace memory
{

// Blocks from this size up are worth the advice (glibc maps each on its own).
constexpr size_t huge_block = size_t(4) << 20;

// Advises the whole 2 MiB stretches inside BLOCK's SIZE bytes; nothing
// where the system has no such advice.
void advise_huge_pages(void *block, size_t size);

} // namespace memory
