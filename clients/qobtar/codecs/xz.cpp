// xz and lzip through liblzma: the multithreaded xz block encoder, and the
// xz (threaded where the stream has blocks) and lzip decoders.
#include "codecs/libraries.h"

#ifdef QOBTAR_LZMA
#include "core/handle.h"
#include "core/signals.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <lzma.h>
#include <vector>
#if LZMA_VERSION >= 50040000
#define QOBTAR_LZIP
#endif

namespace codecs
{

namespace
{

// Every liblzma coder's stream, encoder's or decoder's, allocating through
// HOOKS (which must outlive it, as liblzma keeps the pointer).
lzma_stream new_stream(const lzma_allocator *hooks)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = hooks;
    return stream;
}

// liblzma codes blocks of three dictionaries (24 MiB at preset 6) on
// threads of its own; this thread copies input in and writes what comes
// out. Its memory is about a block's input and output and one encoder per
// thread (liblzma counts 165 MiB a thread at preset 6); the thread count is
// lowered until it fits the budget.
class MultithreadedXz final : public Encoder
{
  public:
    MultithreadedXz(int fd, bool pad, unsigned threads, uint64_t limit) : fd_(fd), pad_(pad)
    {
        // Half of qobtar's memory limit (512 MiB by default), the rest left
        // to libarchive and the work.
        uint64_t memory_budget = limit ? limit / 2 : uint64_t(512) << 20;
        lzma_mt options = {};
        options.threads = std::max(1u, std::min(threads, 64u));
        options.preset = 6;
        options.check = LZMA_CHECK_CRC64;
        // lzma_code returns at least this often (ms), to look at the
        // interrupt flag.
        options.timeout = 100;
        while (options.threads > 1 && lzma_stream_encoder_mt_memusage(&options) > memory_budget)
            --options.threads;
        threads_ = options.threads;
        ready_ = lzma_stream_encoder_mt(&stream_, &options) == LZMA_OK;
        buffer_.resize(1 << 16);
    }
    ~MultithreadedXz() override
    {
        lzma_end(&stream_);
    }

    bool ready() const
    {
        return ready_;
    }

    bool write(const void *data, size_t size) override
    {
        if (abandoned_)
            return true;
        auto *bytes = static_cast<const uint8_t *>(data);
        // Into a pipe, the first block is short, so that its reader has data
        // within a second rather than after a whole block of 24 MiB (a
        // reader that wants the first bytes, as head does, before it goes).
        if (pad_ && taken_ < first_block) {
            size_t part = static_cast<size_t>(std::min<uint64_t>(size, first_block - taken_));
            stream_.next_in = bytes;
            stream_.avail_in = part;
            if (!code(LZMA_RUN))
                return false;
            taken_ += part;
            bytes += part;
            size -= part;
            if (taken_ == first_block && !code(LZMA_FULL_BARRIER))
                return false;
        }
        stream_.next_in = bytes;
        stream_.avail_in = size;
        return size == 0 || code(LZMA_RUN);
    }
    bool finish() override
    {
        if (abandoned_)
            return true;
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        if (!code(LZMA_FINISH))
            return false;
        if (pad_ && !write_padding(fd_, total_))
            return fail(pipeline::error_of(errno, "Write error"));
        return true;
    }
    void abandon() override
    {
        abandoned_ = true;
        lzma_end(&stream_); // joins its threads
        stream_ = new_stream(&hooks_);
    }

  private:
    bool code(lzma_action action)
    {
        for (;;) {
            if (signals::interrupted())
                return action == LZMA_FINISH ? cut_short() : true;
            stream_.next_out = buffer_.data();
            stream_.avail_out = buffer_.size();
            lzma_ret r = lzma_code(&stream_, action);
            size_t made = buffer_.size() - stream_.avail_out;
            if (made && !write_all(fd_, buffer_.data(), made))
                return fail(pipeline::error_of(errno, "Write error"));
            // A block takes seconds before anything comes out: a reader
            // that went meanwhile is seen now, not at the next block.
            if (!made && signals::output_closed(fd_))
                return fail(pipeline::error_of(EPIPE, "Write error"));
            total_ += made;
            if (r == LZMA_STREAM_END)
                return true;
            if (r != LZMA_OK)
                return fail(pipeline::error_of(r == LZMA_MEM_ERROR ? ENOMEM : EIO,
                                               allocator_.reason("xz encoder failed")));
            if (action == LZMA_RUN && stream_.avail_in == 0)
                return true;
        }
    }

    static constexpr uint64_t first_block = 1 << 20;

    int fd_;
    bool pad_;                         // not a regular file
    uint64_t taken_ = 0;               // of the first block
    memory::CodecAllocator allocator_; // liblzma's memory, its workers' too
    lzma_allocator hooks_ = memory::lzma_hooks(allocator_);
    lzma_stream stream_ = new_stream(&hooks_);
    std::vector<uint8_t> buffer_;
    uint64_t total_ = 0;
    unsigned threads_ = 1;
    bool ready_ = false;
    bool abandoned_ = false;
};

} // namespace

std::unique_ptr<Encoder> xz_encoder(const EncoderSetup &setup)
{
    auto xz = std::make_unique<MultithreadedXz>(setup.fd, !setup.regular, setup.threads,
                                                setup.memory_limit);
    if (!xz->ready())
        return nullptr;
    return xz;
}

} // namespace codecs

namespace decompress
{

namespace
{

using codecs::new_stream;

std::string memory_text(uint64_t bytes)
{
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

// A block header is at most this long.
constexpr size_t block_header_max = 1024;

// The memory the block whose header ends TAIL (TAIL_SIZE bytes) needs to be decoded, or 0
// where TAIL ends no header. Its first byte gives a header's size, and its
// CRC-32 confirms it.
uint64_t block_need(const uint8_t *tail, size_t tail_size)
{
    for (size_t size = 8; size <= std::min(tail_size, block_header_max); size += 4) {
        const uint8_t *header = tail + tail_size - size;
        if (lzma_block_header_size_decode(header[0]) != size)
            continue;
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block = {};
        block.version = 1;
        block.check = LZMA_CHECK_NONE; // (the header does not depend on it)
        block.filters = filters;
        block.header_size = static_cast<uint32_t>(size);
        if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK)
            continue;
        uint64_t need = lzma_raw_decoder_memusage(filters);
        for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
            free(filters[i].options); // liblzma's, from malloc
        return need == UINT64_MAX ? 0 : need;
    }
    return 0;
}

// xz (each stream's blocks on every thread where the stream has them in
// its headers, as xz -T writes them) and lzip, through liblzma. Each
// checks its CRC and sizes.
class Lzma : public Codec
{
  public:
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
        lzma_ret r = lzma_code(&strm_, finish ? LZMA_FINISH : LZMA_RUN);
        keep_tail(in, static_cast<size_t>(strm_.next_in - in));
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
            // The threaded decoder counts only what it holds: the block it
            // refused needs what its header says.
            return fail("needs " +
                        memory_text(std::max(lzma_memusage(&strm_),
                                             lzip_ ? 0 : block_need(tail_, tail_size_))) +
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
        lzma_end(&strm_);
        strm_ = new_stream(&hooks_);
        ready_ = false;
        return true;
    }
    size_t magic_size() const override
    {
        return lzip_ ? 4 : 6;
    }
    bool begins_member(const unsigned char *data) const override
    {
        return lzip_ ? memcmp(data, "LZIP", 4) == 0
                     : memcmp(data,
                              "\xfd"
                              "7zXZ\0",
                              6) == 0;
    }

  private:
    // The last bytes taken, which end the header of a block refused for
    // the limit; kept without allocating on the decoding thread.
    void keep_tail(const uint8_t *taken, size_t size)
    {
        if (size >= block_header_max) {
            memcpy(tail_, taken + size - block_header_max, block_header_max);
            tail_size_ = block_header_max;
            return;
        }
        if (tail_size_ + size > block_header_max) {
            size_t drop = tail_size_ + size - block_header_max;
            memmove(tail_, tail_ + drop, tail_size_ - drop);
            tail_size_ -= drop;
        }
        memcpy(tail_ + tail_size_, taken, size);
        tail_size_ += size;
    }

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
    lzma_allocator hooks_ = memory::lzma_hooks(allocator_);
    lzma_stream strm_ = new_stream(&hooks_);
    uint8_t tail_[block_header_max];
    size_t tail_size_ = 0;
};

} // namespace

std::unique_ptr<Codec> xz_decoder(bool lzip, const codecs::Budget &budget)
{
#ifndef QOBTAR_LZIP
    if (lzip)
        return nullptr;
#endif
    return std::make_unique<Lzma>(lzip, budget);
}

} // namespace decompress

#else

namespace codecs
{
std::unique_ptr<Encoder> xz_encoder(const EncoderSetup &)
{
    return nullptr;
}
} // namespace codecs

namespace decompress
{
std::unique_ptr<Codec> xz_decoder(bool, const codecs::Budget &)
{
    return nullptr;
}
} // namespace decompress

#endif
