// zstd, both directions, through libzstd: the encoder with its frame
// checksum (libarchive's own zstd writer leaves it out), on libzstd's
// workers, and the decoder.
#include "codecs/libraries.h"

#ifdef QOBTAR_ZSTD
#include "core/handle.h"
#include "core/signals.h"

#include <algorithm>
#include <cstring>
#include <zstd.h>
#include <zstd_errors.h>

namespace codecs
{

namespace
{

ZSTD_CStream *new_encoder(memory::CodecAllocator &allocator)
{
    return ZSTD_createCStream_advanced(memory::zstd_hooks(allocator));
}

// libzstd's streaming encoder. With workers, libzstd codes jobs of several
// MiB on threads of its own while this thread only copies input in; with
// none (one thread), everything is coded here, as before.
class Zstd final : public Encoder
{
  public:
    // More workers would only hold more jobs in memory (each a few MiB).
    static constexpr unsigned max_workers = 16;

    Zstd(int fd, unsigned threads) : fd_(fd), stream_(new_encoder(allocator_))
    {
        set_up(threads);
        buffer_.resize(ZSTD_CStreamOutSize());
    }
    ~Zstd() override
    {
        ZSTD_freeCStream(stream_);
    }

    bool pads_itself() const override
    {
        return false; // the tar stream inside is padded, as before
    }

    bool write(const void *data, size_t size) override
    {
        return abandoned_ || put(data, size, ZSTD_e_continue);
    }
    bool finish() override
    {
        return abandoned_ || put(nullptr, 0, ZSTD_e_end);
    }
    void abandon() override
    {
        // Freeing the stream waits for the workers' jobs in flight (tens
        // of milliseconds each) and ends their threads.
        abandoned_ = true;
    }

  private:
    void set_up(unsigned threads)
    {
        // libarchive's default level; the checksum is the point.
        ZSTD_CCtx_setParameter(stream_, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(stream_, ZSTD_c_checksumFlag, 1);
        workers_ = threads > 1;
        if (workers_) {
            ZSTD_CCtx_setParameter(stream_, ZSTD_c_nbWorkers,
                                   static_cast<int>(std::min(threads, max_workers)));
            // Jobs of 4 MiB, each primed with the 1 MiB before it: two
            // thirds of the memory of libzstd's 8 MiB jobs primed with
            // 256 KiB, in the same time, and an archive smaller than a
            // single thread's.
            ZSTD_CCtx_setParameter(stream_, ZSTD_c_jobSize, 4 << 20);
            ZSTD_CCtx_setParameter(stream_, ZSTD_c_overlapLog, 8);
        }
    }

    // The first call starts libzstd's workers, with the caught signals
    // blocked. Where they cannot be started, the stream is coded on this
    // thread.
    size_t start(ZSTD_outBuffer &out, ZSTD_inBuffer &in, ZSTD_EndDirective mode)
    {
        started_ = true;
        size_t left;
        {
            signals::SignalsBlocked blocked;
            left = ZSTD_compressStream2(stream_, &out, &in, mode);
        }
        if (ZSTD_isError(left) && workers_ && out.pos == 0 && in.pos == 0 &&
            !ZSTD_isError(ZSTD_CCtx_reset(stream_, ZSTD_reset_session_and_parameters))) {
            set_up(1);
            left = ZSTD_compressStream2(stream_, &out, &in, mode);
        }
        return left;
    }

    bool put(const void *data, size_t size, ZSTD_EndDirective mode)
    {
        ZSTD_inBuffer in = {data, size, 0};
        for (;;) {
            if (signals::interrupted())
                return mode == ZSTD_e_end ? cut_short() : true; // the caller ends the archive
            ZSTD_outBuffer out = {buffer_.data(), buffer_.size(), 0};
            size_t left =
                started_ ? ZSTD_compressStream2(stream_, &out, &in, mode) : start(out, in, mode);
            if (ZSTD_isError(left))
                return fail(
                    pipeline::error_of(allocator_.refused() ? ENOMEM : EIO,
                                       "zstd: " + allocator_.reason(ZSTD_getErrorName(left))));
            if (!write_all(fd_, buffer_.data(), out.pos))
                return fail(pipeline::error_of(errno, "Write error"));
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                return true;
        }
    }

    int fd_;
    memory::CodecAllocator allocator_; // libzstd's memory, its workers' too
    ZSTD_CStream *stream_;
    std::string buffer_;
    bool workers_ = false;
    bool started_ = false;
    bool abandoned_ = false;
};

} // namespace

std::unique_ptr<Encoder> zstd_encoder(const EncoderSetup &setup)
{
    return std::make_unique<Zstd>(setup.fd, setup.threads);
}

} // namespace codecs

namespace decompress
{

namespace
{

ZSTD_DCtx *new_decoder(memory::CodecAllocator &allocator)
{
    return ZSTD_createDCtx_advanced(memory::zstd_hooks(allocator));
}

// Each frame's checksum, where it has one, is checked by libzstd.
class Zstd : public Codec
{
    static constexpr int max_window_log = sizeof(size_t) == 4 ? 30 : 31;

  public:
    explicit Zstd(const codecs::Budget &budget) : Codec("zstd"), ctx_(new_decoder(allocator_))
    {
        if (ctx_ && budget.memory_limit) {
            // The largest window that fits in half the limit.
            int log = 10;
            while (log < max_window_log && (uint64_t(2) << log) <= budget.memory_limit / 2)
                ++log;
            ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, log);
        } else if (ctx_) {
            ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, max_window_log);
        }
    }
    ~Zstd() override
    {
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
        return r == 0 ? Result::member_end : Result::more;
    }
    bool restart() override
    {
        return ctx_ && !ZSTD_isError(ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only));
    }
    size_t magic_size() const override
    {
        return 4;
    }
    bool begins_member(const unsigned char *data) const override
    {
        return memcmp(data, "\x28\xb5\x2f\xfd", 4) == 0 || skippable_frame(data, 4);
    }

  private:
    ZSTD_DCtx *ctx_;
};

} // namespace

std::unique_ptr<Codec> zstd_decoder(const codecs::Budget &budget)
{
    return std::make_unique<Zstd>(budget);
}

} // namespace decompress

#else

namespace codecs
{
std::unique_ptr<Encoder> zstd_encoder(const EncoderSetup &)
{
    return nullptr;
}
} // namespace codecs

namespace decompress
{
std::unique_ptr<Codec> zstd_decoder(const codecs::Budget &)
{
    return nullptr;
}
} // namespace decompress

#endif
