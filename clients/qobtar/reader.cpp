#include "reader.h"

#include "errors.h"
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Large reads: fewer system calls, and a big member still gets several
// display updates a second.
constexpr size_t block_size = 128 * 1024;

// How often a wait for input looks at the interrupt flag.
constexpr int poll_ms = 100;

} // namespace

std::unique_ptr<Reader> Reader::open(const std::string &archive, std::string &error)
{
    std::unique_ptr<Reader> reader(new Reader);
    if (archive == "-") {
        reader->fd_ = STDIN_FILENO;
    } else {
        reader->fd_ = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (reader->fd_ < 0) {
            error = strerror(errno);
            return nullptr;
        }
        reader->own_fd_ = true;
    }
    struct stat st;
    if (fstat(reader->fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        error = strerror(EISDIR);
        return nullptr;
    }
    reader->seekable_ = fstat(reader->fd_, &st) == 0 && S_ISREG(st.st_mode);

    // The first block tells whether this is gzip, which is read here.
    reader->input_.reset(new unsigned char[block_size]);
    // (A pipe may hand over a single byte first.)
    for (;;) {
        ssize_t got = reader->read_input(reader->input_.get() + reader->pending_,
                                         block_size - reader->pending_);
        if (got < 0) {
            error = strerror(errno);
            return nullptr;
        }
        reader->pending_ += static_cast<size_t>(got);
        if (got == 0 || reader->pending_ >= 2)
            break;
    }
    if (reader->pending_ >= 2 && reader->input_[0] == 0x1f && reader->input_[1] == 0x8b) {
        reader->gzip_ = true;
        reader->output_.reset(new unsigned char[block_size]);
        // 15 + 16: a gzip wrapper, whose CRC-32 and length zlib checks.
        if (inflateInit2(&reader->z_, 15 + 16) != Z_OK) {
            error = "out of memory";
            return nullptr;
        }
        reader->z_ready_ = true;
    }

    struct archive *a = archive_read_new();
    reader->archive_ = a;
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    // Past the end-of-archive marker to the end of the input: what follows
    // it in a compressed stream holds the stream's checks.
    archive_read_set_options(a, "tar:read_concatenated_archives");
    archive_read_set_callback_data(a, reader.get());
    archive_read_set_read_callback(a, read_callback);
    if (reader->seekable_ && !reader->gzip_) {
        archive_read_set_skip_callback(a, skip_callback);
        archive_read_set_seek_callback(a, seek_callback);
    }
    if (archive_read_open1(a) != ARCHIVE_OK) {
        error = library_error(a);
        return nullptr;
    }
    return reader;
}

Reader::~Reader()
{
    if (archive_)
        archive_read_free(archive_);
    if (z_ready_)
        inflateEnd(&z_);
    if (own_fd_)
        close(fd_);
}

ssize_t Reader::read_input(unsigned char *buffer, size_t size)
{
    for (;;) {
        if (signals::interrupted()) {
            errno = EINTR;
            return -1;
        }
        if (!seekable_) {
            // A pipe or a terminal may never deliver: wait in small steps.
            pollfd input = {fd_, POLLIN, 0};
            signals::waiting_for_input(true);
            int ready = poll(&input, 1, poll_ms);
            signals::waiting_for_input(false);
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
        }
        ssize_t got = ::read(fd_, buffer, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got > 0) {
            moved_to(offset_ + got);
        }
        return got;
    }
}

ssize_t Reader::read_gzip(const void **buffer)
{
    if (!gzip_error_.empty())
        return -1; // found with the last output, which went first
    z_.next_out = output_.get();
    z_.avail_out = block_size;
    while (z_.avail_out == block_size && gzip_error_.empty()) {
        if (z_.avail_in == 0) {
            if (input_end_)
                break;
            ssize_t got;
            if (pending_) {
                got = static_cast<ssize_t>(pending_);
                pending_ = 0;
            } else {
                got = read_input(input_.get(), block_size);
            }
            if (got < 0) {
                gzip_error_ = errno == EINTR ? "interrupted" : strerror(errno);
                break;
            }
            if (got == 0) {
                input_end_ = true;
                break;
            }
            z_.next_in = input_.get();
            z_.avail_in = static_cast<uInt>(got);
        }
        if (!in_member_) {
            // Between members: zeros that pad the last block are allowed;
            // anything else must be the next member.
            if (z_.next_in[0] == 0) {
                while (z_.avail_in && z_.next_in[0] == 0) {
                    ++z_.next_in;
                    --z_.avail_in;
                }
                continue;
            }
            if (z_.next_in[0] != 0x1f || (z_.avail_in > 1 && z_.next_in[1] != 0x8b)) {
                gzip_error_ = "gzip: data after the end of the compressed stream";
                break;
            }
            inflateReset(&z_);
            in_member_ = true;
        }
        int r = inflate(&z_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            in_member_ = false;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            // "incorrect data check" is a CRC-32 mismatch, "incorrect
            // length check" a wrong length.
            gzip_error_ = std::string("gzip: ") + (z_.msg ? z_.msg : "damaged data");
        }
    }
    if (input_end_ && in_member_ && gzip_error_.empty())
        gzip_error_ = "gzip: the compressed stream is cut short";
    // What was decompressed before a failure goes first: the failure
    // concerns the whole stream, not these bytes in particular.
    size_t produced = block_size - z_.avail_out;
    if (produced == 0 && !gzip_error_.empty())
        return -1;
    *buffer = output_.get();
    return static_cast<ssize_t>(produced);
}

la_ssize_t Reader::read_callback(struct archive *a, void *self, const void **buffer)
{
    Reader &reader = *static_cast<Reader *>(self);
    if (reader.gzip_) {
        ssize_t got = reader.read_gzip(buffer);
        if (got < 0)
            archive_set_error(a, EILSEQ, "%s", reader.gzip_error_.c_str());
        return got;
    }
    *buffer = reader.input_.get();
    if (reader.pending_) {
        ssize_t got = static_cast<ssize_t>(reader.pending_);
        reader.pending_ = 0;
        return got;
    }
    ssize_t got = reader.read_input(reader.input_.get(), block_size);
    if (got < 0)
        archive_set_error(a, errno, errno == EINTR ? "Interrupted" : "Read error");
    return got;
}

la_int64_t Reader::skip_callback(struct archive *, void *self, la_int64_t request)
{
    Reader &reader = *static_cast<Reader *>(self);
    off_t at = lseek(reader.fd_, request, SEEK_CUR);
    if (at < 0)
        return 0; // libarchive reads through instead
    reader.moved_to(at);
    return request;
}

la_int64_t Reader::seek_callback(struct archive *a, void *self, la_int64_t offset, int whence)
{
    Reader &reader = *static_cast<Reader *>(self);
    reader.pending_ = 0;
    off_t at = lseek(reader.fd_, offset, whence);
    if (at < 0) {
        archive_set_error(a, errno, "Seek error");
        return ARCHIVE_FATAL;
    }
    reader.moved_to(at);
    return at;
}

void Reader::moved_to(int64_t offset)
{
    offset_ = offset;
    // Input read again after a seek back is no progress: a loop in the
    // archive's structure reads the same bytes for ever.
    if (offset_ > furthest_) {
        furthest_ = offset_;
        signals::note_progress();
    }
}

Reader::Header Reader::next()
{
    int r = archive_read_next_header(archive_, &entry_);
    switch (r) {
    case ARCHIVE_OK:
        signals::note_progress();
        return Header::member;
    case ARCHIVE_EOF:
        return Header::end;
    case ARCHIVE_WARN:
        signals::note_progress();
        error_ = library_error(archive_);
        return Header::warning;
    case ARCHIVE_RETRY:
    case ARCHIVE_FAILED:
        error_ = library_error(archive_);
        return Header::skipped;
    default:
        error_ = library_error(archive_);
        return Header::fatal;
    }
}

Reader::Data Reader::data(const void *&block, size_t &size, int64_t &offset)
{
    la_int64_t at = 0;
    int r = archive_read_data_block(archive_, &block, &size, &at);
    offset = at;
    switch (r) {
    case ARCHIVE_OK:
        signals::note_progress();
        return Data::block;
    case ARCHIVE_EOF:
        return Data::end;
    case ARCHIVE_FATAL:
        error_ = library_error(archive_);
        return Data::fatal;
    default:
        // A warning here is a check that failed at the member's end.
        error_ = library_error(archive_);
        return Data::failed;
    }
}

std::optional<std::string> Reader::finish()
{
    if (!gzip_)
        return std::nullopt;
    const void *ignored;
    for (;;) {
        ssize_t got = read_gzip(&ignored);
        if (got < 0)
            return gzip_error_;
        if (got == 0)
            return std::nullopt;
    }
}
