// The codec libraries' memory through their own allocator hooks, one
// CodecAllocator for each stream: counted against the one limit (memory.h)
// on every build, with the stream's own record of whether the limit refused
// it. The library then fails as it does when memory runs out, and the codec
// names the limit (reason()) whichever thread the library allocated on
// (libzstd's and liblzma's workers included) and whatever any other thread
// was refused meanwhile.
//
// Where the malloc replacement is built in, it already counts the blocks
// these get from malloc: the hooks leave the counting to it and only read
// whether it refused them. Without it, the hooks count and refuse
// themselves. Either way a stream's large blocks are advised to huge pages.
//
// Each library's shape follows. The allocator outlives the stream: the
// stream's end call (inflateEnd, lzma_end, ZSTD_freeDCtx, ...) frees
// through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace memory
{

class CodecAllocator
{
  public:
    CodecAllocator() = default;
    CodecAllocator(const CodecAllocator &) = delete;
    CodecAllocator &operator=(const CodecAllocator &) = delete;

    // BYTES for the stream; null when the limit (recorded) or the system
    // refuses them.
    void *allocate(size_t bytes);
    // COUNT times SIZE bytes, zeroed; null on overflow.
    void *allocate_zeroed(size_t count, size_t size);
    // A block from any CodecAllocator (each block knows its own); null is
    // nothing.
    static void release(void *block);

    // Whether the limit refused one of this stream's allocations.
    bool refused() const
    {
        return refused_.load(std::memory_order_relaxed);
    }
    // Bytes this stream holds now, with the hooks' own few bytes a block.
    uint64_t held() const
    {
        return held_.load(std::memory_order_relaxed);
    }
    // The limit's message (memory::exhausted()) once it refused this
    // stream, else the library's WHY.
    std::string reason(const std::string &why) const;

    // The blocks of an allocator not known at the time (libdeflate's
    // allocations outside a LibdeflateOwner): counted, recorded nowhere.
    static void *allocate_for(CodecAllocator *owner, size_t bytes, bool zeroed);

  private:
    std::atomic<uint64_t> held_{0};
    std::atomic<bool> refused_{false};
};

// The callbacks, in the libraries' C shapes; OPAQUE is the CodecAllocator.
namespace hooks
{
void *zlib_alloc(void *opaque, unsigned items, unsigned size);
void *bzip2_alloc(void *opaque, int items, int size);
void *lzma_alloc(void *opaque, size_t items, size_t size);
void *plain_alloc(void *opaque, size_t size);  // libzstd, liblz4
void *zeroed_alloc(void *opaque, size_t size); // liblz4's calloc
void release(void *opaque, void *block);       // all of them
} // namespace hooks

// libdeflate takes one allocator for the whole process with no opaque
// pointer (libdeflate_set_memory_allocator; 1.19's _ex options are the same
// shape): installed before main where libdeflate is built in, it counts
// for the allocator named here on this thread, for the one call that
// allocates.
class LibdeflateOwner
{
  public:
    explicit LibdeflateOwner(CodecAllocator &allocator);
    ~LibdeflateOwner();
    LibdeflateOwner(const LibdeflateOwner &) = delete;
    LibdeflateOwner &operator=(const LibdeflateOwner &) = delete;

  private:
    CodecAllocator *before_;
};

} // namespace memory

// The adapters, each where its library's header is.
#if __has_include(<zlib.h>)
#include <zlib.h>
namespace memory
{
// Before deflateInit*() or inflateInit*().
inline void hook(z_stream &stream, CodecAllocator &allocator)
{
    stream.zalloc = hooks::zlib_alloc;
    stream.zfree = hooks::release;
    stream.opaque = &allocator;
}
} // namespace memory
#endif

#if __has_include(<bzlib.h>)
#include <bzlib.h>
namespace memory
{
// Before BZ2_bzCompressInit() or BZ2_bzDecompressInit().
inline void hook(bz_stream &stream, CodecAllocator &allocator)
{
    stream.bzalloc = hooks::bzip2_alloc;
    stream.bzfree = hooks::release;
    stream.opaque = &allocator;
}
} // namespace memory
#endif

#if __has_include(<lzma.h>)
#include <lzma.h>
namespace memory
{
// liblzma keeps a pointer: the result lives beside the stream, set as
// lzma_stream::allocator before the encoder's or decoder's init and kept
// until lzma_end(). The multithreaded coders' workers allocate through it.
inline lzma_allocator lzma_hooks(CodecAllocator &allocator)
{
    return lzma_allocator{hooks::lzma_alloc, hooks::release, &allocator};
}
} // namespace memory
#endif

#if __has_include(<zstd.h>)
// ZSTD_customMem and ZSTD_create{C,D}Ctx_advanced, ZSTD_createCStream_
// advanced and ZSTD_createDStream_advanced are in the static part of the
// API, which Debian's shared libzstd (1.5.4) exports all the same.
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>
namespace memory
{
// For ZSTD_createCCtx_advanced() and the like; the workers' buffers
// (ZSTD_c_nbWorkers) come through it too.
inline ZSTD_customMem zstd_hooks(CodecAllocator &allocator)
{
    return ZSTD_customMem{hooks::plain_alloc, hooks::release, &allocator};
}
} // namespace memory
#endif

#if __has_include(<lz4frame.h>)
// LZ4F_CustomMem and LZ4F_create*Context_advanced(): the static part of
// the frame API, exported by liblz4 1.9.4.
#ifndef LZ4F_STATIC_LINKING_ONLY
#define LZ4F_STATIC_LINKING_ONLY
#endif
#include <lz4frame.h>
namespace memory
{
inline LZ4F_CustomMem lz4_hooks(CodecAllocator &allocator)
{
    return LZ4F_CustomMem{hooks::plain_alloc, hooks::zeroed_alloc, hooks::release, &allocator};
}
} // namespace memory
#endif

#if __has_include(<libdeflate.h>)
#include <libdeflate.h>
namespace memory
{
// Freed as usual, with libdeflate_free_compressor() and
// libdeflate_free_decompressor().
inline libdeflate_compressor *alloc_compressor(int level, CodecAllocator &allocator)
{
    LibdeflateOwner owner(allocator);
    return libdeflate_alloc_compressor(level);
}
inline libdeflate_decompressor *alloc_decompressor(CodecAllocator &allocator)
{
    LibdeflateOwner owner(allocator);
    return libdeflate_alloc_decompressor();
}
} // namespace memory
#endif
