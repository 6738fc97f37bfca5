#include "formats/reader.h"

#include "codecs/codecs.h"
#include "core/errors.h"
#include "core/signals.h"

#include <cerrno>
#include <cstdlib>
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

// Enough of the input to tell the compressors apart.
constexpr size_t recognise_size = 16;

// How often a wait for input looks at the interrupt flag.
constexpr int poll_ms = 100;

// The command libarchive runs for an input that begins with DATA: the
// compressors it has no library for, as its filters name them.
std::string program_for(const unsigned char *data, size_t size)
{
    if (size >= 6 && memcmp(data, "LRZI", 4) == 0)
        return "lrzip -d -q";
    if (size >= 12 && memcmp(data, "GRZipII\0\x02\x04:)", 12) == 0)
        return "grzip -d";
    return {};
}

// Whether COMMAND's program is on the search path.
bool on_path(const std::string &command)
{
    std::string name = command.substr(0, command.find(' '));
    const char *path = getenv("PATH");
    std::string rest = path ? path : "";
    for (size_t at = 0; at <= rest.size();) {
        size_t end = rest.find(':', at);
        if (end == std::string::npos)
            end = rest.size();
        std::string directory = rest.substr(at, end - at);
        if (access(((directory.empty() ? "." : directory) + "/" + name).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace

std::string Reader::failure(struct archive *a)
{
    std::string text = library_error(a);
    if (program_.empty())
        return text;
    if (text.find("unable to run program") != std::string::npos) {
        program_failed_ = true;
        return text;
    }
    if (text.find("child process") == std::string::npos &&
        text.find("Child process") == std::string::npos)
        return text;
    program_failed_ = true;
    text = program_ + ": " + text;
    // (Where libarchive forks, a program that cannot be run is a child
    // that exits with status 254.)
    if (!on_path(program_))
        text += " (" + program_.substr(0, program_.find(' ')) + " is not installed)";
    return text;
}

std::string Reader::fatal_failure()
{
    std::string text = failure(archive_);
    if (program_.empty() || program_failed_)
        return text;
    // A program that ended early shows first as a tar stream cut short
    // (libarchive 3.8): how it ended is learnt as it is reaped, and nothing
    // more is read from it anyway.
    if (archive_read_close(archive_) != ARCHIVE_OK) {
        std::string how = failure(archive_);
        if (program_failed_)
            text += "; " + how;
    }
    return text;
}

// While it lives, the parser waits for input.
class Reader::ParserWaits
{
  public:
    explicit ParserWaits(Reader &reader) : reader_(reader)
    {
        reader_.waiting(true, true);
    }
    ~ParserWaits()
    {
        reader_.waiting(true, false);
    }
    ParserWaits(const ParserWaits &) = delete;
    ParserWaits &operator=(const ParserWaits &) = delete;

  private:
    Reader &reader_;
};

std::unique_ptr<Reader> Reader::open(const std::string &archive, const Settings &settings,
                                     std::string &error)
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
    if (reader->seekable_)
        reader->input_size_ = st.st_size;

    // The first bytes tell whether the input is compressed in a way that
    // is decoded here. (A pipe may hand them over a byte at a time.)
    reader->input_.reset(new unsigned char[block_size]);
    for (ParserWaits waits(*reader);;) {
        ssize_t got = reader->read_input(reader->input_.get() + reader->pending_,
                                         block_size - reader->pending_, nullptr);
        if (got < 0) {
            error = strerror(errno);
            return nullptr;
        }
        reader->pending_ += static_cast<size_t>(got);
        if (got == 0 || reader->pending_ >= recognise_size)
            break;
    }
    std::string kind = decompress::recognise(reader->input_.get(), reader->pending_);
    reader->program_ = program_for(reader->input_.get(), reader->pending_);
    if (!kind.empty()) {
        std::vector<unsigned char> first(reader->input_.get(),
                                         reader->input_.get() + reader->pending_);
        reader->pending_ = 0;
        Reader *self = reader.get();
        reader->stream_ = decompress::Stream::open(
            kind, std::move(first),
            [self](unsigned char *buffer, size_t size, decompress::Control &control) {
                return self->read_input(buffer, size, &control);
            },
            codecs::Budget{settings.threads, settings.memory_limit});
        if (!reader->stream_) {
            error = "out of memory";
            return nullptr;
        }
    }

    struct archive *a = archive_read_new();
    reader->archive_ = a;
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    // GNU tar's --ignore-zeros: zero blocks are passed over, and the archive
    // goes on to the end of the input.
    if (settings.ignore_zeros)
        archive_read_set_options(a, "tar:read_concatenated_archives");
    archive_read_set_callback_data(a, reader.get());
    archive_read_set_read_callback(a, read_callback);
    if (reader->seekable_ && !reader->stream_) {
        archive_read_set_skip_callback(a, skip_callback);
        archive_read_set_seek_callback(a, seek_callback);
    }
    if (archive_read_open1(a) != ARCHIVE_OK) {
        error = reader->stream_failed_ ? reader->stream_->error() : reader->failure(a);
        return nullptr;
    }
    return reader;
}

Reader::~Reader()
{
    // The decoding thread reads the input: it ends first.
    stream_.reset();
    if (archive_)
        archive_read_free(archive_);
    if (own_fd_)
        close(fd_);
}

void Reader::waiting(bool parser, bool on)
{
    std::lock_guard<std::mutex> lock(waits_mutex_);
    (parser ? parser_waits_ : input_awaited_) = on;
    signals::waiting_for_input(parser_waits_ && input_awaited_);
}

ssize_t Reader::read_input(unsigned char *buffer, size_t size, decompress::Control *control)
{
    for (;;) {
        if (signals::interrupted() || (control && control->cancelled())) {
            errno = EINTR;
            return -1;
        }
        if (!seekable_) {
            // A pipe or a terminal may never deliver: wait in small steps.
            pollfd input = {fd_, POLLIN, 0};
            waiting(false, true);
            int ready = poll(&input, 1, poll_ms);
            waiting(false, false);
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

la_ssize_t Reader::read_callback(struct archive *a, void *self, const void **buffer)
{
    Reader &reader = *static_cast<Reader *>(self);
    ParserWaits waits(reader);
    if (reader.stream_) {
        ssize_t got = reader.stream_->next(buffer);
        if (got < 0) {
            reader.stream_failed_ = true;
            if (reader.stream_->interrupted())
                archive_set_error(a, EINTR, "Interrupted");
            else
                archive_set_error(a, EILSEQ, "%s", reader.stream_->error().c_str());
        }
        return got;
    }
    *buffer = reader.input_.get();
    if (reader.pending_) {
        ssize_t got = static_cast<ssize_t>(reader.pending_);
        reader.pending_ = 0;
        return got;
    }
    ssize_t got = reader.read_input(reader.input_.get(), block_size, nullptr);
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
    input_at_.store(offset, std::memory_order_relaxed);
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
        error_ = failure(archive_);
        return Header::warning;
    case ARCHIVE_RETRY:
    case ARCHIVE_FAILED:
        error_ = failure(archive_);
        return Header::skipped;
    default:
        error_ = fatal_failure();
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
        error_ = fatal_failure();
        return Data::fatal;
    default:
        // A warning here is a check that failed at the member's end.
        error_ = failure(archive_);
        return Data::failed;
    }
}

std::optional<std::string> Reader::finish()
{
    if (!stream_)
        return std::nullopt;
    // (A failure that libarchive saw while it looked past the end-of-archive
    // marker, and passed over, is said here.)
    std::string failure = stream_->drain();
    if (failure.empty() || stream_->interrupted())
        return std::nullopt;
    stream_failed_ = true;
    error_ = failure;
    return failure;
}
