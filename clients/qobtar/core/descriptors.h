// Descriptors: how many qobtar may open, and what it gives up where they
// are few.
#pragma once

#include "core/settings.h"

#include <cerrno>
#include <cstddef>

namespace descriptors
{

// The descriptors below the limit (ulimit -n) that are not open now.
size_t spare();

// The limit on descriptors (ulimit -n); 0 for none.
size_t limit();

// What a job may hold beside what it cannot do without, out of SPARE.
DescriptorShares share(size_t spare);

// ERROR is qobtar's own shortage, not the file's: no descriptor was left.
inline bool exhausted(int error)
{
    return error == EMFILE || error == ENFILE;
}

} // namespace descriptors
