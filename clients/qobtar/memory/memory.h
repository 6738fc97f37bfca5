// The most memory qobtar may hold, so that an archive made to exhaust the
// reader (a header that declares billions of entries, a loop that grows a
// buffer for ever) fails with a message instead of taking the machine's
// memory. One limit (--memory-limit, 1 GiB by default) for the whole
// process, counted through two routes:
//
// - The codec libraries' own allocator hooks (hooks.h), on every build:
//   what zlib, bzip2, liblzma, libzstd, liblz4's frame API and libdeflate
//   allocate for a stream set up with a CodecAllocator, on whichever thread
//   (the libraries' workers too). ISA-L allocates nothing itself.
// - The malloc replacement (allocator.cpp), where it is built in: the CMake
//   option QOBTAR_LIMIT_ALLOCATOR, on by default with glibc and off in
//   sanitizer builds (which replace malloc themselves) and elsewhere. It
//   counts every block of the C library's malloc family (malloc, calloc,
//   realloc, the aligned ones) and of C++ new, by qobtar, libarchive and
//   every library, on every thread, at the size the block really holds
//   (malloc_usable_size). This is what limits libarchive's format parsers
//   and filters, which have no hooks. The codec hooks then get their
//   blocks from malloc and leave the counting to it (nothing twice).
//
// Without the replacement the hooks count what they hand out (the size
// asked for and their own few bytes) against the same limit, and nothing
// else is counted: libarchive's parsers and filters, qobtar's own buffers
// and C++ new are then not limited (limits_parsers() says which build this
// is).
//
// Never counted, on any build: memory mapped directly with mmap rather
// than through malloc, thread stacks (reserved by pthread_create), the
// address space glibc reserves for each thread's arena beyond the blocks in
// it, malloc's own bookkeeping and fragmentation, the program's code,
// static data and thread-local storage, the kernel's page cache, and other
// processes (the display, a compressor qobtar runs).
//
// An allocation that would pass the limit is refused as the system refuses
// one (a null pointer, ENOMEM), which the libraries already handle; qobtar
// then names the limit in its message. Whose allocation was refused is
// known where it happened: a CodecAllocator records its own stream's
// refusal, and the replacement records each thread's (refused_since_last_
// asked()), so that no thread takes another's.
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

// What the counting reads. Plain atomics, constant-initialised, so that
// allocations made before main are counted too.
struct State {
    std::atomic<uint64_t> limit{default_limit}; // 0: none
    std::atomic<int64_t> live{0};               // bytes counted as held now
    std::atomic<uint64_t> refused{0};           // allocations refused so far, by either route
    std::atomic<bool> replaced{false};          // the malloc replacement is built in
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

// Whether the limit covers libarchive's parsers and filters, and every
// other allocation: the malloc replacement is built in.
bool limits_parsers();

// BYTES as a person would write it: "1 GiB", "1536 MiB", "100 bytes".
std::string describe(uint64_t bytes);

// Whether the malloc replacement refused an allocation on this thread since
// this thread last asked: then a library's failure on this thread is the
// limit's doing, and its own text ("Damaged 7-Zip archive", "Can't allocate
// memory") is not the reason. Another thread's refusals are neither seen
// nor taken. Always false without the replacement.
bool refused_since_last_asked();

// "needs more memory than the 1 GiB limit allows; --memory-limit raises it"
std::string exhausted();

} // namespace memory
