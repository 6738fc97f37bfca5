// qobtar's own compression layer for tar inside a compressor: each stream
// is coded in threads of its own, off the thread that reads files and
// writes tar. This header holds what both directions share.
#pragma once

#include <cstdint>

namespace codecs
{

// What a stream may use, from the job's settings.
struct Budget {
    unsigned threads = 1;      // at least 1
    uint64_t memory_limit = 0; // bytes; 0: no limit
};

} // namespace codecs
