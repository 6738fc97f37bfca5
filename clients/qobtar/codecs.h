// qobtar's own compression layer for tar inside a compressor: each stream
// is coded in threads of its own, off the thread that reads files and
// writes tar. This header holds what both directions share.
#pragma once

#include <cstdint>

namespace codecs
{

// Threads a stream may use; 0 (the default) means every online core.
void set_threads(unsigned count);

// The number of threads to use, at least 1.
unsigned threads();

// The memory a decoder may take, in bytes; 0: no limit. 1 GiB by default.
void set_memory_limit(uint64_t bytes);
uint64_t memory_limit();

} // namespace codecs
