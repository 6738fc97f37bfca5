// The encoder choice: which of the layer's encoders codes a stream, or
// libarchive's own filter on the calling thread, and who pads the end.
#include "codecs/compress.h"
#include "codecs/libraries.h"

#include "core/errors.h"
#include "core/handle.h"

namespace codecs
{

bool write_padding(int fd, uint64_t total)
{
    static const char zeros[padded_block] = {};
    size_t rest = static_cast<size_t>(total % padded_block);
    return rest == 0 || write_all(fd, zeros, padded_block - rest);
}

namespace
{

// The layer's encoder for SETUP, or null for libarchive's filter on the
// calling thread: one thread (zstd aside, for its checksum), no
// compression, or threads that could not be started.
std::unique_ptr<Encoder> make_encoder(const EncoderSetup &setup)
{
    if (setup.filter == ARCHIVE_FILTER_NONE)
        return nullptr;
    if (setup.filter == ARCHIVE_FILTER_ZSTD)
        if (std::unique_ptr<Encoder> zstd = zstd_encoder(setup))
            return zstd;
    if (setup.threads <= 1)
        return nullptr;
    if (setup.filter == ARCHIVE_FILTER_GZIP)
        return gzip_encoder(setup);
    if (setup.filter == ARCHIVE_FILTER_XZ)
        if (std::unique_ptr<Encoder> xz = xz_encoder(setup))
            return xz;
    return filter_encoder(setup);
}

} // namespace

std::unique_ptr<Encoder> attach(struct archive *writer, const EncoderSetup &setup,
                                std::string &error)
{
    std::unique_ptr<Encoder> encoder = make_encoder(setup);
    bool unpadded = setup.regular;
    if (encoder && encoder->pads_itself()) {
        // The encoder takes the tar stream unpadded, as a filter would, in
        // larger pieces, and pads what it writes where that is asked.
        archive_write_set_bytes_per_block(writer, static_cast<int>(stream_block));
        unpadded = true;
    } else if (!encoder && setup.filter != ARCHIVE_FILTER_NONE) {
        if (archive_write_add_filter(writer, setup.filter) < ARCHIVE_WARN) {
            error = library_error(writer);
            return nullptr;
        }
        // The strongest check lz4 allows: each block's as well as the
        // stream's (the others write theirs of their own accord).
        if (setup.filter == ARCHIVE_FILTER_LZ4)
            archive_write_set_filter_option(writer, "lz4", "block-checksum", "1");
    }
    // A regular file ends with its last block; libarchive pads the rest.
    if (unpadded)
        archive_write_set_bytes_in_last_block(writer, 1);
    return encoder;
}

} // namespace codecs
