#include "memory/hooks.h"
#include "memory/counting.h"
#include "memory/huge_pages.h"
#include "memory/memory.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#ifdef QOBTAR_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace memory
{

namespace
{

// Before each block: whose it is and how much was counted for it, so that
// a free needs neither malloc_usable_size nor the library to say the size.
// As large as malloc's alignment, so that the block keeps it.
struct alignas(alignof(std::max_align_t)) Header {
    CodecAllocator *owner;
    size_t size;
};

// libdeflate's current owner on this thread (LibdeflateOwner).
thread_local CodecAllocator *libdeflate_owner = nullptr;

#ifdef QOBTAR_LIBDEFLATE
void *libdeflate_alloc(size_t size)
{
    return CodecAllocator::allocate_for(libdeflate_owner, size, false);
}

void libdeflate_free(void *block)
{
    CodecAllocator::release(block);
}

// Before main, so that no compressor can exist yet: libdeflate frees with
// the allocator it has at the time, whichever allocated the block.
struct InstallLibdeflate {
    InstallLibdeflate()
    {
        libdeflate_set_memory_allocator(libdeflate_alloc, libdeflate_free);
    }
} install_libdeflate;
#endif

} // namespace

void *CodecAllocator::allocate_for(CodecAllocator *owner, size_t bytes, bool zeroed)
{
    size_t total;
    if (__builtin_add_overflow(bytes, sizeof(Header), &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *raw;
    if (state.replaced.load(std::memory_order_relaxed)) {
        // The replacement counts the block; a refusal of its own shows in
        // this thread's record.
        uint64_t before = refused_here();
        raw = zeroed ? calloc(1, total) : malloc(total);
        if (!raw) {
            if (owner && refused_here() != before)
                owner->refused_.store(true, std::memory_order_relaxed);
            return nullptr;
        }
    } else {
        if (!take(total)) {
            if (owner)
                owner->refused_.store(true, std::memory_order_relaxed);
            errno = ENOMEM;
            return nullptr;
        }
        raw = zeroed ? calloc(1, total) : malloc(total);
        if (!raw) {
            give_back(total);
            return nullptr;
        }
        // (The replacement advises its own large blocks.)
        if (total >= huge_block)
            advise_huge_pages(raw, total);
    }
    Header *header = static_cast<Header *>(raw);
    header->owner = owner;
    header->size = total;
    if (owner)
        owner->held_.fetch_add(total, std::memory_order_relaxed);
    return header + 1;
}

void *CodecAllocator::allocate(size_t bytes)
{
    return allocate_for(this, bytes, false);
}

void *CodecAllocator::allocate_zeroed(size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return allocate_for(this, bytes, true);
}

void CodecAllocator::release(void *block)
{
    if (!block)
        return;
    Header *header = static_cast<Header *>(block) - 1;
    if (header->owner)
        header->owner->held_.fetch_sub(header->size, std::memory_order_relaxed);
    if (!state.replaced.load(std::memory_order_relaxed))
        give_back(header->size);
    free(header);
}

std::string CodecAllocator::reason(const std::string &why) const
{
    return refused() ? exhausted() : why;
}

LibdeflateOwner::LibdeflateOwner(CodecAllocator &allocator) : before_(libdeflate_owner)
{
    libdeflate_owner = &allocator;
}

LibdeflateOwner::~LibdeflateOwner()
{
    libdeflate_owner = before_;
}

namespace hooks
{

void *zlib_alloc(void *opaque, unsigned items, unsigned size)
{
    return static_cast<CodecAllocator *>(opaque)->allocate(size_t(items) * size);
}

void *bzip2_alloc(void *opaque, int items, int size)
{
    if (items < 0 || size < 0)
        return nullptr;
    return static_cast<CodecAllocator *>(opaque)->allocate(size_t(items) * size_t(size));
}

void *lzma_alloc(void *opaque, size_t items, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(items, size, &bytes))
        return nullptr;
    return static_cast<CodecAllocator *>(opaque)->allocate(bytes);
}

void *plain_alloc(void *opaque, size_t size)
{
    return static_cast<CodecAllocator *>(opaque)->allocate(size);
}

void *zeroed_alloc(void *opaque, size_t size)
{
    return static_cast<CodecAllocator *>(opaque)->allocate_zeroed(1, size);
}

void release(void *, void *block)
{
    CodecAllocator::release(block);
}

} // namespace hooks

} // namespace memory
