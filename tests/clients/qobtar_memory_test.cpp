// The codec libraries' memory through their own hooks (memory/hooks.h): a
// real stream of each library set up on a CodecAllocator, refused under a
// small limit with the refusal recorded on that stream alone, whole under a
// large one, and nothing left counted once it is freed. Built twice: with
// the hooks counting for themselves, and with the malloc replacement linked
// in and counting for them.
#include <gtest/gtest.h>

#include "memory/hooks.h"
#include "memory/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = KiB << 10;

int64_t live()
{
    return memory::state.live.load();
}

// SIZE bytes of text that compresses, but not to nothing.
Bytes sample(size_t size = 300 * KiB)
{
    std::mt19937 random(7);
    Bytes data(size);
    for (unsigned char &byte : data)
        byte = static_cast<unsigned char>('a' + random() % 16);
    return data;
}

// One round trip through a library: compresses IN into PACKED, decompresses
// that into OUT (both large enough, made before any limit), every stream on
// ALLOCATOR. True when OUT is IN again. PEAK: the most the allocator was
// seen to hold.
struct Trip {
    const Bytes &in;
    Bytes &packed;
    Bytes &out;
    memory::CodecAllocator &allocator;
    uint64_t peak = 0;
    void seen()
    {
        peak = std::max(peak, allocator.held());
    }
    bool same(size_t size) const
    {
        return size == in.size() && memcmp(out.data(), in.data(), size) == 0;
    }
};

bool zlib_trip(Trip &t)
{
    z_stream deflater{};
    memory::hook(deflater, t.allocator);
    if (deflateInit(&deflater, 9) != Z_OK)
        return false;
    t.seen();
    deflater.next_in = const_cast<unsigned char *>(t.in.data());
    deflater.avail_in = unsigned(t.in.size());
    deflater.next_out = t.packed.data();
    deflater.avail_out = unsigned(t.packed.size());
    int r = deflate(&deflater, Z_FINISH);
    t.seen();
    size_t packed = deflater.total_out;
    deflateEnd(&deflater);
    if (r != Z_STREAM_END)
        return false;
    z_stream inflater{};
    memory::hook(inflater, t.allocator);
    if (inflateInit(&inflater) != Z_OK)
        return false;
    inflater.next_in = t.packed.data();
    inflater.avail_in = unsigned(packed);
    inflater.next_out = t.out.data();
    inflater.avail_out = unsigned(t.out.size());
    r = inflate(&inflater, Z_FINISH);
    t.seen();
    size_t size = inflater.total_out;
    inflateEnd(&inflater);
    return r == Z_STREAM_END && t.same(size);
}

#ifdef QOBTAR_BZIP2
bool bzip2_trip(Trip &t)
{
    bz_stream compressor{};
    memory::hook(compressor, t.allocator);
    if (BZ2_bzCompressInit(&compressor, 9, 0, 0) != BZ_OK)
        return false;
    t.seen();
    compressor.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(t.in.data()));
    compressor.avail_in = unsigned(t.in.size());
    compressor.next_out = reinterpret_cast<char *>(t.packed.data());
    compressor.avail_out = unsigned(t.packed.size());
    int r;
    while ((r = BZ2_bzCompress(&compressor, BZ_FINISH)) == BZ_FINISH_OK) {
    }
    size_t packed = compressor.total_out_lo32;
    BZ2_bzCompressEnd(&compressor);
    if (r != BZ_STREAM_END)
        return false;
    bz_stream decompressor{};
    memory::hook(decompressor, t.allocator);
    if (BZ2_bzDecompressInit(&decompressor, 0, 0) != BZ_OK)
        return false;
    decompressor.next_in = reinterpret_cast<char *>(t.packed.data());
    decompressor.avail_in = unsigned(packed);
    decompressor.next_out = reinterpret_cast<char *>(t.out.data());
    decompressor.avail_out = unsigned(t.out.size());
    r = BZ2_bzDecompress(&decompressor);
    t.seen();
    size_t size = decompressor.total_out_lo32;
    BZ2_bzDecompressEnd(&decompressor);
    return r == BZ_STREAM_END && t.same(size);
}
#endif

#ifdef QOBTAR_LZMA
// Runs STREAM (set up) over FROM into TO to its end; the bytes written, or
// SIZE_MAX on an error.
size_t lzma_run(lzma_stream &stream, const unsigned char *from, size_t size, Bytes &to, Trip &t)
{
    stream.next_in = from;
    stream.avail_in = size;
    stream.next_out = to.data();
    stream.avail_out = to.size();
    lzma_ret r;
    while ((r = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK)
        t.seen();
    t.seen(); // (the workers keep theirs until lzma_end)
    size_t written = size_t(stream.total_out);
    lzma_end(&stream);
    return r == LZMA_STREAM_END ? written : SIZE_MAX;
}

// THREADS 0: the single-threaded encoder; more: the multithreaded one,
// whose workers allocate on their own threads.
bool lzma_trip(Trip &t, uint32_t threads)
{
    lzma_allocator allocator = memory::lzma_hooks(t.allocator);
    lzma_stream encoder = LZMA_STREAM_INIT;
    encoder.allocator = &allocator;
    lzma_ret r;
    if (threads == 0) {
        r = lzma_easy_encoder(&encoder, 6, LZMA_CHECK_CRC64);
    } else {
        lzma_mt options{};
        options.threads = threads;
        options.block_size = 64 * KiB; // several blocks, so that each worker has one
        options.preset = 1;
        options.check = LZMA_CHECK_CRC64;
        r = lzma_stream_encoder_mt(&encoder, &options);
    }
    if (r != LZMA_OK)
        return false;
    t.seen();
    size_t packed = lzma_run(encoder, t.in.data(), t.in.size(), t.packed, t);
    if (packed == SIZE_MAX)
        return false;
    lzma_stream decoder = LZMA_STREAM_INIT;
    decoder.allocator = &allocator;
    if (lzma_stream_decoder(&decoder, UINT64_MAX, 0) != LZMA_OK)
        return false;
    return t.same(lzma_run(decoder, t.packed.data(), packed, t.out, t));
}
#endif

#ifdef QOBTAR_ZSTD
// WORKERS 0: on the calling thread; more: libzstd's own threads.
bool zstd_trip(Trip &t, int workers)
{
    ZSTD_CCtx *compressor = ZSTD_createCCtx_advanced(memory::zstd_hooks(t.allocator));
    if (!compressor)
        return false;
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_checksumFlag, 1);
    if (workers)
        ZSTD_CCtx_setParameter(compressor, ZSTD_c_nbWorkers, workers);
    size_t packed =
        ZSTD_compress2(compressor, t.packed.data(), t.packed.size(), t.in.data(), t.in.size());
    t.seen();
    ZSTD_freeCCtx(compressor);
    if (ZSTD_isError(packed))
        return false;
    ZSTD_DCtx *decompressor = ZSTD_createDCtx_advanced(memory::zstd_hooks(t.allocator));
    if (!decompressor)
        return false;
    size_t size =
        ZSTD_decompressDCtx(decompressor, t.out.data(), t.out.size(), t.packed.data(), packed);
    t.seen();
    ZSTD_freeDCtx(decompressor);
    return !ZSTD_isError(size) && t.same(size);
}
#endif

#ifdef QOBTAR_LZ4
bool lz4_trip(Trip &t)
{
    LZ4F_cctx *compressor =
        LZ4F_createCompressionContext_advanced(memory::lz4_hooks(t.allocator), LZ4F_VERSION);
    if (!compressor)
        return false;
    size_t packed = LZ4F_compressBegin(compressor, t.packed.data(), t.packed.size(), nullptr);
    t.seen();
    if (!LZ4F_isError(packed)) {
        size_t more =
            LZ4F_compressUpdate(compressor, t.packed.data() + packed, t.packed.size() - packed,
                                t.in.data(), t.in.size(), nullptr);
        packed = LZ4F_isError(more) ? more : packed + more;
    }
    if (!LZ4F_isError(packed)) {
        size_t more = LZ4F_compressEnd(compressor, t.packed.data() + packed,
                                       t.packed.size() - packed, nullptr);
        packed = LZ4F_isError(more) ? more : packed + more;
    }
    LZ4F_freeCompressionContext(compressor);
    if (LZ4F_isError(packed))
        return false;
    LZ4F_dctx *decompressor =
        LZ4F_createDecompressionContext_advanced(memory::lz4_hooks(t.allocator), LZ4F_VERSION);
    if (!decompressor)
        return false;
    size_t size = t.out.size(), taken = packed;
    size_t r = LZ4F_decompress(decompressor, t.out.data(), &size, t.packed.data(), &taken, nullptr);
    t.seen();
    LZ4F_freeDecompressionContext(decompressor);
    return r == 0 && taken == packed && t.same(size);
}
#endif

#ifdef QOBTAR_LIBDEFLATE
bool libdeflate_trip(Trip &t)
{
    libdeflate_compressor *compressor = memory::alloc_compressor(9, t.allocator);
    if (!compressor)
        return false;
    t.seen();
    size_t packed = libdeflate_deflate_compress(compressor, t.in.data(), t.in.size(),
                                                t.packed.data(), t.packed.size());
    libdeflate_free_compressor(compressor);
    if (packed == 0)
        return false;
    libdeflate_decompressor *decompressor = memory::alloc_decompressor(t.allocator);
    if (!decompressor)
        return false;
    t.seen();
    size_t size = 0;
    libdeflate_result r = libdeflate_deflate_decompress(decompressor, t.packed.data(), packed,
                                                        t.out.data(), t.out.size(), &size);
    libdeflate_free_decompressor(decompressor);
    return r == LIBDEFLATE_SUCCESS && t.same(size);
}
#endif

struct Library {
    const char *name;
    bool (*trip)(Trip &);
};

const Library libraries[] = {
    {"zlib", zlib_trip},
#ifdef QOBTAR_BZIP2
    {"bzip2", bzip2_trip},
#endif
#ifdef QOBTAR_LZMA
    {"liblzma", [](Trip &t) { return lzma_trip(t, 0); }},
    {"liblzma, 2 threads", [](Trip &t) { return lzma_trip(t, 2); }},
#endif
#ifdef QOBTAR_ZSTD
    {"libzstd", [](Trip &t) { return zstd_trip(t, 0); }},
    {"libzstd, 2 workers", [](Trip &t) { return zstd_trip(t, 2); }},
#endif
#ifdef QOBTAR_LZ4
    {"liblz4", lz4_trip},
#endif
#ifdef QOBTAR_LIBDEFLATE
    {"libdeflate", libdeflate_trip},
#endif
};

// Each test leaves the limit and the refusals as it found them: a refusal
// lets the headroom in for every later allocation.
class Hooks : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        before_limit_ = memory::limit();
        memory::state.refused.store(0);
        memory::refused_since_last_asked(); // this thread's earlier ones
    }
    void TearDown() override
    {
        memory::set_limit(before_limit_);
        memory::state.refused.store(0);
    }
    void limit_to(uint64_t above_now)
    {
        memory::set_limit(uint64_t(std::max<int64_t>(live(), 0)) + above_now);
    }
    uint64_t before_limit_ = 0;
};

TEST_F(Hooks, EachLibraryIsRefusedUnderASmallLimitAndWholeUnderALargeOne)
{
    const Bytes in = sample();
    Bytes packed(2 * in.size() + 64 * KiB), out(in.size() + KiB);
    for (const Library &library : libraries) {
        SCOPED_TRACE(library.name);
        // Once unlimited first: the libraries' and threads' first-use state
        // (glibc keeps a finished thread's for the next) is not the test's.
        {
            memory::CodecAllocator allocator;
            Trip t{in, packed, out, allocator};
            ASSERT_TRUE(library.trip(t));
        }
        int64_t start = live();
        {
            memory::CodecAllocator allocator;
            Trip t{in, packed, out, allocator};
            limit_to(16 * KiB);
            EXPECT_FALSE(library.trip(t));
            memory::set_limit(before_limit_);
            EXPECT_TRUE(allocator.refused());
            EXPECT_EQ(allocator.reason("out of memory"), memory::exhausted());
            EXPECT_EQ(allocator.held(), 0u);
        }
        EXPECT_EQ(live(), start);
        memory::state.refused.store(0);
        {
            memory::CodecAllocator allocator;
            Trip t{in, packed, out, allocator};
            limit_to(512 * MiB);
            EXPECT_TRUE(library.trip(t));
            memory::set_limit(before_limit_);
            EXPECT_FALSE(allocator.refused());
            EXPECT_EQ(allocator.reason("Damaged"), "Damaged");
            EXPECT_GT(t.peak, 16 * KiB) << "the library did not allocate through the hooks";
            EXPECT_EQ(allocator.held(), 0u);
        }
        EXPECT_EQ(live(), start);
    }
}

TEST_F(Hooks, ABlockIsCountedOnceWhicheverRouteCounts)
{
    memory::CodecAllocator allocator;
    int64_t start = live();
    void *block = allocator.allocate(MiB);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    memset(block, 1, MiB);
    uint64_t held = allocator.held();
    EXPECT_GE(held, MiB);
    EXPECT_LE(held, MiB + 64);
    // The replacement counts what malloc's block holds, a page at most
    // beyond; the hooks alone count what they asked for.
    EXPECT_GE(uint64_t(live() - start), held);
    EXPECT_LE(uint64_t(live() - start), held + 4096);
    void *zeroed = allocator.allocate_zeroed(1000, 3);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(std::all_of(static_cast<unsigned char *>(zeroed),
                            static_cast<unsigned char *>(zeroed) + 3000,
                            [](unsigned char byte) { return byte == 0; }));
    EXPECT_EQ(allocator.allocate_zeroed(SIZE_MAX / 2, 3), nullptr); // overflows
    EXPECT_EQ(allocator.allocate(SIZE_MAX - 4), nullptr);
    memory::CodecAllocator::release(zeroed);
    memory::CodecAllocator::release(block);
    memory::CodecAllocator::release(nullptr);
    EXPECT_EQ(allocator.held(), 0u);
    EXPECT_EQ(live(), start);
    // Sizes no system gives are not the limit's doing.
    EXPECT_FALSE(allocator.refused());
}

TEST_F(Hooks, ARefusalIsTheRefusedStreamsAlone)
{
    // Two streams on two threads under one limit: the one that asks for too
    // much is refused and knows it; the other, and the thread-wide record,
    // do not hear of it.
    limit_to(8 * MiB);
    memory::CodecAllocator small, large;
    void *kept = nullptr;
    std::thread([&] { kept = small.allocate(64 * KiB); }).join();
    void *refused = nullptr;
    std::thread([&] { refused = large.allocate(32 * MiB); }).join();
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(refused, nullptr);
    EXPECT_FALSE(small.refused());
    EXPECT_TRUE(large.refused());
    EXPECT_FALSE(memory::refused_since_last_asked());
    memory::CodecAllocator::release(kept);
    EXPECT_EQ(small.held(), 0u);
}

#ifdef QOBTAR_ZSTD
TEST_F(Hooks, AWorkersRefusalIsTheStreams)
{
    // With workers, libzstd allocates the jobs' contexts and buffers on its
    // own threads: under a limit that lets the context be made but not
    // all of its work, the stream knows the limit refused it, whichever
    // thread it was on.
    const Bytes in = sample(4 * MiB); // past the least input that libzstd shares out
    Bytes packed(2 * in.size() + 64 * KiB);
    memory::CodecAllocator allocator;
    ZSTD_CCtx *compressor = ZSTD_createCCtx_advanced(memory::zstd_hooks(allocator));
    ASSERT_NE(compressor, nullptr);
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_nbWorkers, 2);
    ZSTD_CCtx_setParameter(compressor, ZSTD_c_compressionLevel, 19);
    limit_to(allocator.held() + 2 * MiB);
    size_t r = ZSTD_compress2(compressor, packed.data(), packed.size(), in.data(), in.size());
    memory::set_limit(before_limit_);
    EXPECT_TRUE(ZSTD_isError(r));
    EXPECT_TRUE(allocator.refused());
    ZSTD_freeCCtx(compressor);
    EXPECT_EQ(allocator.held(), 0u);
}
#endif

TEST(HooksBuild, SaysWhetherTheParsersAreLimited)
{
    // The replacement is in this program exactly when it was linked in.
#ifdef QOBTAR_TEST_REPLACED
    EXPECT_TRUE(memory::limits_parsers());
#else
    EXPECT_FALSE(memory::limits_parsers());
#endif
}

} // namespace
