// qobtar's own decompression of an archive's outer layer: gzip, xz, zstd,
// bzip2, lz4 and lzip, recognised by their first bytes, each through its
// own library (gzip through ISA-L where it is built in). The stream is
// decoded in a thread of its own, ahead of the format parser, through a
// fixed pool of blocks; with one thread, or where the thread cannot be
// started, it is decoded in the caller's thread, block by block, by the
// same code.
//
// Every stream is read to the end of its input: each member or frame is
// checked as its library allows, zeros between members are allowed, and
// anything else after the last member is an error, as is a stream cut
// short. What was decoded before a failure is handed on first.
#pragma once

#include "codecs/codecs.h"
#include "core/pipeline.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace decompress
{

// What a source learns from its stream.
struct Control {
    // The crew of the decoding thread; none where the source is called
    // on the caller's thread.
    const pipeline::Crew *crew = nullptr;

    // The source must give up soon (EINTR) once this holds: the stream
    // is going, or an interrupt came.
    bool cancelled() const
    {
        return crew && crew->cancelled();
    }
};

// Raw input: up to SIZE bytes into BUFFER; 0 at the end, -1 with errno set.
using Source = std::function<ssize_t(unsigned char *buffer, size_t size, Control &control)>;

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

    explicit Stream(size_t blocks);
    // The decoding thread's loop.
    void produce();
    // The next block filled; false when the crew ended first.
    bool take(size_t &slot);

    std::unique_ptr<Decoder> decoder_;
    std::vector<Block> blocks_;
    Control control_;
    bool threaded_ = false;

    // The caller's own.
    std::string error_;
    bool interrupted_ = false;
    bool ended_ = false;     // the last block was handed on
    int64_t position_ = 0;   // plain bytes handed on
    size_t held_ = SIZE_MAX; // the block the caller holds

    // Blocks go from free_ to ready_ and back.
    pipeline::Crew crew_;
    pipeline::Queue<size_t> free_;
    pipeline::Queue<size_t> ready_;
};

} // namespace decompress
