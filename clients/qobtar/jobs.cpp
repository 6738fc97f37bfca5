#include "jobs.h"

#include "codecs.h"
#include "compress.h"
#include "errors.h"
#include "messages.h"
#include "reader.h"
#include "signals.h"

#include <algorithm>
#include <archive_entry.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

struct WriterFree {
    void operator()(struct archive *a) const
    {
        archive_write_free(a);
    }
};
using WriterPtr = std::unique_ptr<struct archive, WriterFree>;

struct ReaderFree {
    void operator()(struct archive *a) const
    {
        archive_read_free(a);
    }
};
using DiskReaderPtr = std::unique_ptr<struct archive, ReaderFree>;

struct EntryFree {
    void operator()(archive_entry *entry) const
    {
        archive_entry_free(entry);
    }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

struct ResolverFree {
    void operator()(archive_entry_linkresolver *resolver) const
    {
        archive_entry_linkresolver_free(resolver);
    }
};
using ResolverPtr = std::unique_ptr<archive_entry_linkresolver, ResolverFree>;

// The member's name, or nothing when it has none that can be used.
std::optional<std::string> name_of(archive_entry *entry)
{
    const char *name = archive_entry_pathname(entry);
    if (!name || !*name)
        name = archive_entry_pathname_utf8(entry);
    if (!name || !*name)
        return std::nullopt;
    return std::string(name);
}

// How messages name the archive.
std::string label_of(const std::string &archive, const char *standard_stream)
{
    return archive == "-" ? standard_stream : archive;
}

// --- Creating ------------------------------------------------------------------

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

// The member's name without leading "/" and "../", as tar stores it: the
// archive unpacks wherever it is extracted. Sets STRIPPED when it changed.
std::string relative_name(const std::string &name, bool &stripped)
{
    size_t start = 0;
    for (;;) {
        if (name.compare(start, 1, "/") == 0) {
            start += 1;
        } else if (name.compare(start, 3, "../") == 0) {
            start += 3;
        } else if (name.size() - start == 2 && name.compare(start, 2, "..") == 0) {
            start += 2;
        } else {
            break;
        }
    }
    if (start == 0)
        return name;
    stripped = true;
    return start == name.size() ? "." : name.substr(start);
}

bool write_all(int fd, const void *data, size_t size)
{
    auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t put = write(fd, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Where the archive's bytes go: a descriptor, directly or through one of
// the compression layer's encoders. Once abandoned, it takes everything and
// writes nothing, so libarchive cannot add the end-of-archive marker to a
// stream that did not end well.
class Output
{
  public:
    Output(int fd, std::unique_ptr<codecs::Encoder> encoder) : fd_(fd), encoder_(std::move(encoder))
    {
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    int open(struct archive *a)
    {
        return archive_write_open(a, this, nullptr, write_callback, close_callback);
    }
    void abandon()
    {
        abandoned_ = true;
        if (encoder_)
            encoder_->abandon();
    }
    // Empty, or why the encoder could not end the stream at close.
    const std::string &close_error() const
    {
        return close_error_;
    }

  private:
    static la_ssize_t write_callback(struct archive *a, void *self, const void *data, size_t size)
    {
        Output &out = *static_cast<Output *>(self);
        if (out.abandoned_)
            return static_cast<la_ssize_t>(size);
        bool ok = out.encoder_ ? out.encoder_->write(data, size) : write_all(out.fd_, data, size);
        if (!ok) {
            out.fail(a);
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }
    // libarchive ignores what this returns: the failure is kept for
    // close_error().
    static int close_callback(struct archive *a, void *self)
    {
        Output &out = *static_cast<Output *>(self);
        if (out.abandoned_ || !out.encoder_)
            return ARCHIVE_OK;
        if (!out.encoder_->finish()) {
            out.fail(a);
            out.close_error_ =
                with_reason(out.encoder_->error_text(), out.encoder_->error_number());
            return ARCHIVE_FATAL;
        }
        return ARCHIVE_OK;
    }

    void fail(struct archive *a)
    {
        int reason = errno;
        if (encoder_)
            archive_set_error(a, encoder_->error_number() ? encoder_->error_number() : reason, "%s",
                              encoder_->error_text().c_str());
        else
            archive_set_error(a, reason, "Write error");
    }

    int fd_;
    std::unique_ptr<codecs::Encoder> encoder_;
    bool abandoned_ = false;
    std::string close_error_;
};

// The file the archive ends up in. A regular file (or none yet) is written
// as a temporary beside it and renamed over it once the archive is whole,
// so an interrupt, a full disk or a write error leaves an earlier file as
// it was. Anything else (a tape, a FIFO, /dev/null) is written directly,
// as is standard output.
class Target
{
  public:
    ~Target()
    {
        discard();
        if (fd_ > STDERR_FILENO)
            close(fd_);
    }

    // Empty, or why the archive cannot be written.
    std::string open(const std::string &archive)
    {
        if (archive == "-") {
            if (isatty(STDOUT_FILENO))
                return "refusing to write an archive to a terminal";
            fd_ = STDOUT_FILENO;
            return {};
        }
        fs::path path = resolve_links(archive);
        struct stat st;
        existed_ = stat(path.c_str(), &st) == 0;
        if (existed_ && !S_ISREG(st.st_mode)) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            return fd_ < 0 ? with_reason({}, errno) : std::string();
        }
        // Replacing a file that could not have been written is not ours
        // to do, even where its directory allows it.
        if (existed_ && access(path.c_str(), W_OK) != 0)
            return with_reason({}, errno);
        earlier_ = st;
        final_ = path;
        fs::path directory = path.parent_path();
        std::string pattern = (directory.empty() ? fs::path(".") : directory) /
                              ("." + path.filename().string() + ".XXXXXX");
        fd_ = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0)
            return with_reason("cannot create a temporary file beside it", errno);
        temporary_ = pattern;
        return {};
    }

    int fd() const
    {
        return fd_;
    }
    bool regular() const
    {
        return !temporary_.empty();
    }
    // The temporary's identity, so that the walk does not add it.
    bool stat_temporary(struct stat &st) const
    {
        return regular() && fstat(fd_, &st) == 0;
    }
    bool stat_earlier(struct stat &st) const
    {
        st = earlier_;
        return regular() && existed_;
    }
    const std::string &temporary() const
    {
        return temporary_;
    }

    // Puts the finished archive in place: the earlier file's permission
    // bits (and, for root, its owner), or what a new file would get.
    std::string commit()
    {
        if (!regular())
            return {};
        mode_t mode;
        if (existed_) {
            mode = earlier_.st_mode & 07777;
            if (geteuid() == 0 && fchown(fd_, earlier_.st_uid, earlier_.st_gid) != 0) {
                // The owner is kept where it can be; the archive is whole
                // either way.
            }
        } else {
            mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        if (fchmod(fd_, mode) != 0)
            return with_reason("cannot set the permissions", errno);
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            return with_reason("write error", errno);
        if (rename(temporary_.c_str(), final_.c_str()) != 0)
            return with_reason("cannot rename the temporary file " + temporary_, errno);
        temporary_.clear();
        return {};
    }

    // Removes the temporary: the earlier file stays as it was.
    void discard()
    {
        if (!temporary_.empty())
            unlink(temporary_.c_str());
        temporary_.clear();
    }

  private:
    // A symbolic link names the file to replace; a dangling one names the
    // file to create.
    static fs::path resolve_links(const fs::path &start)
    {
        fs::path path = start;
        for (int hops = 0; hops < 40; ++hops) {
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(path, ec)))
                break;
            fs::path target = fs::read_symlink(path, ec);
            if (ec)
                break;
            path = target.is_absolute() ? target : path.parent_path() / target;
        }
        return path;
    }

    int fd_ = -1;
    bool existed_ = false;
    struct stat earlier_ {
    };
    fs::path final_;
    std::string temporary_;
};

class Creator
{
  public:
    Creator(struct archive *writer, struct archive *disk, Display &display)
        : writer_(writer), disk_(disk), display_(display), zeros_(64 * 1024, '\0')
    {
    }

    // Writes PATH and everything below it.
    void add_tree(const std::string &path);
    // A file never to add: the archive being written, the one it replaces.
    void skip(const struct stat &st)
    {
        skip_.push_back(st);
    }
    void set_resolver(archive_entry_linkresolver *resolver)
    {
        resolver_ = resolver;
    }
    // The archive can take no more (a write failed).
    bool broken() const
    {
        return broken_;
    }
    Status status() const
    {
        return failed_ ? Status::member_failed : Status::ok;
    }

  private:
    void add_member(archive_entry *entry);
    bool copy_data(const std::string &name, const std::string &source, int64_t size, timespec seen);
    bool put(const std::string &name, const void *data, size_t size);

    struct archive *writer_;
    struct archive *disk_;
    Display &display_;
    std::string zeros_; // what a hole in a sparse file reads as
    archive_entry_linkresolver *resolver_ = nullptr;
    std::vector<struct stat> skip_;
    bool told_stripped_ = false;
    bool failed_ = false;
    bool broken_ = false;
};

void Creator::add_tree(const std::string &path)
{
    if (archive_read_disk_open(disk_, path.c_str()) != ARCHIVE_OK) {
        say_member(path, library_error(disk_));
        failed_ = true;
        return;
    }
    EntryPtr entry(archive_entry_new());
    while (!signals::interrupted() && !broken_) {
        archive_entry_clear(entry.get());
        int r = archive_read_next_header2(disk_, entry.get());
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            // The disk reader's messages name the file.
            say(library_error(disk_));
            if (r == ARCHIVE_FATAL) {
                // The walk cannot go on below this path.
                failed_ = true;
                break;
            }
            if (r < ARCHIVE_WARN) {
                // This entry is lost; the walk goes on with the next.
                failed_ = true;
                continue;
            }
        }
        archive_read_disk_descend(disk_);
        add_member(entry.get());
    }
    archive_read_close(disk_);
}

void Creator::add_member(archive_entry *entry)
{
    bool stripped = false;
    std::string name = relative_name(name_of(entry).value_or("."), stripped);
    if (stripped) {
        archive_entry_copy_pathname(entry, name.c_str());
        if (!told_stripped_)
            say("removing leading '/' and '../' from member names");
        told_stripped_ = true;
    }
    // libarchive's writer has a check of its own (archive_write_set_skip_file)
    // that fails the member with an error; this one leaves the archive
    // being written, and the earlier file it replaces, out with a note.
    for (const struct stat &st : skip_) {
        if (archive_entry_dev(entry) == st.st_dev &&
            archive_entry_ino64(entry) == static_cast<la_int64_t>(st.st_ino)) {
            say_member(name, "is the archive itself; not added");
            return;
        }
    }
    if (resolver_) {
        // Tar and cpio: a second name of a file becomes a hard link. These
        // strategies never hold an entry back.
        archive_entry *spare = nullptr;
        archive_entry_linkify(resolver_, &entry, &spare);
        if (!entry)
            return;
    }

    bool has_data = archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0;
    int64_t size = has_data ? archive_entry_size(entry) : 0;
    display_.begin_member(name, size);
    bool ok = true;
    int r = archive_write_header(writer_, entry);
    if (r != ARCHIVE_OK) {
        say_member(name, library_error(writer_));
        if (r == ARCHIVE_FATAL)
            broken_ = true;
        if (r < ARCHIVE_WARN)
            ok = false;
    }
    // The format may have changed the size it recorded.
    if (ok && has_data) {
        const char *source = archive_entry_sourcepath(entry);
        timespec seen = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        ok = copy_data(name, source ? source : "", archive_entry_size(entry), seen);
    }
    display_.end_member(ok && !signals::interrupted());
    if (!ok)
        failed_ = true;
}

bool Creator::put(const std::string &name, const void *data, size_t size)
{
    if (archive_write_data(writer_, data, size) >= 0)
        return true;
    say_member(name, library_error(writer_));
    broken_ = true;
    return false;
}

bool Creator::copy_data(const std::string &name, const std::string &source, int64_t size,
                        timespec seen)
{
    const void *block;
    size_t length;
    la_int64_t offset;
    int64_t progress = 0;
    bool grew = false;
    int r;
    while ((r = archive_read_data_block(disk_, &block, &length, &offset)) == ARCHIVE_OK) {
        if (signals::interrupted())
            return false;
        if (offset + static_cast<int64_t>(length) > size) {
            // What the header promised is all the member can hold.
            grew = true;
            if (offset >= size)
                continue;
            length = static_cast<size_t>(size - offset);
        }
        // A hole: zeros, which a sparse-aware format leaves out again.
        while (offset > progress) {
            size_t gap = static_cast<size_t>(std::min<int64_t>(offset - progress, zeros_.size()));
            if (!put(name, zeros_.data(), gap))
                return false;
            progress += gap;
        }
        if (!put(name, block, length))
            return false;
        progress += length;
        display_.progress(progress);
    }
    if (r != ARCHIVE_EOF) {
        // What was not read is zeros in the archive.
        say_member(name, library_error(disk_));
        return false;
    }
    // What the walk saw of the file, against what it is now.
    struct stat st;
    bool known = !source.empty() && stat(source.c_str(), &st) == 0;
    if (grew || (known && st.st_size > size)) {
        say_member(name, "grew while it was read; only its first " + std::to_string(size) +
                             " bytes are in the archive");
        return false;
    }
    if (progress < size && !(known && st.st_size >= size)) {
        // (A hole at the end of a file that kept its size reads as nothing;
        // the format pads it with zeros, which is what it holds.)
        say_member(name, "shrank while it was read; " + std::to_string(size - progress) +
                             " bytes at its end are zeros in the archive");
        return false;
    }
    if (known && (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
        say_member(name, "changed while it was read; the archive may hold a mix of both");
        return false;
    }
    return true;
}

// --- Reading ---------------------------------------------------------------------

// "LABEL: member N (after 'NAME')", where a member is named by its position
// because its own name is missing or was never read.
std::string position(const std::string &label, int64_t number, const std::string &previous)
{
    std::string where = label + ": member " + std::to_string(number);
    if (!previous.empty())
        where += " (after '" + previous + "')";
    return where;
}

int64_t size_of(archive_entry *entry)
{
    return archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
}

// Extracting: libarchive's disk writer with its safe options. A regular
// file that replaces an earlier one is written to a temporary beside it
// (libarchive's safe writes) and renamed over it when the member ends; one
// with no earlier file is written in place. A member that did not come
// through whole loses what was written before it ends, so it leaves the
// earlier file or nothing, and never gets the archive's times and mode.
class DiskWriter
{
  public:
    DiskWriter() : disk_(archive_write_disk_new())
    {
        int options = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME |
                      ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS |
                      ARCHIVE_EXTRACT_XATTR;
#ifdef ARCHIVE_EXTRACT_SAFE_WRITES
        options |= ARCHIVE_EXTRACT_SAFE_WRITES;
#endif
        if (geteuid() == 0)
            options |= ARCHIVE_EXTRACT_OWNER;
        archive_write_disk_set_options(disk_.get(), options);
        archive_write_disk_set_standard_lookup(disk_.get());
        std::error_code ec;
        directory_ = fs::current_path(ec);
    }

    // False when the member cannot be written; ERROR says why, WARNING
    // when it is written all the same.
    bool begin(archive_entry *entry, std::string &error, bool &warning)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const char *name = archive_entry_pathname(entry);
            member_ = name ? name : "";
        }
        regular_ = archive_entry_filetype(entry) == AE_IFREG;
        int r = archive_write_header(disk_.get(), entry);
        warning = r == ARCHIVE_WARN;
        if (r != ARCHIVE_OK)
            error = library_error(disk_.get());
        return r >= ARCHIVE_WARN;
    }

    bool write(const void *block, size_t size, int64_t offset, std::string &error)
    {
        if (archive_write_data_block(disk_.get(), block, size, offset) == ARCHIVE_OK)
            return true;
        error = library_error(disk_.get());
        return false;
    }

    // Ends the member; WHOLE: it came through complete. Empty, or why the
    // member's times, permissions or final name could not be set.
    std::string end(bool whole)
    {
        if (!whole)
            remove_partial();
        int r = archive_write_finish_entry(disk_.get());
        std::string error = r == ARCHIVE_OK || !whole ? "" : library_error(disk_.get());
        std::lock_guard<std::mutex> lock(mutex_);
        member_.clear();
        return error;
    }

    // Directories get their times and permissions last, once nothing more
    // is written into them. Empty, or what failed.
    std::string close()
    {
        if (archive_write_close(disk_.get()) == ARCHIVE_OK)
            return {};
        return library_error(disk_.get());
    }

    // The unfinished member's file, removed: libarchive's temporary where
    // an earlier file was there to replace, else the new file itself.
    // Safe from the watchdog's thread while the main thread is stuck.
    void remove_partial()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (member_.empty() || !regular_)
            return;
        if (auto partial = partial_file())
            unlink(partial->c_str());
    }

  private:
    // Among this process's descriptors, the one open for writing on a
    // regular file in the member's directory named either as the member
    // or as libarchive names its temporary ("NAME.XXXXXX"); for the
    // member's own name, only while that name is still this file.
    std::optional<fs::path> partial_file() const
    {
        fs::path member = fs::path(member_).lexically_normal();
        if (member.filename().empty())
            member = member.parent_path();
        const std::string own = member.filename().string();
        struct stat directory;
        if (stat((directory_ / member).parent_path().c_str(), &directory) != 0)
            return std::nullopt;
        std::error_code ec;
        for (const auto &item : fs::directory_iterator("/proc/self/fd", ec)) {
            int fd = atoi(item.path().filename().c_str());
            int flags = fcntl(fd, F_GETFL);
            if (fd <= STDERR_FILENO || flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
                continue;
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            fs::path open_path = fs::read_symlink(item.path(), ec);
            if (ec)
                continue;
            std::string base = open_path.filename().string();
            bool temporary = base.size() == own.size() + 7 &&
                             base.compare(0, own.size(), own) == 0 && base[own.size()] == '.';
            struct stat parent, named;
            if ((base != own && !temporary) ||
                stat(open_path.parent_path().c_str(), &parent) != 0 ||
                parent.st_dev != directory.st_dev || parent.st_ino != directory.st_ino ||
                lstat(open_path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
                named.st_ino != st.st_ino)
                continue;
            return open_path;
        }
        return std::nullopt;
    }

    WriterPtr disk_;
    fs::path directory_; // where the members go, as the system names it
    std::mutex mutex_;   // guards member_ against the watchdog
    std::string member_; // the member being written, as libarchive names it
    bool regular_ = false;
};

// Reads the current member's data through, into DISK when there is one.
// False when the member did not come through whole; BROKEN when the
// archive cannot be read on.
bool read_member(Reader &reader, DiskWriter *disk, const std::string &label,
                 const std::string &name, Display *display, bool &broken)
{
    bool whole = true;
    bool writing = disk != nullptr;
    const void *block;
    size_t size;
    int64_t offset;
    while (!signals::interrupted()) {
        Reader::Data r = reader.data(block, size, offset);
        if (r == Reader::Data::end)
            return whole;
        if (r != Reader::Data::block) {
            if (signals::interrupted()) {
                // Said once, by the caller.
            } else if (reader.stream_failed()) {
                say(label + ": " + reader.error());
            } else {
                say(label + ": " + name + ": " + reader.error());
            }
            broken = r == Reader::Data::fatal;
            return false;
        }
        std::string error;
        if (writing && !disk->write(block, size, offset, error)) {
            // The rest is still read, so the archive's checks are made.
            say_member(name, error);
            writing = false;
            whole = false;
        }
        if (display)
            display->progress(offset + static_cast<int64_t>(size));
    }
    return false;
}

} // namespace

const WriteFormat &format_for(const std::string &archive)
{
    if (archive == "-")
        return plain_tar;
    for (const WriteFormat &format : write_formats)
        if (ends_with(archive, format.suffix))
            return format;
    return plain_tar;
}

Status create_archive(const std::string &archive, const std::vector<std::string> &paths,
                      Display &display)
{
    const std::string label = label_of(archive, "(standard output)");
    WriterPtr writer(archive_write_new());
    const WriteFormat &format = format_for(archive);
    if (format.set_format(writer.get()) != ARCHIVE_OK) {
        say(label + ": " + library_error(writer.get()));
        return Status::cannot_open;
    }

    Target target;
    std::string error = target.open(archive);
    if (!error.empty()) {
        say(label + ": " + error);
        return Status::cannot_open;
    }
    // The compression layer's encoder, or libarchive's filter on this thread.
    codecs::EncoderSetup setup;
    setup.filter = format.filter;
    setup.fd = target.fd();
    setup.pad = !target.regular();
    setup.threads = codecs::threads();
    // The strongest check each format allows: lz4 checks each block as well
    // as the stream (xz writes CRC-64 and zip, 7z, gzip, bzip2 and lzip
    // their CRCs of their own accord).
    setup.lz4_block_checksum = format.filter == ARCHIVE_FILTER_LZ4;
    std::unique_ptr<codecs::Encoder> encoder = codecs::make_encoder(setup, error);
    if (!error.empty()) {
        say(label + ": " + error);
        return Status::cannot_open;
    }
    if (!encoder) {
        if (archive_write_add_filter(writer.get(), format.filter) < ARCHIVE_WARN) {
            say(label + ": " + library_error(writer.get()));
            return Status::cannot_open;
        }
        if (setup.lz4_block_checksum)
            archive_write_set_filter_option(writer.get(), "lz4", "block-checksum", "1");
    }
    if (encoder && encoder->pads_itself()) {
        // The encoder takes the tar stream unpadded, as a filter would, in
        // larger pieces, and pads what it writes.
        archive_write_set_bytes_per_block(writer.get(), static_cast<int>(codecs::stream_block));
        archive_write_set_bytes_in_last_block(writer.get(), 1);
    } else if (target.regular()) {
        // A regular file ends with its last block, unpadded.
        archive_write_set_bytes_in_last_block(writer.get(), 1);
    }
    if (target.regular()) {
        std::string temporary = target.temporary();
        signals::set_emergency_cleanup([temporary] { unlink(temporary.c_str()); });
    }
    Output output(target.fd(), std::move(encoder));
    if (output.open(writer.get()) != ARCHIVE_OK) {
        say(label + ": " + library_error(writer.get()));
        return Status::cannot_open;
    }

    DiskReaderPtr disk(archive_read_disk_new());
    archive_read_disk_set_standard_lookup(disk.get());
    archive_read_disk_set_symlink_physical(disk.get());
    Creator creator(writer.get(), disk.get(), display);
    struct stat st;
    if (target.stat_temporary(st))
        creator.skip(st);
    if (target.stat_earlier(st))
        creator.skip(st);
    ResolverPtr resolver;
    int family = archive_format(writer.get()) & ARCHIVE_FORMAT_BASE_MASK;
    if (family == ARCHIVE_FORMAT_TAR || family == ARCHIVE_FORMAT_CPIO) {
        resolver.reset(archive_entry_linkresolver_new());
        archive_entry_linkresolver_set_strategy(resolver.get(), archive_format(writer.get()));
        creator.set_resolver(resolver.get());
    }

    display.start_screen();
    for (const std::string &path : paths) {
        if (signals::interrupted() || creator.broken())
            break;
        creator.add_tree(path);
    }
    bool whole = !signals::interrupted() && !creator.broken();
    if (whole && archive_write_close(writer.get()) != ARCHIVE_OK) {
        if (!signals::interrupted())
            say(label + ": " + library_error(writer.get()));
        whole = false;
    } else if (whole && !output.close_error().empty()) {
        if (!signals::interrupted())
            say(label + ": " + output.close_error());
        whole = false;
    }
    // An interrupt while the close compressed the rest: the archive may be
    // cut short, and is not put in place.
    whole = whole && !signals::interrupted();
    if (!whole) {
        // Nothing more reaches the output, not even the end-of-archive
        // marker, and the earlier file stays as it was.
        bool replacing = target.regular();
        // No closing either (7z would compress everything at close).
        archive_write_fail(writer.get());
        output.abandon();
        target.discard();
        signals::set_emergency_cleanup({});
        if (!signals::interrupted() && replacing)
            say(label + ": not written; any earlier file of that name is unchanged");
        return Status::member_failed;
    }
    error = target.commit();
    signals::set_emergency_cleanup({});
    if (!error.empty()) {
        say(label + ": " + error);
        target.discard();
        return Status::member_failed;
    }
    return creator.status();
}

Status read_archive(const std::string &archive, ReadJob job, const std::string &directory,
                    Display &display)
{
    const std::string label = label_of(archive, "(standard input)");
    std::string error;
    std::unique_ptr<Reader> reader = Reader::open(archive, error);
    if (!reader) {
        if (!signals::interrupted())
            say(label + ": " + error);
        return Status::cannot_open;
    }
    // A first header that cannot be read: not an archive at all. (Reading
    // it may already loop.)
    signals::watch_progress(true, label);
    Reader::Header header = reader->next();
    signals::watch_progress(false);
    if (header == Reader::Header::fatal) {
        if (!signals::interrupted())
            say(label + ": " + reader->error());
        return Status::cannot_open;
    }
    std::optional<DiskWriter> disk;
    if (job == ReadJob::extract) {
        if (!directory.empty() && chdir(directory.c_str()) != 0) {
            say(with_reason(directory, errno));
            return Status::cannot_open;
        }
        disk.emplace();
        signals::set_emergency_cleanup([&disk] { disk->remove_partial(); });
    }

    display.start_screen();
    signals::watch_progress(true, label);
    bool failed = false;
    bool ended = false; // the archive ended as it should
    int64_t number = 0; // the members' headers seen
    std::string previous;
    // A header that fails again and again without the input moving on.
    std::string last_error;
    int64_t last_position = -1;
    int repeats = 0;
    for (; !signals::interrupted(); header = reader->next()) {
        if (header == Reader::Header::end) {
            ended = true;
            break;
        }
        if (header == Reader::Header::fatal) {
            say((reader->stream_failed() ? label : position(label, number + 1, previous)) + ": " +
                reader->error());
            failed = true;
            break;
        }
        if (header == Reader::Header::skipped || header == Reader::Header::warning) {
            failed = true;
            if (reader->error() == last_error && reader->position() == last_position) {
                if (++repeats == 100) {
                    say(label + ": the same error again and again; giving up");
                    break;
                }
            } else {
                repeats = 0;
            }
            last_error = reader->error();
            last_position = reader->position();
            std::string what = position(label, number + 1, previous) + ": " + reader->error();
            if (header == Reader::Header::skipped) {
                say(what + "; a header was skipped");
                continue;
            }
            say(what);
        }
        ++number;
        archive_entry *entry = reader->entry();
        std::optional<std::string> name = name_of(entry);
        bool broken = false;
        if (!name) {
            say(position(label, number, previous) + ": no usable name; not extracted");
            failed = true;
            // Its data is still read: the archive's checks cover it.
            read_member(*reader, nullptr, label, "member " + std::to_string(number), nullptr,
                        broken);
            if (broken)
                break;
            continue;
        }
        if (job == ReadJob::test)
            list_name(*name);
        display.begin_member(*name, size_of(entry));
        bool ok = true;
        bool may_have_data = !archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0;
        if (disk) {
            bool warning = false;
            bool writable = disk->begin(entry, error, warning);
            if (!writable || warning) {
                say_member(*name, error);
                ok = false;
            }
            bool whole = !may_have_data || read_member(*reader, writable ? &*disk : nullptr, label,
                                                       *name, &display, broken);
            whole = whole && writable && !signals::interrupted();
            error = disk->end(whole);
            if (!error.empty()) {
                say_member(*name, error);
                ok = false;
            }
            ok = ok && whole;
        } else if (may_have_data) {
            ok = read_member(*reader, nullptr, label, *name, &display, broken);
        }
        display.end_member(ok && !signals::interrupted());
        if (!ok)
            failed = true;
        previous = *name;
        if (broken)
            break;
    }
    if (ended) {
        if (std::optional<std::string> damage = reader->finish()) {
            say(label + ": " + *damage);
            failed = true;
        }
    }
    signals::watch_progress(false);
    if (disk && reader->stream_failed() && number > 0)
        say(label + ": its check covers every member: files extracted from it may hold the damage");
    if (disk) {
        signals::set_emergency_cleanup({});
        error = disk->close();
        if (!error.empty()) {
            say(label + ": " + error);
            failed = true;
        }
    }
    return failed || signals::interrupted() ? Status::member_failed : Status::ok;
}
