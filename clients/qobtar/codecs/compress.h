// The writing half of the compression layer: the tar stream that libarchive
// makes, compressed off the thread that reads files and writes tar, and
// written in order to the archive's descriptor.
//
//   gzip   parallel deflate: 512 KiB blocks on every worker, each primed
//          with the previous block's last 32 KiB, one gzip member;
//   zstd   libzstd's own workers, with the frame checksum;
//   xz     liblzma's multithreaded block encoder, preset 6, CRC-64 (into
//          a pipe, a first block of 1 MiB, so that data flows at once);
//   others (bzip2, lz4, lzip, lzma, compress) libarchive's own filter on a
//          thread of its own, fed through a bounded queue of blocks.
//
// Every encoder holds a fixed number of blocks in flight, so its memory is
// bounded whatever the input. One thread keeps the single-threaded path:
// libarchive's filters on the calling thread, and zstd (for its checksum)
// coded on the calling thread as well. Where the threads cannot be
// started, the stream falls back to that path.
#pragma once

#include "core/pipeline.h"

#include <archive.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace codecs
{

class Encoder
{
  public:
    virtual ~Encoder() = default;

    // Takes SIZE bytes of the stream. False once the output failed: then
    // error() says why. After an interrupt it takes everything and does
    // nothing, so that the caller reaches its own check.
    virtual bool write(const void *data, size_t size) = 0;
    // Ends the stream and returns once every byte is written; false as for
    // write().
    virtual bool finish() = 0;
    // Nothing more reaches the output, not even what is compressed
    // already; the threads end. Safe to call twice and after finish().
    virtual void abandon() = 0;

    // True when the encoder pads its own output to whole blocks where
    // asked, so that the tar stream it takes must come unpadded.
    virtual bool pads_itself() const
    {
        return true;
    }

    // Why the output failed; read by the caller's thread, whichever thread
    // failed.
    virtual pipeline::Error error() const
    {
        return error_;
    }
    int error_number() const
    {
        return error().number;
    }
    std::string error_text() const
    {
        pipeline::Error e = error();
        return e ? e.text : "Write error";
    }

  protected:
    // False, with ERROR kept and errno set.
    bool fail(pipeline::Error error)
    {
        errno = error.number;
        error_ = std::move(error);
        return false;
    }
    // What finish() returns when an interrupt cut it short.
    bool cut_short()
    {
        return fail(pipeline::error_of(EINTR, "Interrupted"));
    }
    // For an encoder on a crew of its own: what a write does once CREW is
    // cancelled (false with its error, true after an interrupt or abandon(),
    // everything being dropped), and what finish() returns once its
    // threads have returned.
    bool dropped(const pipeline::Crew &crew)
    {
        pipeline::Error e = crew.error();
        return e ? fail(std::move(e)) : true;
    }
    bool ended(const pipeline::Crew &crew)
    {
        if (!dropped(crew))
            return false;
        return crew.cancelled() ? cut_short() : true;
    }

    pipeline::Error error_; // the caller's thread's own
};

struct EncoderSetup {
    int filter = 0;            // libarchive's ARCHIVE_FILTER_*
    int fd = -1;               // where the compressed stream goes
    bool regular = true;       // FD is a regular file: no padding at the end
    unsigned threads = 1;      // the job's
    uint64_t memory_limit = 0; // the job's; 0: no limit
};

// How the tar stream of WRITER reaches SETUP's descriptor, decided once:
// through one of this layer's encoders (returned), or through libarchive's
// filter added to WRITER here (none returned). WRITER's blocks are set to
// match: unpadded where the encoder pads its own output or the output is
// a regular file. ERROR says why none could be set up, with none returned.
std::unique_ptr<Encoder> attach(struct archive *writer, const EncoderSetup &setup,
                                std::string &error);

// The bytes libarchive writes a block of when it pads one, and the size
// of the blocks the layer takes.
constexpr size_t padded_block = 10240;
constexpr size_t stream_block = 64 * 1024;

} // namespace codecs
