// gzip, both directions: the parallel deflate writer (libdeflate or zlib
// on every worker, one member written in order) and inflate (ISA-L where
// it is built in, zlib otherwise).
#include "codecs/libraries.h"

#include "core/handle.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>
#include <zlib.h>
#ifdef QOBTAR_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef QOBTAR_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace codecs
{

namespace
{

// --- contexts ---------------------------------------------------------------------

// The pieces the stream is cut into. At 512 KiB a block, zlib's 32 KiB of
// priming is a sixteenth more work; libdeflate's blocks, which start
// without it, come out smaller than gzip -6's whole stream.
constexpr size_t gzip_block_size = 512 * 1024;
constexpr size_t gzip_window = 32 * 1024;
constexpr int gzip_level = 6; // gzip's default, and libarchive's

// A raw (WINDOW_BITS < 0) or wrapped inflate stream in Z; false for want
// of memory.
bool inflate_init(z_stream &z, int window_bits, memory::CodecAllocator &allocator)
{
    z = z_stream{};
    memory::hook(z, allocator);
    return inflateInit2(&z, window_bits) == Z_OK;
}

#ifdef QOBTAR_LIBDEFLATE
libdeflate_compressor *new_compressor(memory::CodecAllocator &allocator)
{
    return memory::alloc_compressor(gzip_level, allocator);
}
#else
// memLevel 9: the larger hash table's shorter chains took a tenth less time
// than 8, the archive within 0.2 % of the size.
bool deflate_init(z_stream &z, memory::CodecAllocator &allocator)
{
    z = z_stream{};
    memory::hook(z, allocator);
    return deflateInit2(&z, gzip_level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
}
#endif

// --- deflate: blocks on every worker ------------------------------------------------

// A block of the tar stream and what it deflates to.
struct GzipBlock {
    std::unique_ptr<unsigned char[]> in;
    size_t in_size = 0;
    std::unique_ptr<unsigned char[]> dictionary; // zlib's priming only
    size_t dictionary_size = 0;
    std::vector<unsigned char> out;
    size_t out_size = 0;
    uint32_t crc = 0;
    bool last = false;
    uint64_t number = 0; // its place in the stream
};

#ifdef QOBTAR_LIBDEFLATE
// libdeflate deflates a whole buffer at once, about three times as fast as
// zlib at the same level, but only as a stream of its own: its last deflate
// block is marked final and ends wherever its last bit falls. So each
// block is inflated again by zlib, block by block, which finds the bit where
// that final block starts and the bit where it ends, and checks that it
// gives back the block's bytes. A block that is not the stream's last then
// has its final mark cleared and is brought to a byte boundary with an
// empty stored block, as zlib's sync flush ends a piece.
class BlockCoder
{
  public:
    explicit BlockCoder(memory::CodecAllocator &allocator) : compressor_(new_compressor(allocator))
    {
        checking_ = inflate_init(check_, -15, allocator);
        scratch_.reset(new unsigned char[gzip_block_size]);
    }
    ~BlockCoder()
    {
        libdeflate_free_compressor(compressor_);
        if (checking_)
            inflateEnd(&check_);
    }
    BlockCoder(const BlockCoder &) = delete;
    BlockCoder &operator=(const BlockCoder &) = delete;

    bool ready() const
    {
        return compressor_ && checking_;
    }
    // Room for a block's output: libdeflate's bound, a byte to reach the
    // boundary and the stored block's four.
    size_t out_bound() const
    {
        return libdeflate_deflate_compress_bound(compressor_, gzip_block_size) + 8;
    }
    static constexpr bool wants_dictionary = false;
    // Never seen: libdeflate's output that does not inflate back.
    static constexpr int failure_number = EIO;
    static constexpr const char *failure_text = "Deflated block does not inflate to its data";

    bool deflate(GzipBlock &block)
    {
        block.crc = libdeflate_crc32(0, block.in.get(), block.in_size);
        block.out_size = libdeflate_deflate_compress(compressor_, block.in.get(), block.in_size,
                                                     block.out.data(), block.out.size() - 8);
        uint64_t final_start = 0;
        uint64_t end = 0;
        if (block.out_size == 0 || !inflate_again(block, final_start, end))
            return false;
        if (block.last)
            return true;
        unsigned char *out = block.out.data();
        out[final_start / 8] &= static_cast<unsigned char>(~(1u << (final_start % 8)));
        // Three zero bits (not final, stored), zeros to the byte boundary,
        // then LEN 0 and its complement.
        if (end % 8)
            out[end / 8] &= static_cast<unsigned char>((1u << (end % 8)) - 1);
        size_t size = static_cast<size_t>((end + 3 + 7) / 8);
        for (size_t i = static_cast<size_t>((end + 7) / 8); i < size; ++i)
            out[i] = 0;
        const unsigned char empty_stored[4] = {0, 0, 0xff, 0xff};
        memcpy(out + size, empty_stored, sizeof empty_stored);
        block.out_size = size + sizeof empty_stored;
        return true;
    }

  private:
    // Inflates BLOCK's output, stopping at every deflate block boundary:
    // FINAL_START is the bit where the final block's header starts, END
    // the bit after its end-of-block code. True when it is one whole
    // stream that gives back exactly the block's bytes.
    bool inflate_again(const GzipBlock &block, uint64_t &final_start, uint64_t &end)
    {
        if (inflateReset(&check_) != Z_OK)
            return false;
        const unsigned char *start = block.out.data();
        check_.next_in = const_cast<unsigned char *>(start);
        check_.avail_in = static_cast<uInt>(block.out_size);
        check_.next_out = scratch_.get();
        check_.avail_out = static_cast<uInt>(gzip_block_size);
        final_start = 0;
        for (;;) {
            // Z_OK at each boundary; anything else is a stream cut short,
            // one that overflows the block, or one that is not deflate.
            if (inflate(&check_, Z_BLOCK) != Z_OK)
                return false;
            const int type = check_.data_type;
            if (!(type & 128))
                continue; // stopped inside a block: out of room, or of input
            uint64_t bit = static_cast<uint64_t>(check_.next_in - start) * 8 - (type & 7);
            if (type & 64) { // after the final block
                end = bit;
                break;
            }
            final_start = bit; // a block starts here; the last one is final
        }
        size_t produced = gzip_block_size - check_.avail_out;
        return check_.avail_in == 0 && produced == block.in_size &&
               memcmp(scratch_.get(), block.in.get(), produced) == 0;
    }

    libdeflate_compressor *compressor_;
    z_stream check_{};
    bool checking_ = false;
    std::unique_ptr<unsigned char[]> scratch_;
};
#else
// zlib deflates each block raw, primed with the last 32 KiB before it as its
// dictionary (all that deflate could have looked back at anyway), and ends
// it on a byte boundary with a sync flush.
class BlockCoder
{
  public:
    explicit BlockCoder(memory::CodecAllocator &allocator)
    {
        ready_ = deflate_init(stream_, allocator);
    }
    ~BlockCoder()
    {
        if (ready_)
            deflateEnd(&stream_);
    }
    BlockCoder(const BlockCoder &) = delete;
    BlockCoder &operator=(const BlockCoder &) = delete;

    bool ready() const
    {
        return ready_;
    }
    size_t out_bound() const
    {
        return deflateBound(nullptr, gzip_block_size) + 64;
    }
    static constexpr bool wants_dictionary = true;
    // zlib fails only for want of memory.
    static constexpr int failure_number = ENOMEM;
    static constexpr const char *failure_text = "Deflate failed";

    bool deflate(GzipBlock &block)
    {
        block.crc =
            static_cast<uint32_t>(crc32(0, block.in.get(), static_cast<uInt>(block.in_size)));
        if (deflateReset(&stream_) != Z_OK)
            return false;
        if (block.dictionary_size &&
            deflateSetDictionary(&stream_, block.dictionary.get(),
                                 static_cast<uInt>(block.dictionary_size)) != Z_OK)
            return false;
        stream_.next_in = block.in.get();
        stream_.avail_in = static_cast<uInt>(block.in_size);
        block.out_size = 0;
        int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (block.out_size == block.out.size())
                block.out.resize(block.out.size() * 2); // past deflate's bound: never
            stream_.next_out = block.out.data() + block.out_size;
            stream_.avail_out = static_cast<uInt>(block.out.size() - block.out_size);
            int r = ::deflate(&stream_, flush);
            block.out_size = block.out.size() - stream_.avail_out;
            if (r == Z_STREAM_END)
                return true;
            if (r != Z_OK && r != Z_BUF_ERROR)
                return false;
            // A sync flush is whole once deflate left room in the output.
            if (!block.last && stream_.avail_in == 0 && stream_.avail_out > 0)
                return true;
        }
    }

  private:
    z_stream stream_{};
    bool ready_ = false;
};
#endif

// One gzip member made of independently deflated blocks (BlockCoder), each
// a raw deflate piece ending on a byte boundary, so that they concatenate
// into one deflate stream; the last one ends it. The blocks go round a
// fixed pool: filled by the caller, deflated by any worker, put out in
// their order by the writer thread, which combines their CRC-32s, and back
// to the pool. Every thread is the crew's; a failure anywhere is its first
// error, and ends the others.
class ParallelGzip final : public Encoder
{
  public:
    ParallelGzip(int fd, bool pad) : fd_(fd), pad_(pad) {}
    ~ParallelGzip() override
    {
        crew_.stop(); // its threads use what follows
    }

    // Sets up the pool and starts WORKERS workers and the writer; false
    // when it could not. As the xz writer's threads, the workers are fewer
    // where they would not fit in half of LIMIT (512 MiB where there is
    // none), the rest left to libarchive and the work.
    bool start(unsigned workers, uint64_t limit)
    {
        coders_.push_back(std::make_unique<BlockCoder>(allocator_));
        if (!coders_.back()->ready())
            return false;
        // A worker costs its coder (the library's memory, and a block of
        // scratch) and four blocks of the pool, which has four more.
        const uint64_t coder = allocator_.held() + gzip_block_size;
        const uint64_t block = gzip_block_size + coders_.front()->out_bound() +
                               (BlockCoder::wants_dictionary ? gzip_window : 0);
        const uint64_t budget = limit ? limit / 2 : uint64_t(512) << 20;
        while (workers > 1 && workers * (coder + 4 * block) + 4 * block > budget)
            --workers;
        for (unsigned i = 1; i < workers; ++i) {
            coders_.push_back(std::make_unique<BlockCoder>(allocator_));
            if (!coders_.back()->ready())
                return false;
        }
        // Enough blocks that a worker or the writer held back by the rest
        // of a busy machine does not stop the others at once: with two
        // small blocks a worker the pool ran dry and qobtar took 1.3 times
        // pigz's time on two loaded cores; four of 512 KiB hold as much of
        // the stream as the eight of 256 KiB that kept pigz's pace.
        blocks_.resize(4 * workers + 4);
        for (GzipBlock &block : blocks_) {
            block.in.reset(new unsigned char[gzip_block_size]);
            if (BlockCoder::wants_dictionary)
                block.dictionary.reset(new unsigned char[gzip_window]);
            block.out.resize(coders_.front()->out_bound());
            free_.put(&block);
        }
        if (BlockCoder::wants_dictionary)
            tail_.reset(new unsigned char[gzip_window]);
        for (auto &coder : coders_)
            if (crew_.start([this, &coder] { work(*coder); }))
                return false;
        return !crew_.start([this] { write_out(); });
    }

    bool write(const void *data, size_t size) override
    {
        auto *bytes = static_cast<const unsigned char *>(data);
        while (size > 0) {
            if (!filling_) {
                std::optional<GzipBlock *> block = free_.take();
                if (!block)
                    return dropped(crew_);
                filling_ = *block;
            }
            size_t part = std::min(size, gzip_block_size - filling_->in_size);
            memcpy(filling_->in.get() + filling_->in_size, bytes, part);
            filling_->in_size += part;
            bytes += part;
            size -= part;
            if (filling_->in_size == gzip_block_size)
                submit(false);
        }
        return true;
    }

    bool finish() override
    {
        if (!finished_) {
            finished_ = true;
            if (!filling_)
                filling_ = free_.take().value_or(nullptr);
            if (filling_)
                submit(true);
            todo_.close();
            // The writer returns after the last block, or at a failure or
            // an interrupt.
            crew_.join();
        }
        return ended(crew_);
    }

    void abandon() override
    {
        crew_.stop();
    }

    pipeline::Error error() const override
    {
        pipeline::Error e = crew_.error();
        return e ? e : error_;
    }

  private:
    // Hands the block being filled to the workers, with the window before it.
    void submit(bool last)
    {
        GzipBlock *block = filling_;
        filling_ = nullptr;
        block->last = last;
        block->number = submitted_++;
        if (tail_size_)
            memcpy(block->dictionary.get(), tail_.get(), tail_size_);
        block->dictionary_size = tail_size_;
        // Every block but the last is full, so its own last 32 KiB is the
        // next one's window.
        if (tail_ && block->in_size >= gzip_window) {
            memcpy(tail_.get(), block->in.get() + block->in_size - gzip_window, gzip_window);
            tail_size_ = gzip_window;
        }
        todo_.put(block);
    }

    void work(BlockCoder &coder)
    {
        while (std::optional<GzipBlock *> block = todo_.take()) {
            if (crew_.cancelled())
                return;
            if (!coder.deflate(**block)) {
                crew_.fail(
                    pipeline::error_of(allocator_.refused() ? ENOMEM : BlockCoder::failure_number,
                                       allocator_.reason(BlockCoder::failure_text)));
                return;
            }
            done_.put((*block)->number, *block);
        }
    }

    void write_out()
    {
        // The header as libarchive writes it: no name, the time of writing,
        // no extra flags at level 6, Unix.
        unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        for (int i = 0; i < 4; ++i)
            header[4 + i] = static_cast<unsigned char>(now >> (8 * i));
        bool ok = write_all(fd_, header, sizeof header);
        uint32_t crc = 0;
        uint64_t length = 0;
        uint64_t total = sizeof header;
        while (ok) {
            std::optional<GzipBlock *> taken = done_.take();
            // Once cancelled, nothing more reaches the output.
            if (!taken || crew_.cancelled())
                return;
            GzipBlock &block = **taken;
            ok = write_all(fd_, block.out.data(), block.out_size);
            total += block.out_size;
            crc = static_cast<uint32_t>(
                crc32_combine(crc, block.crc, static_cast<z_off_t>(block.in_size)));
            length += block.in_size;
            if (ok && block.last) {
                unsigned char trailer[8];
                for (int i = 0; i < 4; ++i) {
                    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
                    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
                }
                ok = write_all(fd_, trailer, sizeof trailer);
                total += sizeof trailer;
                ok = ok && (!pad_ || write_padding(fd_, total));
                if (ok)
                    return;
            }
            block.in_size = 0;
            free_.put(&block);
        }
        crew_.fail(pipeline::error_of(errno, "Write error"));
    }

    const int fd_;
    const bool pad_;
    memory::CodecAllocator allocator_; // the coders' library memory; outlives them
    std::vector<GzipBlock> blocks_;
    std::vector<std::unique_ptr<BlockCoder>> coders_; // one per worker

    // The caller's own: the block it fills, the window for the next.
    GzipBlock *filling_ = nullptr;
    std::unique_ptr<unsigned char[]> tail_;
    size_t tail_size_ = 0;
    uint64_t submitted_ = 0;
    bool finished_ = false;

    pipeline::Crew crew_;
    pipeline::Queue<GzipBlock *> free_{crew_, SIZE_MAX}; // the pool
    pipeline::Queue<GzipBlock *> todo_{crew_, SIZE_MAX}; // for the workers
    pipeline::Ordered<GzipBlock *> done_{crew_};         // for the writer, in order
};

} // namespace

std::unique_ptr<Encoder> gzip_encoder(const EncoderSetup &setup)
{
    auto gzip = std::make_unique<ParallelGzip>(setup.fd, !setup.regular);
    if (!gzip->start(setup.threads, setup.memory_limit))
        return nullptr;
    return gzip;
}

} // namespace codecs

// --- inflate --------------------------------------------------------------------

namespace decompress
{

namespace
{

using codecs::inflate_init;

bool gzip_magic(const unsigned char *data)
{
    return data[0] == 0x1f && data[1] == 0x8b;
}

#ifdef QOBTAR_ISAL
// ISA-L checks each member's CRC-32 and length itself.
class IsalGzip : public Codec
{
  public:
    IsalGzip() : Codec("gzip")
    {
        restart();
    }
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool) override
    {
        state_.next_in = const_cast<unsigned char *>(in);
        state_.avail_in = static_cast<uint32_t>(std::min<size_t>(in_size, UINT32_MAX));
        state_.next_out = out;
        state_.avail_out = static_cast<uint32_t>(std::min<size_t>(out_size, UINT32_MAX));
        uint32_t given_in = state_.avail_in, given_out = state_.avail_out;
        int r = isal_inflate(&state_);
        in += given_in - state_.avail_in;
        in_size -= given_in - state_.avail_in;
        out += given_out - state_.avail_out;
        out_size -= given_out - state_.avail_out;
        switch (r) {
        case ISAL_DECOMP_OK:
        case ISAL_END_INPUT:
        case ISAL_OUT_OVERFLOW:
            break;
        case ISAL_INCORRECT_CHECKSUM:
            return fail("incorrect data check (CRC-32 or length)");
        case ISAL_INVALID_WRAPPER:
            return fail("damaged header");
        case ISAL_UNSUPPORTED_METHOD:
            return fail("unknown compression method");
        default:
            return fail("invalid compressed data");
        }
        return state_.block_state == ISAL_BLOCK_FINISH ? Result::member_end : Result::more;
    }
    bool restart() override
    {
        isal_inflate_init(&state_);
        state_.crc_flag = ISAL_GZIP;
        return true;
    }
    size_t magic_size() const override
    {
        return 2;
    }
    bool begins_member(const unsigned char *data) const override
    {
        return gzip_magic(data);
    }

  private:
    inflate_state state_{};
};
#endif

// zlib checks each member's CRC-32 and length (15 + 16: a gzip wrapper).
class ZlibGzip : public Codec
{
  public:
    ZlibGzip() : Codec("gzip")
    {
        ready_ = inflate_init(z_, 15 + 16, allocator_);
    }
    ~ZlibGzip() override
    {
        if (ready_)
            inflateEnd(&z_);
    }
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool) override
    {
        if (!ready_)
            return fail("out of memory");
        z_.next_in = const_cast<unsigned char *>(in);
        z_.avail_in = static_cast<uInt>(std::min<size_t>(in_size, UINT32_MAX));
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(std::min<size_t>(out_size, UINT32_MAX));
        uInt given_in = z_.avail_in, given_out = z_.avail_out;
        int r = inflate(&z_, Z_NO_FLUSH);
        in += given_in - z_.avail_in;
        in_size -= given_in - z_.avail_in;
        out += given_out - z_.avail_out;
        out_size -= given_out - z_.avail_out;
        if (r == Z_STREAM_END)
            return Result::member_end;
        if (r != Z_OK && r != Z_BUF_ERROR)
            // "incorrect data check" is a CRC-32 mismatch, "incorrect
            // length check" a wrong length.
            return fail(z_.msg ? z_.msg : "damaged data");
        return Result::more;
    }
    bool restart() override
    {
        return ready_ && inflateReset(&z_) == Z_OK;
    }
    size_t magic_size() const override
    {
        return 2;
    }
    bool begins_member(const unsigned char *data) const override
    {
        return gzip_magic(data);
    }

  private:
    z_stream z_{};
    bool ready_ = false;
};

} // namespace

std::unique_ptr<Codec> gzip_decoder()
{
#ifdef QOBTAR_ISAL
    return std::make_unique<IsalGzip>();
#else
    return std::make_unique<ZlibGzip>();
#endif
}

const char *gzip_decoder_name()
{
#ifdef QOBTAR_ISAL
    return "ISA-L";
#else
    return "zlib";
#endif
}

} // namespace decompress
