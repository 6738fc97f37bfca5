// The count behind the limit (memory.h), shared by its two routes: the
// malloc replacement and the codec hooks. Not for anything else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace memory
{

// Takes BYTES from what the limit allows; false (nothing taken, the refusal
// counted) when they do not fit. Taken before the allocation, so that two
// threads cannot both pass the limit.
bool take(size_t bytes);
// Counts BYTES as held without asking the limit.
void add(size_t bytes);
void give_back(size_t bytes);

// This thread's record of the replacement's refusals: how many so far, and
// one more. Thread-local storage of the program itself, which allocates
// nothing when read.
uint64_t refused_here();
void note_refused_here();

} // namespace memory
