/*
 * Turns a compressed stream back into plain bytes and hands them out in blocks of up to 256 KiB.
 * Stream::open() builds the Codec for a kind, such as recognise() names, and gives it to a
 * Decoder, which feeds it raw input from the source and fills blocks with what comes out. Each
 * Codec reduces its library's calls to the same few results, and the Decoder works out from them
 * when to read on and whether the input was cut short. With more than one thread, block numbers
 * circulate through free_ and ready_ under one mutex; otherwise next() decodes in the caller's own
 * call.
 */
#include "codecs/decompress.h"

#include "core/signals.h"
#include "memory/memory.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <zlib.h>

#ifdef QOBTAR_ISAL
#include <isa-l/igzip_lib.h>
#endif
#ifdef QOBTAR_LZMA
#include <lzma.h>
#if LZMA_VERSION >= 50040000
#define QOBTAR_LZIP
#endif
#endif
#ifdef QOBTAR_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif
#ifdef QOBTAR_BZIP2
#include <bzlib.h>
#endif
#ifdef QOBTAR_LZ4
#include <lz4frame.h>
#endif

namespace decompress
{

namespace
{

// Plain data goes on in blocks of this size, and this many are in flight:
// large enough that the threads rarely wait on each other, small beside
// the memory limit.
constexpr size_t block_size = 256 * 1024;
// With blocks of 256 KiB this makes 2 MiB of plain data for a stream with a thread. A stream
// without one has a single block.
constexpr size_t blocks_in_flight = 8;
// Raw input is read in pieces of this size.
constexpr size_t input_size = 128 * 1024;
// How often a wait looks at the interrupt flag.
constexpr auto poll_interval = std::chrono::milliseconds(100);

// The length is tested before memcmp() runs, so data shorter than the magic gives false and is not
// read past its end.
bool starts(const unsigned char *data, size_t size, const char *magic, size_t length)
{
    return size >= length && memcmp(data, magic, length) == 0;
}

// zstd and lz4 frames may be skippable frames: 0x184D2A50 to 0x184D2A5F,
// little-endian.
bool skippable_frame(const unsigned char *data, size_t size)
{
    // The low half of the first byte is masked off, so 50 2a 4d 18 and 5f 2a 4d 18 both match, as
    // does every value between them.
    return size >= 4 && (data[0] & 0xf0) == 0x50 && data[1] == 0x2a && data[2] == 0x4d &&
           data[3] == 0x18;
}

} // namespace

// One compressor's stream, member after member.
class Codec
{
  public:
    // WAITING: no progress for now, the library's threads are busy.
    enum class Result { more, waiting, member_end, failed };
    virtual ~Codec() = default;
    // Decodes from IN into OUT, moving both on. FINISH: no input follows
    // what IN holds.
    virtual Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out,
                       size_t &out_size, bool finish) = 0;
    // Ready for the next member.
    virtual bool restart() = 0;
    // How many bytes begin_member() needs, and whether they begin one.
    virtual size_t magic_size() const = 0;
    virtual bool begins_member(const unsigned char *data) const = 0;
    const std::string &name() const
    {
        return name_;
    }
    const std::string &error() const
    {
        return error_;
    }

  protected:
    explicit Codec(std::string name) : name_(std::move(name)) {}
    // Keeps the reason for error(), with the codec's name in front, and returns failed, so that
    // run() can leave in one statement. The Decoder then copies the text into the block.
    Result fail(const std::string &why)
    {
        // An allocation refused for the limit is the reason, whatever the
        // library calls it ("out of memory", "Allocation error").
        error_ = name_ + ": " + (memory::refused_since_last_asked() ? memory::exhausted() : why);
        return Result::failed;
    }
    std::string name_;
    std::string error_;
};

namespace
{

bool gzip_magic(const unsigned char *data)
{
    // Reads two bytes without a size to check. Callers make sure of them first: recognise() by its
    // own test, the Decoder by magic_size().
    return data[0] == 0x1f && data[1] == 0x8b;
}

#ifdef QOBTAR_ISAL
// ISA-L checks each member's CRC-32 and length itself.
class IsalGzip : public Codec
{
  public:
    IsalGzip() : Codec("gzip")
    {
        // The Decoder runs the first member without calling restart(), so the state has to be
        // ready from the start.
        restart();
    }
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool) override
    {
        state_.next_in = const_cast<unsigned char *>(in);
        // The library counts in 32 bits, so a larger size is cut to what the field holds and the
        // rest waits for the next call. The library counts down what is left, so the starting
        // counts are kept: 1000 given and 400 left move the pointer on by 600.
        state_.avail_in = static_cast<uint32_t>(std::min<size_t>(in_size, UINT32_MAX));
        state_.next_out = out;
        state_.avail_out = static_cast<uint32_t>(std::min<size_t>(out_size, UINT32_MAX));
        uint32_t given_in = state_.avail_in, given_out = state_.avail_out;
        int r = isal_inflate(&state_);
        in += given_in - state_.avail_in;
        in_size -= given_in - state_.avail_in;
        out += given_out - state_.avail_out;
        out_size -= given_out - state_.avail_out;
        // Running out of input or of room is no failure. The Decoder sees from the positions
        // whether to read on.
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
        // None of the codes let through above stands for the end of a member, so the block state
        // has to tell it.
        return state_.block_state == ISAL_BLOCK_FINISH ? Result::member_end : Result::more;
    }
    bool restart() override
    {
        // The flag must be set after the init, which clears it. Without it the library would
        // expect bare deflate data, with no gzip header or trailer.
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
        // This allocates and may fail, and a constructor has no result to say so. ready_ carries
        // the failure to the first run() and keeps the destructor from ending a stream that was
        // not set up.
        ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;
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
        // Z_BUF_ERROR only says that this call could not move on for want of input or room, and
        // zlib can continue after it, so it counts as more. If the input has ended, the Decoder
        // turns the lack of progress into an error.
        if (r != Z_OK && r != Z_BUF_ERROR)
            // "incorrect data check" is a CRC-32 mismatch, "incorrect
            // length check" a wrong length.
            return fail(z_.msg ? z_.msg : "damaged data");
        return Result::more;
    }
    bool restart() override
    {
        // The reset keeps the memory zlib already has, so a file of many small members does not
        // allocate anew for each.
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

#ifdef QOBTAR_LZMA
std::string memory_text(uint64_t bytes)
{
    // Rounds up, so that a need just above the limit does not print as the same figure: 64 MiB and
    // one byte gives "65 MiB" beside a limit of "64 MiB".
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// xz (each stream's blocks on every thread where the stream has them in
// its headers, as xz -T writes them) and lzip, through liblzma. Each
// checks its CRC and sizes.
class Lzma : public Codec
{
  public:
    // Nothing is started here. The first run() calls start(), so a decoder that cannot be set up
    // shows as that run's failure, and building a codec merely to see whether it exists stays
    // cheap.
    Lzma(bool lzip, const codecs::Budget &budget)
        : Codec(lzip ? "lzip" : "xz"), lzip_(lzip), budget_(budget)
    {
    }
    ~Lzma() override
    {
        lzma_end(&strm_);
    }
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool finish) override
    {
        if (!ready_ && !start())
            return Result::failed;
        strm_.next_in = in;
        strm_.avail_in = in_size;
        strm_.next_out = out;
        strm_.avail_out = out_size;
        // Once the input has ended, liblzma is told so. A truncated stream then comes to
        // LZMA_BUF_ERROR, and the Decoder, seeing that nothing moved, reports it as cut short.
        lzma_ret r = lzma_code(&strm_, finish ? LZMA_FINISH : LZMA_RUN);
        in_size = strm_.avail_in;
        in = strm_.next_in;
        out = strm_.next_out;
        out_size = strm_.avail_out;
        switch (r) {
        case LZMA_OK:
            // Even without progress: the threads' time ran out (a second
            // call without progress is LZMA_BUF_ERROR).
            return Result::waiting;
        case LZMA_STREAM_END:
            return Result::member_end;
        case LZMA_BUF_ERROR:
            // No progress possible without more input.
            return Result::more;
        case LZMA_MEM_ERROR:
            return fail("out of memory");
        case LZMA_MEMLIMIT_ERROR:
            // After this error lzma_memusage() gives what the stream would have needed, so the
            // message can name both figures. The limit is not 0 here, since 0 was turned into no
            // limit in start().
            return fail("needs " + memory_text(lzma_memusage(&strm_)) +
                        " of memory, more than the limit of " + memory_text(budget_.memory_limit) +
                        " (--memory-limit)");
        case LZMA_FORMAT_ERROR:
            return fail("damaged header");
        case LZMA_OPTIONS_ERROR:
            return fail("unsupported options");
        case LZMA_DATA_ERROR:
            return fail("damaged data (a check failed)");
        default:
            return fail("damaged data");
        }
    }
    bool restart() override
    {
        // Frees the old decoder and leaves the new one to the next run(), which calls start()
        // because ready_ is false.
        lzma_end(&strm_);
        strm_ = LZMA_STREAM_INIT;
        ready_ = false;
        return true;
    }
    size_t magic_size() const override
    {
        return lzip_ ? 4 : 6;
    }
    bool begins_member(const unsigned char *data) const override
    {
        // The xz magic is written as two literals because a hex escape takes every hex digit that
        // follows: in one literal the 7 would become part of \xfd. The length of 6 takes in the
        // zero byte at the end.
        return lzip_ ? memcmp(data, "LZIP", 4) == 0
                     : memcmp(data,
                              "\xfd"
                              "7zXZ\0",
                              6) == 0;
    }

  private:
    // Makes a decoder for a single xz stream or lzip member. The flags stay 0, without
    // LZMA_CONCATENATED, so liblzma stops with LZMA_STREAM_END at its end and leaves what follows
    // to the Decoder. A budget of 0 means no limit and becomes UINT64_MAX.
    bool start()
    {
        uint64_t limit = budget_.memory_limit ? budget_.memory_limit : UINT64_MAX;
        lzma_ret r;
        unsigned threads = budget_.threads;
        if (lzip_) {
#ifdef QOBTAR_LZIP
            r = lzma_lzip_decoder(&strm_, limit, 0);
#else
            r = LZMA_OPTIONS_ERROR;
#endif
        } else if (threads > 1) {
            lzma_mt mt{};
            mt.threads = threads;
            // lzma_code() returns this often, so that an interrupt is seen.
            mt.timeout = 100;
            // Threads only while they fit in half the limit; one thread
            // beyond it, up to the limit itself.
            mt.memlimit_threading = limit == UINT64_MAX ? limit : limit / 2;
            // With a limit of 1 GiB, threads are used up to 512 MiB, and a stream that needs more
            // than 1 GiB even on one thread fails with LZMA_MEMLIMIT_ERROR.
            mt.memlimit_stop = limit;
            r = lzma_stream_decoder_mt(&strm_, &mt);
        } else {
            r = lzma_stream_decoder(&strm_, limit, 0);
        }
        if (r != LZMA_OK) {
            fail(r == LZMA_MEM_ERROR ? "out of memory" : "cannot start the decoder");
            return false;
        }
        ready_ = true;
        return true;
    }
    bool lzip_;
    codecs::Budget budget_;
    bool ready_ = false;
    lzma_stream strm_ = LZMA_STREAM_INIT;
};
#endif

#ifdef QOBTAR_ZSTD
// Each frame's checksum, where it has one, is checked by libzstd.
class Zstd : public Codec
{
    static constexpr int max_window_log = sizeof(size_t) == 4 ? 30 : 31;

  public:
    explicit Zstd(const codecs::Budget &budget) : Codec("zstd"), ctx_(ZSTD_createDCtx())
    {
        if (ctx_ && budget.memory_limit) {
            // The largest window that fits in half the limit.
            int log = 10;
            // The test looks one step ahead, as 2 << log is the window of log + 1. For a limit of
            // 64 MiB, half is 2^25: at 24 the next window just fits, so log becomes 25, and at 25
            // the next one, 2^26, does not. A very small limit still leaves 10.
            while (log < max_window_log && (uint64_t(2) << log) <= budget.memory_limit / 2)
                ++log;
            ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, log);
        } else if (ctx_) {
            // libzstd's default for decoding is lower than its maximum, so without this call
            // frames written with a very long window would be refused even though no limit was
            // set.
            ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, max_window_log);
        }
    }
    ~Zstd() override
    {
        // libzstd accepts a null context here, so a failed creation needs no test.
        ZSTD_freeDCtx(ctx_);
    }
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool) override
    {
        if (!ctx_)
            return fail("out of memory");
        ZSTD_inBuffer input = {in, in_size, 0};
        ZSTD_outBuffer output = {out, out_size, 0};
        size_t r = ZSTD_decompressStream(ctx_, &output, &input);
        in += input.pos;
        in_size -= input.pos;
        out += output.pos;
        out_size -= output.pos;
        if (ZSTD_isError(r)) {
            if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
                return fail("the frame's window needs more memory than the limit allows "
                            "(--memory-limit)");
            return fail(ZSTD_getErrorName(r));
        }
        // Zero means that the frame is complete and all its output is handed over. Other values
        // are a hint about how much input to pass next, which the Decoder does not need.
        return r == 0 ? Result::member_end : Result::more;
    }
    bool restart() override
    {
        // Only the session is reset, so the window limit set in the constructor holds for later
        // frames too.
        return ctx_ && !ZSTD_isError(ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only));
    }
    size_t magic_size() const override
    {
        return 4;
    }
    bool begins_member(const unsigned char *data) const override
    {
        // A skippable frame counts as a member of its own that yields no data. recognise() does
        // not accept one as the start of a stream.
        return memcmp(data, "\x28\xb5\x2f\xfd", 4) == 0 || skippable_frame(data, 4);
    }

  private:
    ZSTD_DCtx *ctx_;
};
#endif

#ifdef QOBTAR_BZIP2
// libbz2 checks each block's CRC and the stream's.
class Bzip2 : public Codec
{
  public:
    Bzip2() : Codec("bzip2")
    {
        restart();
    }
    ~Bzip2() override
    {
        if (ready_)
            BZ2_bzDecompressEnd(&bz_);
    }
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool) override
    {
        if (!ready_)
            return fail("out of memory");
        bz_.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
        bz_.avail_in = static_cast<unsigned>(std::min<size_t>(in_size, UINT32_MAX));
        bz_.next_out = reinterpret_cast<char *>(out);
        bz_.avail_out = static_cast<unsigned>(std::min<size_t>(out_size, UINT32_MAX));
        unsigned given_in = bz_.avail_in, given_out = bz_.avail_out;
        int r = BZ2_bzDecompress(&bz_);
        in += given_in - bz_.avail_in;
        in_size -= given_in - bz_.avail_in;
        out += given_out - bz_.avail_out;
        out_size -= given_out - bz_.avail_out;
        switch (r) {
        // BZ_OK also comes back when there was no input to work on, so a truncated stream is not
        // noticed here but by the Decoder's test for progress.
        case BZ_OK:
            return Result::more;
        case BZ_STREAM_END:
            return Result::member_end;
        case BZ_MEM_ERROR:
            return fail("out of memory");
        case BZ_DATA_ERROR_MAGIC:
            return fail("damaged header");
        default:
            return fail("damaged data (a check failed)");
        }
    }
    bool restart() override
    {
        // libbz2 has no reset, so the old state is freed and a new one made. bz_ has to be zeroed
        // in between, since null allocator pointers select malloc() and free(). If the init fails,
        // ready_ is false and the destructor leaves bz_ alone.
        if (ready_)
            BZ2_bzDecompressEnd(&bz_);
        bz_ = bz_stream{};
        ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
        return ready_;
    }
    size_t magic_size() const override
    {
        return 4;
    }
    bool begins_member(const unsigned char *data) const override
    {
        return memcmp(data, "BZh", 3) == 0 && data[3] >= '1' && data[3] <= '9';
    }

  private:
    bz_stream bz_{};
    bool ready_ = false;
};
#endif

#ifdef QOBTAR_LZ4
// liblz4 checks the blocks' and the content's checksums where a frame
// has them.
class Lz4 : public Codec
{
  public:
    Lz4() : Codec("lz4")
    {
        // Null marks a context that could not be made; run(), restart() and the destructor all
        // test for it.
        if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION)))
            ctx_ = nullptr;
    }
    ~Lz4() override
    {
        if (ctx_)
            LZ4F_freeDecompressionContext(ctx_);
    }
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool) override
    {
        if (!ctx_)
            return fail("out of memory");
        // LZ4F_decompress() reads the sizes as what is available and overwrites them with what it
        // used. Copies are passed, so that in_size and out_size can be reduced by those amounts
        // afterwards.
        size_t taken = in_size, given = out_size;
        size_t r = LZ4F_decompress(ctx_, out, &given, in, &taken, nullptr);
        in += taken;
        in_size -= taken;
        out += given;
        out_size -= given;
        if (LZ4F_isError(r)) {
            // The library's names for a wrong header, block or content checksum share this ending,
            // so one search covers them all.
            std::string what = LZ4F_getErrorName(r);
            if (what.find("Checksum_invalid") != std::string::npos)
                return fail("damaged data (a check failed)");
            return fail("damaged data (" + what + ")");
        }
        return r == 0 ? Result::member_end : Result::more;
    }
    bool restart() override
    {
        if (!ctx_)
            return false;
        LZ4F_resetDecompressionContext(ctx_);
        return true;
    }
    size_t magic_size() const override
    {
        return 4;
    }
    bool begins_member(const unsigned char *data) const override
    {
        return memcmp(data, "\x04\x22\x4d\x18", 4) == 0 || skippable_frame(data, 4);
    }

  private:
    LZ4F_dctx *ctx_ = nullptr;
};
#endif

// Null for a kind that is not built in. recognise() and built_in() use it as a plain test and drop
// the codec at once, so a constructor should stay cheap and must work with a default budget.
std::unique_ptr<Codec> codec_for(const std::string &kind, const codecs::Budget &budget = {})
{
    if (kind == "gzip") {
#ifdef QOBTAR_ISAL
        return std::make_unique<IsalGzip>();
#else
        return std::make_unique<ZlibGzip>();
#endif
    }
#ifdef QOBTAR_LZMA
    if (kind == "xz")
        return std::make_unique<Lzma>(false, budget);
#ifdef QOBTAR_LZIP
    if (kind == "lzip")
        return std::make_unique<Lzma>(true, budget);
#endif
#endif
#ifdef QOBTAR_ZSTD
    if (kind == "zstd")
        return std::make_unique<Zstd>(budget);
#endif
#ifdef QOBTAR_BZIP2
    if (kind == "bzip2")
        return std::make_unique<Bzip2>();
#endif
#ifdef QOBTAR_LZ4
    if (kind == "lz4")
        return std::make_unique<Lz4>();
#endif
    return nullptr;
}

} // namespace

// Empty for unknown data and also for a known format whose codec is not built in. SIZE matters:
// bzip2 is recognised from 10 bytes on, xz from 6 and lzip from 5, so a shorter first read can
// miss them.
std::string recognise(const unsigned char *data, size_t size)
{
    std::string kind;
    // Two of the magics are plain letters that an ordinary text could begin with. So lzip must
    // also have 0 or 1 in its fifth byte, and bzip2 a digit from 1 to 9 and one of two six-byte
    // marks.
    if (size >= 2 && gzip_magic(data))
        kind = "gzip";
    else if (starts(data, size,
                    "\xfd"
                    "7zXZ\0",
                    6))
        kind = "xz";
    else if (starts(data, size, "\x28\xb5\x2f\xfd", 4))
        kind = "zstd";
    else if (starts(data, size, "\x04\x22\x4d\x18", 4))
        kind = "lz4";
    else if (starts(data, size, "LZIP", 4) && size >= 5 && (data[4] == 0 || data[4] == 1))
        kind = "lzip";
    // A block's or the empty stream's magic after "BZh" and the block size.
    else if (starts(data, size, "BZh", 3) && size >= 10 && data[3] >= '1' && data[3] <= '9' &&
             (memcmp(data + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
              memcmp(data + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0))
        kind = "bzip2";
    return kind.empty() || !codec_for(kind) ? std::string() : kind;
}

// Lists the kinds that codec_for() can build, with a space before each but the first. With zlib
// and zstd alone this gives "gzip zstd (gzip: zlib)".
std::string built_in()
{
    std::string list;
    for (const char *kind : {"gzip", "xz", "zstd", "bzip2", "lz4", "lzip"})
        if (codec_for(kind))
            list += std::string(list.empty() ? "" : " ") + kind;
#ifdef QOBTAR_ISAL
    list += " (gzip: ISA-L)";
#else
    list += " (gzip: zlib)";
#endif
    return list;
}

// Raw input in, plain blocks out, member after member: what the thread
// runs, or the caller when there is one thread.
class Stream::Decoder
{
  public:
    Decoder(std::unique_ptr<Codec> codec, std::vector<unsigned char> first, Source source)
        : codec_(std::move(codec)), source_(std::move(source)),
          input_(new unsigned char[input_size])
    {
        // The bytes read to recognise the stream come first.
        first_ = std::move(first);
    }

    // Fills BLOCK with the next plain data; marks it last at the end or on
    // a failure.
    void fill(Block &block, Control &control)
    {
        // The size is worked out from the room left after the loop, so whatever was decoded before
        // a failure stays in the block. One block may hold data from several members.
        unsigned char *out = block.data.get();
        size_t room = block_size;
        block.size = 0;
        block.last = block.interrupted = false;
        block.failure.clear();
        // More input, unless what was decoded goes on first: a read may
        // wait, and the parser may need these bytes to ask for no more.
        auto more = [&] {
            // An empty block passes this test and goes on to read. So fill() returns a block
            // without data only if it is also the last one, and next() relies on that.
            if (room < block_size && first_.empty())
                return false;
            return read_more(block, control);
        };
        while (room > 0 && !block.last) {
            // Tested on every turn, including those where the codec only reports waiting. A codec
            // call or a read already under way is not cut short by this test.
            if (control.cancelled) {
                end(block, "interrupted", true);
                break;
            }
            if (in_size_ == 0 && !input_end_ && !more())
                break;
            if (!in_member_) {
                // Between members: zeros that pad the last block are
                // allowed; anything else must be the next member.
                while (in_size_ && *in_ == 0) {
                    ++in_;
                    --in_size_;
                }
                if (in_size_ == 0) {
                    // Only here, between members, is the end of the input a proper end of the
                    // stream. Inside a member it leads to the error for a stream cut short.
                    if (input_end_) {
                        block.last = true;
                        break;
                    }
                    continue;
                }
                // A magic can be split between two reads. If only the 1f of a gzip member has
                // arrived, more is read before it is judged; at the end of the input the same lone
                // byte is an error.
                if (in_size_ < codec_->magic_size() && !input_end_) {
                    if (!more())
                        break;
                    continue;
                }
                if (in_size_ < codec_->magic_size() || !codec_->begins_member(in_)) {
                    end(block, codec_->name() + ": data after the end of the compressed stream");
                    break;
                }
                if (started_ && !codec_->restart()) {
                    end(block, codec_->name() + ": out of memory");
                    break;
                }
                started_ = in_member_ = true;
            }
            // Kept to see whether the call moved at all, since a codec also answers more when it
            // neither took input nor produced output.
            const unsigned char *before_in = in_;
            size_t before_room = room;
            Codec::Result r = codec_->run(in_, in_size_, out, room, input_end_);
            if (r == Codec::Result::failed) {
                end(block, codec_->error());
                break;
            }
            if (r == Codec::Result::member_end) {
                in_member_ = false;
                continue;
            }
            if (r == Codec::Result::waiting || in_ != before_in || room != before_room)
                continue;
            // No progress: more input is needed, and there is none.
            if (input_end_) {
                // This applies even if all the plain data came out: a gzip file that lacks its
                // last four bytes yields its data and then this error, as its trailer never
                // completes.
                end(block, codec_->name() + ": the compressed stream is cut short");
                break;
            }
            if (!more())
                break;
        }
        block.size = block_size - room;
    }

  private:
    void end(Block &block, const std::string &why, bool interrupted = false)
    {
        block.last = true;
        block.failure = why;
        block.interrupted = interrupted;
    }

    // Reads more raw input after what is left; false when the block ended.
    bool read_more(Block &block, Control &control)
    {
        // What the codec left unread moves to the front, so that new input joins it without a gap.
        // The two ranges may overlap, hence memmove(). On the first call in_ is still null and
        // in_size_ is 0, so nothing moves.
        if (in_size_ && in_ != input_.get())
            memmove(input_.get(), in_, in_size_);
        in_ = input_.get();
        if (!first_.empty()) {
            // The first bytes may exceed the buffer, so they go in by pieces: 200 KiB into an
            // empty buffer gives 128 KiB now and 72 KiB on a later call. The source is not asked
            // until they are used up.
            size_t n = std::min(first_.size() - first_used_, input_size - in_size_);
            memcpy(input_.get() + in_size_, first_.data() + first_used_, n);
            in_size_ += n;
            first_used_ += n;
            if (first_used_ == first_.size())
                first_.clear();
            return true;
        }
        // The codec could not move on with a whole buffer of 128 KiB, so more input would not
        // help. Going on would also ask the source for zero bytes, and a result of 0 is taken for
        // the end of the input.
        if (in_size_ == input_size) {
            end(block, codec_->name() + ": damaged data");
            return false;
        }
        ssize_t got = source_(input_.get() + in_size_, input_size - in_size_, control);
        // The source reports failure through errno, as read() does. EINTR is not tried again but
        // ends the stream as an interrupt.
        if (got < 0) {
            bool interrupted = errno == EINTR;
            end(block, interrupted ? "interrupted" : strerror(errno), interrupted);
            return false;
        }
        // After this the source is not asked again, because the calls that lead here are made only
        // while input_end_ is false.
        if (got == 0)
            input_end_ = true;
        in_size_ += static_cast<size_t>(got);
        return true;
    }

    std::unique_ptr<Codec> codec_;
    Source source_;
    std::vector<unsigned char> first_;
    size_t first_used_ = 0;
    std::unique_ptr<unsigned char[]> input_;
    const unsigned char *in_ = nullptr;
    size_t in_size_ = 0;
    bool input_end_ = false;
    bool in_member_ = true; // the input begins with a member
    bool started_ = false;
};

// Null if KIND has no codec built in. Otherwise the stream takes over FIRST, the bytes already
// read, and SOURCE, which must go on right after them.
std::unique_ptr<Stream> Stream::open(const std::string &kind, std::vector<unsigned char> first,
                                     Source source, const codecs::Budget &budget)
{
    const bool threaded = budget.threads > 1;
    std::unique_ptr<Codec> codec = codec_for(kind, budget);
    if (!codec)
        return nullptr;
    std::unique_ptr<Stream> stream(new Stream);
    stream->decoder_ =
        std::make_unique<Decoder>(std::move(codec), std::move(first), std::move(source));
    stream->threaded_ = threaded;
    stream->control_.direct = !threaded;
    // The vector must keep its size from here on: the thread and the caller both use references
    // into it without holding the lock.
    stream->blocks_.resize(threaded ? blocks_in_flight : 1);
    for (size_t i = 0; i < stream->blocks_.size(); ++i) {
        stream->blocks_[i].data.reset(new unsigned char[block_size]);
        stream->free_.push_back(i);
    }
    if (threaded) {
        // Signals reach the parser's thread, whose waits they end.
        signals::SignalsBlocked blocked;
        // The thread uses the stream through a bare pointer, so it starts only after the decoder,
        // the blocks and free_ are set up, and the Stream must stay where it is while the thread
        // runs.
        stream->thread_ = std::thread([s = stream.get()] { s->produce(); });
    }
    return stream;
}

Stream::~Stream()
{
    if (thread_.joinable()) {
        control_.cancelled = true;
        changed_.notify_all();
        thread_.join();
    }
}

void Stream::produce()
{
    for (;;) {
        size_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return control_.cancelled || !free_.empty(); });
            if (control_.cancelled)
                return;
            slot = free_.back();
            free_.pop_back();
        }
        // From leaving free_ until it enters ready_, the block belongs to this thread alone. So it
        // is filled without the lock, and the caller can take other blocks meanwhile.
        Block &block = blocks_[slot];
        decoder_->fill(block, control_);
        // Read before the block is handed over, since from then on it belongs to the caller.
        bool last = block.last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One thread fills the blocks and ready_ is a queue, so they reach the caller in
            // stream order, in whatever order free_ gives out the slots.
            ready_.push_back(slot);
        }
        changed_.notify_all();
        if (last)
            return;
    }
}

// Gets the slot of the next block. With a thread, false means an interrupt came during the wait.
// Without one, an interrupt comes as an empty last block instead; next() returns -1 for both.
bool Stream::take(size_t &slot)
{
    if (!threaded_) {
        slot = 0;
        Block &block = blocks_[0];
        if (signals::interrupted()) {
            block.size = 0;
            block.last = block.interrupted = true;
            block.failure = "interrupted";
        } else {
            decoder_->fill(block, control_);
        }
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks already decoded are handed out without a look at the interrupt flag. While there are
    // none, the timed wait brings the loop back to the flag about every 100 ms, even if the thread
    // notifies nobody.
    while (ready_.empty()) {
        if (signals::interrupted()) {
            signals::waiting_for_input(false);
            return false;
        }
        signals::waiting_for_input(control_.waiting);
        changed_.wait_for(lock, poll_interval);
    }
    signals::waiting_for_input(false);
    slot = ready_.front();
    ready_.pop_front();
    return true;
}

// Returns the size of the next block, 0 at the end or -1 on a failure. The data stays valid only
// until the following call, which gives the block back to be filled again.
ssize_t Stream::next(const void **block)
{
    if (held_ != SIZE_MAX) {
        Block &previous = blocks_[held_];
        // A last block may carry data and a failure at once. If damage shows after 10240 good
        // bytes in it, one call returns 10240 and the next one -1.
        if (previous.last) {
            // Its data went on first; now what ended it.
            ended_ = true;
            error_ = previous.failure;
            interrupted_ = previous.interrupted;
        } else if (threaded_) {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(held_);
            changed_.notify_all();
        }
        held_ = SIZE_MAX;
    }
    // The end is final: each further call gives the same result and touches no block.
    if (ended_)
        return error_.empty() ? 0 : -1;
    size_t slot;
    // ended_ is left false here, so a later call looks for a block again.
    if (!take(slot)) {
        error_ = "interrupted";
        interrupted_ = true;
        return -1;
    }
    Block &got = blocks_[slot];
    // An empty block carries nothing but the ending, so that is reported at once instead of on the
    // following call.
    if (got.size == 0) {
        ended_ = got.last;
        error_ = got.failure;
        interrupted_ = got.interrupted;
        if (!got.last) {
            // (Cannot happen: a block is full or the last one.)
            error_ = "damaged data";
            ended_ = true;
        }
        return error_.empty() ? 0 : -1;
    }
    held_ = slot;
    // Counts plain bytes, up to the end of the block being returned.
    position_ += static_cast<int64_t>(got.size);
    *block = got.data.get();
    return static_cast<ssize_t>(got.size);
}

// Decodes the rest and drops it, so that the checks the codecs make further on, such as a gzip
// member's CRC-32, still run when no more data is wanted. Empty at a proper end, otherwise what
// went wrong.
std::string Stream::drain()
{
    const void *ignored;
    for (;;) {
        ssize_t got = next(&ignored);
        if (got < 0)
            return error_;
        if (got == 0)
            return {};
    }
}

} // namespace decompress
