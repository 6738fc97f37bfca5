// lz4 through liblz4: the decoder (libarchive's filter writes it, on a
// thread of its own: filter.cpp).
#include "codecs/libraries.h"

#ifdef QOBTAR_LZ4
#include <cstring>
#include <lz4frame.h>

namespace decompress
{

namespace
{

LZ4F_dctx *new_decoder(memory::CodecAllocator &allocator)
{
    return LZ4F_createDecompressionContext_advanced(memory::lz4_hooks(allocator), LZ4F_VERSION);
}

// liblz4 checks the blocks' and the content's checksums where a frame
// has them.
class Lz4 : public Codec
{
  public:
    Lz4() : Codec("lz4")
    {
        // A null context is kept here and reported by the first run(), since a constructor has no
        // result to return.
        ctx_ = new_decoder(allocator_);
    }
    ~Lz4() override
    {
        if (ctx_)
            LZ4F_freeDecompressionContext(ctx_);
    }
    // The end-of-input flag goes unused: Stream::Decoder::fill() finds a cut-short frame itself,
    // when a call makes no progress and no input is left.
    Result run(const unsigned char *&in, size_t &in_size, unsigned char *&out, size_t &out_size,
               bool) override
    {
        if (!ctx_)
            return fail("out of memory");
        // Both sizes go in as limits and come back as counts: of 100 bytes offered with 30 taken,
        // in_size becomes 70.
        size_t taken = in_size, given = out_size;
        size_t r = LZ4F_decompress(ctx_, out, &given, in, &taken, nullptr);
        in += taken;
        in_size -= taken;
        out += given;
        out_size -= given;
        if (LZ4F_isError(r)) {
            std::string what = LZ4F_getErrorName(r);
            if (what.find("Checksum_invalid") != std::string::npos)
                return fail("damaged data (a check failed)");
            return fail("damaged data (" + what + ")");
        }
        // Zero means the frame is fully decoded and flushed; any other non-error value only hints
        // at the input still wanted.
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
        // A skippable frame may follow as a member, though recognise() does not accept one as a
        // stream's start.
        return memcmp(data, "\x04\x22\x4d\x18", 4) == 0 || skippable_frame(data, 4);
    }

  private:
    LZ4F_dctx *ctx_ = nullptr;
};

} // namespace

std::unique_ptr<Codec> lz4_decoder()
{
    return std::make_unique<Lz4>();
}

} // namespace decompress

#else

namespace decompress
{
std::unique_ptr<Codec> lz4_decoder()
{
    // With null, recognise() returns "" for lz4 and built_in() omits it.
    return nullptr;
}
} // namespace decompress

#endif
