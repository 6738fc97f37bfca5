// The most memory qobtar may hold, so that an archive made to exhaust the
// reader (a header that declares billions of entries, a loop that grows a
// buffer for ever) fails with a message instead of taking the machine's
// memory.
//
// The limit counts the heap's live bytes: every malloc, calloc, realloc and
// C++ new in the process, by qobtar, libarchive and the codec libraries on
// every thread. The allocator that counts them (allocator.cpp) is linked
// into the program only; without it (the unit tests) the limit is noted
// and nothing is counted. An allocation that would pass the limit is
// refused as the system refuses one (a null pointer, ENOMEM), which the
// libraries already handle; qobtar then names the limit in its message.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace memory
{

constexpr uint64_t default_limit = uint64_t(1) << 30;
// Below this, qobtar's own buffers would not fit.
constexpr uint64_t least_limit = uint64_t(1) << 20;

// What the allocator reads. Plain atomics, constant-initialised, so that
// allocations made before main are counted too.
struct State {
    std::atomic<uint64_t> limit{default_limit}; // 0: none
    std::atomic<int64_t> live{0};               // bytes held now
    std::atomic<uint64_t> refused{0};           // allocations refused so far
    std::atomic<uint64_t> noted_refusals{0};    // as many as were reported
};
extern State state;

// Once an allocation has been refused, this much more is allowed, so that
// qobtar and the library can still fail cleanly: free what they hold, say
// why, remove a temporary file.
constexpr uint64_t headroom = 16 << 20;

// --memory-limit's SIZE: bytes with an optional suffix K, M, G or T
// (KiB, MiB, GiB, TiB; "KiB", "Ki", "KB" and "k" are the same), a
// percentage of the machine's memory ("50%"), or 0 or "max" for no limit;
// at least least_limit. Empty with ERROR set for anything else.
std::optional<uint64_t> parse_limit(const std::string &text, std::string &error);

void set_limit(uint64_t bytes);
uint64_t limit();

// BYTES as a person would write it: "1 GiB", "1536 MiB", "100 bytes".
std::string describe(uint64_t bytes);

// Whether an allocation was refused since the last call that said so:
// then a library's failure is the limit's doing, and its own text
// ("Damaged 7-Zip archive", "Can't allocate memory") is not the reason.
bool refused_since_last_asked();

// "needs more memory than the 1 GiB limit allows; --memory-limit raises it"
std::string exhausted();

} // namespace memory
