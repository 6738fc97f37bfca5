// qobtar's own decompression of an archive's outer layer: gzip, xz, zstd,
// bzip2, lz4 and lzip, recognised by their first bytes, each through its
// own library (gzip through ISA-L where it is built in). The stream is
// decoded in a thread of its own, ahead of the format parser, through a
// fixed number of blocks in flight; with one thread it is decoded in the
// caller's thread, block by block, by the same code.
//
// Every stream is read to the end of its input: each member or frame is
// checked as its library allows, zeros between members are allowed, and
// anything else after the last member is an error, as is a stream cut
// short. What was decoded before a failure is handed on first.
#pragma once

#include "codecs/codecs.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace decompress
{

// What a source and its stream share.
struct Control {
    // The source must give up soon (EINTR) once this is set.
    std::atomic<bool> cancelled{false};
    // In the decoding thread: the source waits for input that may
    // legitimately take long (a pipe). The stream tells the watchdog only
    // while the parser waits for it in turn: a parser that loops on what
    // it has is still a stall.
    std::atomic<bool> waiting{false};
    // No thread of its own: the source tells the watchdog itself.
    bool direct = false;
};

// Raw input: up to SIZE bytes into BUFFER; 0 at the end, -1 with errno set.
using Source = std::function<ssize_t(unsigned char *buffer, size_t size, Control &control)>;

class Codec;

// The compressor whose stream begins with DATA, or "" when none that is
// decoded here (libarchive's own filters see to the rest). SIZE bytes
// are enough when they are 16, or all there is.
std::string recognise(const unsigned char *data, size_t size);

// What the build decodes itself, for --version and the tests.
std::string built_in();

// The plain stream of a compressed input.
class Stream
{
  public:
    // Decodes input that begins with FIRST (bytes already read) and goes on
    // with SOURCE. KIND is what recognise() said. In a thread of its
    // own where BUDGET has more than one. Null when KIND cannot be decoded
    // here.
    static std::unique_ptr<Stream> open(const std::string &kind, std::vector<unsigned char> first,
                                        Source source, const codecs::Budget &budget);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // The next block of plain data: its size (> 0) with BLOCK set; 0 at
    // the end; -1 on a failure that error() describes. The block stays
    // valid until the next call.
    ssize_t next(const void **block);
    // Reads the stream to its end, discarding what it holds, so that its
    // checks are made. The failure, or "".
    std::string drain();

    const std::string &error() const
    {
        return error_;
    }
    // Whether the failure was an interrupt.
    bool interrupted() const
    {
        return interrupted_;
    }
    // Plain bytes handed on so far.
    int64_t position() const
    {
        return position_;
    }

  private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
        bool last = false;   // nothing follows: the end, or FAILURE
        std::string failure; // why the stream ends early
        bool interrupted = false;
    };
    class Decoder;

    Stream() = default;
    // The producer's loop, in the decoding thread.
    void produce();
    // The consumer's next block; false when interrupted.
    bool take(size_t &slot);

    std::unique_ptr<Decoder> decoder_;
    std::vector<Block> blocks_;
    std::string error_;
    bool interrupted_ = false;
    bool ended_ = false;   // the last block was handed on
    int64_t position_ = 0; // plain bytes handed on

    // Threaded: blocks go from free_ to ready_ and back under mutex_.
    bool threaded_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> free_;
    std::deque<size_t> ready_; // oldest first
    size_t held_ = SIZE_MAX;   // the block the consumer holds
    Control control_;
};

} // namespace decompress
