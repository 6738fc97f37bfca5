// bzip2 through libbz2: the decoder (libarchive's filter writes it, on a
// thread of its own: filter.cpp).
#include "codecs/libraries.h"

#ifdef QOBTAR_BZIP2
#include <bzlib.h>
#include <cstring>

namespace decompress
{

namespace
{

bool decompress_init(bz_stream &bz, memory::CodecAllocator &allocator)
{
    // Clearing has to come before hook(), or it would wipe what hook() puts into the struct for
    // the init call to use.
    bz = bz_stream{};
    memory::hook(bz, allocator);
    return BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
}

// libbz2 checks each block's CRC and the stream's.
class Bzip2 : public Codec
{
  public:
    Bzip2() : Codec("bzip2")
    {
        // A failure is not reported here; it stays in ready_, and the first run() returns it.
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
        // libbz2 counts in 32 bits, so a larger buffer is offered in part and the rest stays in
        // in_size for another call.
        bz_.avail_in = static_cast<unsigned>(std::min<size_t>(in_size, UINT32_MAX));
        bz_.next_out = reinterpret_cast<char *>(out);
        bz_.avail_out = static_cast<unsigned>(std::min<size_t>(out_size, UINT32_MAX));
        // Given minus left over is what the call used: 1000 offered and 200 left moves in on by
        // 800.
        unsigned given_in = bz_.avail_in, given_out = bz_.avail_out;
        int r = BZ2_bzDecompress(&bz_);
        in += given_in - bz_.avail_in;
        in_size -= given_in - bz_.avail_in;
        out += given_out - bz_.avail_out;
        out_size -= given_out - bz_.avail_out;
        switch (r) {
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
        // A finished stream cannot be reused, so its state is freed before a new one is set up.
        // ready_ guards against freeing one that never started.
        if (ready_)
            BZ2_bzDecompressEnd(&bz_);
        ready_ = decompress_init(bz_, allocator_);
        return ready_;
    }
    size_t magic_size() const override
    {
        return 4;
    }
    bool begins_member(const unsigned char *data) const override
    {
        // Reads four bytes, so the caller must have magic_size() of them. The fourth is the block
        // size digit, 1 to 9.
        return memcmp(data, "BZh", 3) == 0 && data[3] >= '1' && data[3] <= '9';
    }

  private:
    bz_stream bz_{};
    bool ready_ = false;
};

} // namespace

std::unique_ptr<Codec> bzip2_decoder()
{
    return std::make_unique<Bzip2>();
}

} // namespace decompress

#else

namespace decompress
{
std::unique_ptr<Codec> bzip2_decoder()
{
    // Null tells the caller that this build has no bzip2 decoder.
    return nullptr;
}
} // namespace decompress

#endif
