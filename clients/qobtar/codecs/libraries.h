// Inside the compression layer: what each library's file gives the rest.
// Every library's contexts are made by one small function in its file, so
// that an allocator of qobtar's own is wired there in one line.
#pragma once

#include "codecs/codecs.h"
#include "codecs/compress.h"
#include "memory/hooks.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace codecs
{

// Zeros after TOTAL bytes up to the next whole padded_block, as libarchive
// pads what does not go to a regular file.
bool write_padding(int fd, uint64_t total);

// The encoders, each made for SETUP. Null where it could not be set up or
// its threads could not be started: libarchive's filter then codes the
// stream on the calling thread.
std::unique_ptr<Encoder> gzip_encoder(const EncoderSetup &setup);
std::unique_ptr<Encoder> zstd_encoder(const EncoderSetup &setup);
std::unique_ptr<Encoder> xz_encoder(const EncoderSetup &setup);
std::unique_ptr<Encoder> filter_encoder(const EncoderSetup &setup);

} // namespace codecs

namespace decompress
{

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
    // How many bytes begins_member() needs, and whether they begin one.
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
    // What a context that could not be made says: the limit, where it
    // refused the library's memory.
    std::string out_of_memory() const
    {
        return name_ + ": " + allocator_.reason("out of memory");
    }

  protected:
    explicit Codec(std::string name) : name_(std::move(name)) {}
    Result fail(const std::string &why)
    {
        // An allocation refused for the limit is the reason, whatever the
        // library calls it ("out of memory", "Allocation error").
        error_ = name_ + ": " + allocator_.reason(why);
        return Result::failed;
    }
    // The library's memory, counted against the limit; declared first, so
    // it outlives the contexts of the derived decoder that allocate from it.
    memory::CodecAllocator allocator_;
    std::string name_;
    std::string error_;
};

// zstd and lz4 frames may be skippable frames: 0x184D2A50 to 0x184D2A5F,
// little-endian.
inline bool skippable_frame(const unsigned char *data, size_t size)
{
    return size >= 4 && (data[0] & 0xf0) == 0x50 && data[1] == 0x2a && data[2] == 0x4d &&
           data[3] == 0x18;
}

// The decoders, null where the build has not the library.
std::unique_ptr<Codec> gzip_decoder();
std::unique_ptr<Codec> xz_decoder(bool lzip, const codecs::Budget &budget);
std::unique_ptr<Codec> zstd_decoder(const codecs::Budget &budget);
std::unique_ptr<Codec> bzip2_decoder();
std::unique_ptr<Codec> lz4_decoder();
// Which gzip decoder the build has.
const char *gzip_decoder_name();

} // namespace decompress
