#include "codecs/compress.h"
#include "core/handle.h"

#include "core/errors.h"
#include "core/signals.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#ifdef QOBTAR_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef QOBTAR_LZMA
#include <lzma.h>
#endif
#ifdef QOBTAR_ZSTD
#include <zstd.h>
#endif

namespace codecs
{

namespace
{

using namespace std::chrono_literals;

// How often a wait looks at the interrupt flag (a condition variable
// cannot be woken from a signal handler).
constexpr auto interrupt_poll = 50ms;

// Zeros up to the next whole block after TOTAL bytes, as libarchive pads
// what does not go to a regular file.
bool write_padding(int fd, uint64_t total)
{
    static const char zeros[padded_block] = {};
    size_t rest = static_cast<size_t>(total % padded_block);
    return rest == 0 || write_all(fd, zeros, padded_block - rest);
}

// A thread with the signals qobtar catches blocked, so that they reach
// the main thread (a blocking read there ends with EINTR) or the watchdog.
template <class Function> std::thread codec_thread(Function function)
{
    signals::SignalsBlocked blocked;
    return std::thread(std::move(function));
}

// Runs FUNCTION with the caught signals blocked: libraries that start their
// own threads on first use (libzstd) start them that way.
template <class Function> auto with_signals_blocked(Function function)
{
    signals::SignalsBlocked blocked;
    return function();
}

// --- gzip: parallel deflate -------------------------------------------------------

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
    bool done = false;
};

// The pieces the stream is cut into. At 512 KiB a block, zlib's 32 KiB of
// priming is a sixteenth more work; libdeflate's blocks, which start
// without it, come out smaller than gzip -6's whole stream.
constexpr size_t gzip_block_size = 512 * 1024;
constexpr size_t gzip_window = 32 * 1024;
constexpr int gzip_level = 6; // gzip's default, and libarchive's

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
    BlockCoder() : compressor_(libdeflate_alloc_compressor(gzip_level))
    {
        checking_ = inflateInit2(&check_, -15) == Z_OK;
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
    BlockCoder()
    {
        // memLevel 9: the larger hash table's shorter chains took a
        // tenth less time than 8, the archive within 0.2 % of the size.
        ready_ = deflateInit2(&stream_, gzip_level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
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
// into one deflate stream; the last one ends it. The writer thread puts
// them out in order and combines their CRC-32s. Blocks come from a fixed
// pool: the one being filled, the ones being deflated and the ones waiting
// to be written.
class ParallelGzip final : public Encoder
{
  public:
    ParallelGzip(int fd, bool pad, unsigned workers) : fd_(fd), pad_(pad)
    {
        for (unsigned i = 0; i < workers; ++i) {
            coders_.push_back(std::make_unique<BlockCoder>());
            if (!coders_.back()->ready()) {
                failed_setup_ = true;
                return;
            }
        }
        // Enough blocks that a worker or the writer held back by the rest
        // of a busy machine does not stop the others at once: with two
        // small blocks a worker the pool ran dry and qobtar took 1.3 times
        // pigz's time on two loaded cores; four of 512 KiB hold as much of
        // the stream as the eight of 256 KiB that kept pigz's pace.
        size_t count = 4 * workers + 4;
        blocks_.resize(count);
        for (GzipBlock &block : blocks_) {
            block.in.reset(new unsigned char[gzip_block_size]);
            if (BlockCoder::wants_dictionary)
                block.dictionary.reset(new unsigned char[gzip_window]);
            block.out.resize(coders_.front()->out_bound());
            free_.push_back(&block);
        }
        if (BlockCoder::wants_dictionary)
            tail_.reset(new unsigned char[gzip_window]);
        for (auto &coder : coders_)
            workers_.push_back(codec_thread([this, &coder] { work(*coder); }));
        writer_ = codec_thread([this] { write_out(); });
    }

    ~ParallelGzip() override
    {
        abandon();
    }

    bool ready() const
    {
        return !failed_setup_;
    }

    bool write(const void *data, size_t size) override
    {
        auto *bytes = static_cast<const unsigned char *>(data);
        while (size > 0) {
            if (!filling_ && !take_free_block())
                return false;
            if (dropping_)
                return true;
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
        if (finished_)
            return !failed();
        if (!filling_ && !take_free_block())
            return false;
        if (dropping_)
            return cut_short();
        submit(true);
        finished_ = true;
        // The writer ends after the last block; an interrupt ends the wait.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!written_all_ && !error_number_) {
                if (signals::interrupted()) {
                    lock.unlock();
                    abandon();
                    return cut_short();
                }
                block_freed_.wait_for(lock, interrupt_poll);
            }
        }
        if (writer_.joinable())
            writer_.join();
        stop_workers();
        return !failed();
    }

    void abandon() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
            stopping_ = true;
        }
        work_ready_.notify_all();
        block_done_.notify_all();
        block_freed_.notify_all();
        if (writer_.joinable())
            writer_.join();
        stop_workers();
        dropping_ = true;
    }

  private:
    bool failed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_number_)
            errno = error_number_;
        return error_number_ != 0;
    }

    // A block to fill, once the writer has freed one. False when the
    // output failed; on an interrupt, what comes is dropped.
    bool take_free_block()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (free_.empty() && !error_number_) {
            if (signals::interrupted()) {
                dropping_ = true;
                return true;
            }
            block_freed_.wait_for(lock, interrupt_poll);
        }
        if (error_number_) {
            errno = error_number_;
            return false;
        }
        filling_ = free_.back();
        free_.pop_back();
        return true;
    }

    // Hands the block being filled to the workers, with the window before it.
    void submit(bool last)
    {
        GzipBlock *block = filling_;
        filling_ = nullptr;
        block->last = last;
        block->done = false;
        if (tail_size_)
            memcpy(block->dictionary.get(), tail_.get(), tail_size_);
        block->dictionary_size = tail_size_;
        // Every block but the last is full, so its own last 32 KiB is the
        // next one's window.
        if (tail_ && block->in_size >= gzip_window) {
            memcpy(tail_.get(), block->in.get() + block->in_size - gzip_window, gzip_window);
            tail_size_ = gzip_window;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            todo_.push_back(block);
            order_.push_back(block);
        }
        work_ready_.notify_one();
    }

    void stop_workers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread &worker : workers_)
            if (worker.joinable())
                worker.join();
    }

    void work(BlockCoder &coder)
    {
        for (;;) {
            GzipBlock *block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_ready_.wait(lock, [this] { return !todo_.empty() || stopping_; });
                if (abandoned_ || todo_.empty())
                    return;
                block = todo_.front();
                todo_.pop_front();
            }
            bool ok = coder.deflate(*block);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                block->done = true;
                if (!ok && !error_number_) {
                    error_number_ = BlockCoder::failure_number;
                    error_text_ = BlockCoder::failure_text;
                }
            }
            block_done_.notify_all();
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
        bool header_written = false;
        uint32_t crc = 0;
        uint64_t length = 0;
        uint64_t total = 0;
        for (;;) {
            GzipBlock *block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                block_done_.wait(lock, [this] {
                    return abandoned_ || (!order_.empty() && order_.front()->done);
                });
                if (abandoned_ || error_number_)
                    return;
                block = order_.front();
            }
            bool ok = true;
            if (!header_written) {
                ok = write_all(fd_, header, sizeof header);
                header_written = true;
                total += sizeof header;
            }
            ok = ok && write_all(fd_, block->out.data(), block->out_size);
            total += block->out_size;
            crc = static_cast<uint32_t>(
                crc32_combine(crc, block->crc, static_cast<z_off_t>(block->in_size)));
            length += block->in_size;
            bool last = block->last;
            if (ok && last) {
                unsigned char trailer[8];
                for (int i = 0; i < 4; ++i) {
                    trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
                    trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
                }
                ok = write_all(fd_, trailer, sizeof trailer);
                total += sizeof trailer;
                ok = ok && (!pad_ || write_padding(fd_, total));
            }
            int reason = ok ? 0 : errno;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                order_.pop_front();
                block->in_size = 0;
                free_.push_back(block);
                if (!ok) {
                    error_number_ = reason;
                    error_text_ = "Write error";
                }
                written_all_ = ok && last;
            }
            block_freed_.notify_all();
            if (!ok || last)
                return;
        }
    }

    int fd_;
    bool pad_;
    std::vector<GzipBlock> blocks_;
    std::vector<std::unique_ptr<BlockCoder>> coders_; // one per worker
    bool failed_setup_ = false;

    // The main thread's own: the block it fills and the window for the next.
    GzipBlock *filling_ = nullptr;
    std::unique_ptr<unsigned char[]> tail_;
    size_t tail_size_ = 0;
    bool dropping_ = false; // interrupted or abandoned: take and drop
    bool finished_ = false;

    std::mutex mutex_; // guards everything below, and the error
    std::condition_variable work_ready_;
    std::condition_variable block_done_;
    std::condition_variable block_freed_;
    std::vector<GzipBlock *> free_;
    std::deque<GzipBlock *> todo_;  // for the workers, oldest first
    std::deque<GzipBlock *> order_; // for the writer, in the stream's order
    bool stopping_ = false;
    bool abandoned_ = false;
    bool written_all_ = false;

    std::vector<std::thread> workers_;
    std::thread writer_;
};

// --- zstd: libzstd's workers ------------------------------------------------------

#ifdef QOBTAR_ZSTD
// libzstd's streaming encoder with its frame checksum, which libarchive's
// own zstd writer leaves out. With workers, libzstd codes jobs of several
// MiB on threads of its own while this thread only copies input in; with
// none (one thread), everything is coded here, as before.
class Zstd final : public Encoder
{
  public:
    // More workers would only hold more jobs in memory (each a few MiB).
    static constexpr unsigned max_workers = 16;

    Zstd(int fd, unsigned threads) : fd_(fd), stream_(ZSTD_createCStream())
    {
        // libarchive's default level; the checksum is the point.
        ZSTD_CCtx_setParameter(stream_, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(stream_, ZSTD_c_checksumFlag, 1);
        if (threads > 1) {
            ZSTD_CCtx_setParameter(stream_, ZSTD_c_nbWorkers,
                                   static_cast<int>(std::min(threads, max_workers)));
            // Jobs of 4 MiB, each primed with the 1 MiB before it: two
            // thirds of the memory of libzstd's 8 MiB jobs primed with
            // 256 KiB, in the same time, and an archive smaller than a
            // single thread's.
            ZSTD_CCtx_setParameter(stream_, ZSTD_c_jobSize, 4 << 20);
            ZSTD_CCtx_setParameter(stream_, ZSTD_c_overlapLog, 8);
        }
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
        return !abandoned_ && put(data, size, ZSTD_e_continue);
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
    bool put(const void *data, size_t size, ZSTD_EndDirective mode)
    {
        ZSTD_inBuffer in = {data, size, 0};
        for (;;) {
            if (signals::interrupted())
                return mode == ZSTD_e_end ? cut_short() : true; // the caller ends the archive
            ZSTD_outBuffer out = {buffer_.data(), buffer_.size(), 0};
            size_t left;
            if (!started_) {
                // The first call starts libzstd's workers.
                started_ = true;
                left = with_signals_blocked(
                    [&] { return ZSTD_compressStream2(stream_, &out, &in, mode); });
            } else {
                left = ZSTD_compressStream2(stream_, &out, &in, mode);
            }
            if (ZSTD_isError(left)) {
                error_number_ = EIO;
                error_text_ = std::string("zstd: ") + ZSTD_getErrorName(left);
                errno = EIO;
                return false;
            }
            if (!write_all(fd_, buffer_.data(), out.pos)) {
                error_number_ = errno;
                return false;
            }
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                return true;
        }
    }

    int fd_;
    ZSTD_CStream *stream_;
    std::string buffer_;
    bool started_ = false;
    bool abandoned_ = false;
};
#endif

// --- xz: liblzma's multithreaded block encoder ------------------------------------

#ifdef QOBTAR_LZMA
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
        stream_.next_in = static_cast<const uint8_t *>(data);
        stream_.avail_in = size;
        return code(LZMA_RUN);
    }
    bool finish() override
    {
        if (abandoned_)
            return true;
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        if (!code(LZMA_FINISH))
            return false;
        if (pad_ && !write_padding(fd_, total_)) {
            error_number_ = errno;
            return false;
        }
        return true;
    }
    void abandon() override
    {
        abandoned_ = true;
        lzma_end(&stream_); // joins its threads
        stream_ = LZMA_STREAM_INIT;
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
            if (made && !write_all(fd_, buffer_.data(), made)) {
                error_number_ = errno;
                return false;
            }
            total_ += made;
            if (r == LZMA_STREAM_END)
                return true;
            if (r != LZMA_OK) {
                error_number_ = r == LZMA_MEM_ERROR ? ENOMEM : EIO;
                error_text_ = "xz encoder failed";
                errno = error_number_;
                return false;
            }
            if (action == LZMA_RUN && stream_.avail_in == 0)
                return true;
        }
    }

    int fd_;
    bool pad_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<uint8_t> buffer_;
    uint64_t total_ = 0;
    unsigned threads_ = 1;
    bool ready_ = false;
    bool abandoned_ = false;
};
#endif

// --- the rest: libarchive's filter on a thread of its own ----------------------

struct WriterFree {
    void operator()(struct archive *a) const
    {
        archive_write_free(a);
    }
};

// libarchive's filter, unchanged, run by a second writer (raw format, one
// member) on a codec thread; the tar stream reaches it through a bounded
// queue of blocks. The output is what the filter makes on the main thread.
class FilterThread final : public Encoder
{
  public:
    static constexpr size_t blocks = 8;

    FilterThread(const EncoderSetup &setup, std::string &error) : fd_(setup.fd)
    {
        raw_.reset(archive_write_new());
        struct archive *a = raw_.get();
        if (archive_write_set_format_raw(a) != ARCHIVE_OK ||
            archive_write_add_filter(a, setup.filter) < ARCHIVE_WARN) {
            error = library_error(a);
            return;
        }
        if (setup.lz4_block_checksum)
            archive_write_set_filter_option(a, "lz4", "block-checksum", "1");
        if (!setup.pad)
            archive_write_set_bytes_in_last_block(a, 1);
        if (archive_write_open(a, this, nullptr, output, nullptr) != ARCHIVE_OK) {
            error = library_error(a);
            return;
        }
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_pathname(entry, "data");
        int r = archive_write_header(a, entry);
        archive_entry_free(entry);
        if (r != ARCHIVE_OK) {
            error = library_error(a);
            return;
        }
        for (size_t i = 0; i < blocks; ++i) {
            std::string block;
            block.reserve(stream_block);
            free_.push_back(std::move(block));
        }
        thread_ = codec_thread([this] { run(); });
    }

    ~FilterThread() override
    {
        abandon();
    }

    bool ready() const
    {
        return thread_.joinable();
    }

    bool write(const void *data, size_t size) override
    {
        auto *bytes = static_cast<const char *>(data);
        while (size > 0) {
            if (!has_block_ && !take_free_block())
                return false;
            if (dropping_)
                return true;
            size_t part = std::min(size, stream_block - filling_.size());
            filling_.append(bytes, part);
            bytes += part;
            size -= part;
            if (filling_.size() == stream_block)
                submit();
        }
        return true;
    }

    bool finish() override
    {
        if (dropping_)
            return cut_short();
        if (has_block_ && !filling_.empty())
            submit();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ending_ = true;
            changed_.notify_all();
            // The filter's close may take long (all of lzma's last block);
            // an interrupt ends the wait.
            while (!closed_ && !error_number_) {
                if (signals::interrupted()) {
                    lock.unlock();
                    abandon();
                    return cut_short();
                }
                changed_.wait_for(lock, interrupt_poll);
            }
        }
        if (thread_.joinable())
            thread_.join();
        return !failed();
    }

    void abandon() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        dropping_ = true;
        // Closing would flush the filter: nothing more may reach the output.
        if (raw_)
            archive_write_fail(raw_.get());
    }

  private:
    static la_ssize_t output(struct archive *a, void *self, const void *data, size_t size)
    {
        auto &me = *static_cast<FilterThread *>(self);
        {
            std::lock_guard<std::mutex> lock(me.mutex_);
            if (me.abandoned_)
                return static_cast<la_ssize_t>(size);
        }
        if (!write_all(me.fd_, data, size)) {
            archive_set_error(a, errno, "Write error");
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }

    bool failed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_number_)
            errno = error_number_;
        return error_number_ != 0;
    }

    bool take_free_block()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (free_.empty() && !error_number_) {
            if (signals::interrupted()) {
                dropping_ = true;
                return true;
            }
            changed_.wait_for(lock, interrupt_poll);
        }
        if (error_number_) {
            errno = error_number_;
            return false;
        }
        filling_ = std::move(free_.back());
        free_.pop_back();
        filling_.clear();
        has_block_ = true;
        return true;
    }

    void submit()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(filling_));
        }
        has_block_ = false;
        changed_.notify_all();
    }

    void run()
    {
        struct archive *a = raw_.get();
        for (;;) {
            std::string block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return abandoned_ || ending_ || !queue_.empty(); });
                if (abandoned_)
                    return;
                if (queue_.empty())
                    break; // ending, and everything taken
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            bool ok = archive_write_data(a, block.data(), block.size()) >= 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                free_.push_back(std::move(block));
                if (!ok)
                    fail(a);
            }
            changed_.notify_all();
            if (!ok)
                return;
        }
        bool ok = archive_write_close(a) == ARCHIVE_OK;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ok && !abandoned_)
                fail(a);
            closed_ = ok;
        }
        changed_.notify_all();
    }

    // Under the lock.
    void fail(struct archive *a)
    {
        error_number_ = archive_errno(a) > 0 ? archive_errno(a) : EIO;
        const char *text = archive_error_string(a);
        error_text_ = text ? text : "Write error";
    }

    int fd_;
    std::unique_ptr<struct archive, WriterFree> raw_;
    std::thread thread_;

    // The main thread's own.
    std::string filling_;
    bool has_block_ = false;
    bool dropping_ = false;

    std::mutex mutex_; // guards what follows, and the error
    std::condition_variable changed_;
    std::vector<std::string> free_;
    std::deque<std::string> queue_;
    bool ending_ = false;
    bool abandoned_ = false;
    bool closed_ = false;
};

} // namespace

bool has_encoder(int filter, unsigned threads)
{
    if (filter == ARCHIVE_FILTER_NONE)
        return false;
#ifdef QOBTAR_ZSTD
    if (filter == ARCHIVE_FILTER_ZSTD)
        return true;
#endif
    return threads > 1;
}

std::unique_ptr<Encoder> make_encoder(const EncoderSetup &setup, std::string &error)
{
    if (setup.filter == ARCHIVE_FILTER_NONE)
        return nullptr;
#ifdef QOBTAR_ZSTD
    if (setup.filter == ARCHIVE_FILTER_ZSTD)
        return std::make_unique<Zstd>(setup.fd, setup.threads);
#endif
    if (setup.threads <= 1)
        return nullptr;
    if (setup.filter == ARCHIVE_FILTER_GZIP) {
        auto gzip = std::make_unique<ParallelGzip>(setup.fd, setup.pad, setup.threads);
        if (!gzip->ready()) {
            error = "cannot set up the deflate workers";
            return nullptr;
        }
        return gzip;
    }
#ifdef QOBTAR_LZMA
    if (setup.filter == ARCHIVE_FILTER_XZ) {
        auto xz = std::make_unique<MultithreadedXz>(setup.fd, setup.pad, setup.threads,
                                                    setup.memory_limit);
        if (!xz->ready()) {
            error = "cannot set up liblzma's threaded encoder";
            return nullptr;
        }
        return xz;
    }
#endif
    auto filter = std::make_unique<FilterThread>(setup, error);
    if (!filter->ready()) {
        if (error.empty())
            error = "cannot start the compressor's thread";
        return nullptr;
    }
    return filter;
}

} // namespace codecs
