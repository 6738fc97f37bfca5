// The writing half of the compression layer: the tar stream that libarchive
// makes, compressed off the thread that reads files and writes tar, and
// written in order to the archive's descriptor.
//
//   gzip   parallel deflate: 128 KiB blocks on every worker, each primed
//          with the previous block's last 32 KiB, one gzip member;
//   zstd   libzstd's own workers, with the frame checksum;
//   xz     liblzma's multithreaded block encoder, preset 6, CRC-64;
//   others (bzip2, lz4, lzip, lzma, compress) libarchive's own filter on a
//          thread of its own, fed through a bounded queue of blocks.
//
// Every encoder holds a fixed number of blocks in flight, so its memory is
// bounded whatever the input. One thread (EncoderSetup::threads) keeps the
// single-threaded path: libarchive's filters on the calling thread, and
// zstd (for its checksum) coded on the calling thread as well.
#pragma once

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
    // error_number() and error_text() say why. After an interrupt it takes
    // everything and does nothing, so that the caller reaches its own check.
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

    int error_number() const
    {
        return error_number_;
    }
    const std::string &error_text() const
    {
        return error_text_;
    }

  protected:
    // What finish() returns when an interrupt cut it short.
    bool cut_short()
    {
        error_number_ = EINTR;
        error_text_ = "Interrupted";
        errno = EINTR;
        return false;
    }

    int error_number_ = 0;
    std::string error_text_ = "Write error";
};

struct EncoderSetup {
    int filter = 0;            // libarchive's ARCHIVE_FILTER_*
    int fd = -1;               // where the compressed stream goes
    bool pad = false;          // pad the output with zeros to whole blocks (not a regular file)
    unsigned threads = 1;      // the job's
    uint64_t memory_limit = 0; // the job's; 0: no limit
    bool lz4_block_checksum = false;
};

// Whether make_encoder() gives an encoder for FILTER on THREADS threads.
bool has_encoder(int filter, unsigned threads);

// The encoder for SETUP, or nullptr where libarchive's own filter is to
// run on the calling thread (one thread, or no compression at all). ERROR
// says why it could not be made, with nullptr as well.
std::unique_ptr<Encoder> make_encoder(const EncoderSetup &setup, std::string &error);

// The bytes libarchive writes a block of when it pads one, and the size
// of the blocks the layer takes.
constexpr size_t padded_block = 10240;
constexpr size_t stream_block = 64 * 1024;

} // namespace codecs
