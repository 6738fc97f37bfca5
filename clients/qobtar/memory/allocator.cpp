// The allocator that keeps qobtar within its memory limit (memory.h): the
// C library's malloc family, replaced in the program so that every
// allocation in the process, libarchive's parsers included, goes through
// here.
// It counts the bytes each block really holds (malloc_usable_size) and
// hands the work to glibc's own allocator.
//
// Not RLIMIT_AS or RLIMIT_DATA: those count address space, and each thread
// reserves its stack and glibc a 64 MiB arena per thread, so a limit near
// what the heap really holds fails at random with threads; the display
// child would inherit it; and a refusal could not be told from the
// system's own, so the message could not name the limit.
//
// glibc documents this kind of replacement ("Replacing malloc"); elsewhere
// the file builds to nothing and the limit counts the codec hooks alone.
// Built in only with QOBTAR_LIMIT_ALLOCATOR: a sanitizer, valgrind or a heap
// profiler needs malloc for itself.
#include "memory/counting.h"
#include "memory/huge_pages.h"
#include "memory/memory.h"

#if defined(__GLIBC__)

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <malloc.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace
{

using memory::add;
using memory::give_back;

// Set before main: the codec hooks then leave the counting to this file.
struct Mark {
    Mark()
    {
        memory::state.replaced.store(true);
    }
} mark;

// Takes BYTES from the limit, or records the refusal on this thread.
bool take(size_t bytes)
{
    if (memory::take(bytes))
        return true;
    memory::note_refused_here();
    return false;
}

// After an allocation of REQUESTED bytes: the block holds a little more.
void *settle(void *block, size_t requested)
{
    if (!block) {
        give_back(requested);
        return nullptr;
    }
    size_t usable = malloc_usable_size(block);
    if (usable > requested)
        add(usable - requested);
    if (requested >= memory::huge_block)
        memory::advise_huge_pages(block, usable);
    return block;
}

void *refuse()
{
    errno = ENOMEM;
    return nullptr;
}

void *aligned(size_t alignment, size_t size)
{
    if (!take(size))
        return refuse();
    return settle(__libc_memalign(alignment, size), size);
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    if (!take(size))
        return refuse();
    return settle(__libc_malloc(size), size);
}

void free(void *block)
{
    if (!block)
        return;
    give_back(malloc_usable_size(block));
    __libc_free(block);
}

void *calloc(size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return refuse();
    if (!take(bytes))
        return refuse();
    return settle(__libc_calloc(count, size), bytes);
}

void *realloc(void *block, size_t size)
{
    if (!block)
        return malloc(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    size_t before = malloc_usable_size(block);
    if (size <= before) {
        // Shrinking may give some back, or keep the block as it is.
        void *moved = __libc_realloc(block, size);
        if (moved) {
            size_t after = malloc_usable_size(moved);
            if (after <= before)
                give_back(before - after);
            else
                add(after - before);
        }
        return moved;
    }
    if (!take(size - before))
        return refuse();
    void *moved = __libc_realloc(block, size);
    if (!moved) {
        give_back(size - before);
        return nullptr;
    }
    size_t after = malloc_usable_size(moved);
    if (after > size)
        add(after - size);
    return moved;
}

void *memalign(size_t alignment, size_t size)
{
    return aligned(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return aligned(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = aligned(alignment, size);
    if (!block)
        return ENOMEM;
    *result = block;
    return 0;
}

void *valloc(size_t size)
{
    return aligned(size_t(sysconf(_SC_PAGESIZE)), size);
}

void *pvalloc(size_t size)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    return aligned(page, (size + page - 1) / page * page);
}

} // extern "C"

#endif
