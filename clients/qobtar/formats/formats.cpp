/*
 * Maps an archive's name and the compression option to a libarchive format and filter, then
 * applies them to a writer. choose_format() starts from the row format_for() finds by suffix and
 * checks the option against it or fills in its filter; configure_writer() takes the resulting
 * WriteFormat. Both report a failure as Status::cannot_open.
 */
#include "formats/formats.h"

#include "core/errors.h"

#include <cctype>
#include <cstring>

namespace
{

// Tried in order; the first suffix that ends the archive's name wins.
const WriteFormat write_formats[] = {
    {".tar", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE},
    {".tar.gz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_GZIP},
    {".tgz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_GZIP},
    {".tar.bz2", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_BZIP2},
    {".tbz2", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_BZIP2},
    {".tar.xz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_XZ},
    {".txz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_XZ},
    {".tar.zst", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_ZSTD},
    {".tzst", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_ZSTD},
    {".tar.lzma", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZMA},
    {".tar.lz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZIP},
    {".tar.lz4", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZ4},
    {".tar.Z", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_COMPRESS},
    {".zip", archive_write_set_format_zip, ARCHIVE_FILTER_NONE},
    {".7z", archive_write_set_format_7zip, ARCHIVE_FILTER_NONE},
    {".cpio", archive_write_set_format_cpio, ARCHIVE_FILTER_NONE},
};

const WriteFormat plain_tar = {"", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE};

// Whether NAME ends in SUFFIX with at least one character before it: ".zip" alone does not match,
// and the same test keeps the index below from wrapping. "A.TAR.GZ" matches ".tar.gz", but
// "a.tar.z" does not match ".tar.Z" and ends up as plain tar.
bool ends_with(const std::string &name, const char *suffix)
{
    size_t length = strlen(suffix);
    if (name.size() <= length)
        return false;
    // ".Z" is the one suffix whose case means something.
    bool exact_case = strcmp(suffix, ".tar.Z") == 0;
    for (size_t i = 0; i < length; ++i) {
        char have = name[name.size() - length + i];
        char want = suffix[i];
        if (exact_case ? have != want : tolower(static_cast<unsigned char>(have)) != tolower(want))
            return false;
    }
    return true;
}

} // namespace

const WriteFormat &format_for(const std::string &archive)
{
    if (archive == "-")
        return plain_tar;
    // No tabled suffix is the ending of another, so at most one row can match.
    for (const WriteFormat &format : write_formats)
        if (ends_with(archive, format.suffix))
            return format;
    return plain_tar;
}

namespace
{

// Ties a compression setting to the filter code compared with the suffix's row, and to the
// option's spelling for the error message.
struct Flag {
    Compression compression;
    int filter;
    const char *option;
};

const Flag flags[] = {
    {Compression::gzip, ARCHIVE_FILTER_GZIP, "-z (gzip)"},
    {Compression::bzip2, ARCHIVE_FILTER_BZIP2, "-j (bzip2)"},
    {Compression::xz, ARCHIVE_FILTER_XZ, "-J (xz)"},
    {Compression::lzip, ARCHIVE_FILTER_LZIP, "--lzip"},
    {Compression::lzma, ARCHIVE_FILTER_LZMA, "--lzma"},
    {Compression::compress, ARCHIVE_FILTER_COMPRESS, "-Z (compress)"},
    {Compression::zstd, ARCHIVE_FILTER_ZSTD, "--zstd"},
};

} // namespace

Result choose_format(const std::string &archive, Compression compression, WriteFormat &format)
{
    // A copy of the row, so that setting the filter below leaves the table alone. It is filled in
    // even when the call then fails.
    format = format_for(archive);
    if (compression == Compression::none)
        return {};
    const Flag *flag = nullptr;
    for (const Flag &f : flags)
        if (f.compression == compression)
            flag = &f;
    // A setting without a row in flags leaves the suffix's choice standing.
    if (!flag)
        return {};
    // Both parts must agree: a.tgz with -z passes, a.tgz with --zstd fails on the filter, and a.7z
    // fails on the format whatever the flag.
    if (*format.suffix) {
        // A tabled suffix names its compression, or none.
        if (format.set_format != archive_write_set_format_pax_restricted ||
            format.filter != flag->filter)
            return Result::failure(std::string("the suffix ") + format.suffix + " contradicts " +
                                       flag->option,
                                   Status::cannot_open);
        return {};
    }
    format.filter = flag->filter;
    return {};
}

// The format is set first, and a failure there skips the filter. The filter may return
// ARCHIVE_WARN, as libarchive does when it falls back on an external program; only worse codes
// count as failure. With OWN_FILTER neither a filter nor its option is set here.
Result configure_writer(struct archive *writer, const WriteFormat &format, bool own_filter)
{
    if (format.set_format(writer) != ARCHIVE_OK ||
        (!own_filter && archive_write_add_filter(writer, format.filter) < ARCHIVE_WARN))
        return Result::failure(library_error(writer), Status::cannot_open);
    // The strongest check each format allows: lz4 checks each block as well
    // as the stream (xz writes CRC-64 and zip, 7z, gzip, bzip2 and lzip
    // their CRCs of their own accord).
    if (!own_filter && format.filter == ARCHIVE_FILTER_LZ4)
        archive_write_set_filter_option(writer, "lz4", "block-checksum", "1");
    return {};
}
