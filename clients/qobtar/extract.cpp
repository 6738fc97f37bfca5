#include "extract.h"

#include "errors.h"
#include "handle.h"
#include "messages.h"
#include "names.h"
#include "reader.h"
#include "signals.h"

#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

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

    // Fails when the member cannot be written; warns when it is written
    // all the same.
    Result begin(archive_entry *entry)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const char *name = archive_entry_pathname(entry);
            member_ = name ? name : "";
            regular_ = archive_entry_filetype(entry) == AE_IFREG;
        }
        int r = archive_write_header(disk_.get(), entry);
        if (r == ARCHIVE_OK)
            return {};
        if (r == ARCHIVE_WARN)
            return Result::warning(library_error(disk_.get()));
        return Result::failure(library_error(disk_.get()));
    }

    Result write(const void *block, size_t size, int64_t offset)
    {
        if (archive_write_data_block(disk_.get(), block, size, offset) == ARCHIVE_OK)
            return {};
        return Result::failure(library_error(disk_.get()));
    }

    // Ends the member; WHOLE: it came through complete. Fails when the
    // member's times, permissions or final name could not be set.
    Result end(bool whole)
    {
        if (!whole)
            remove_partial();
        int r = archive_write_finish_entry(disk_.get());
        Result result =
            r == ARCHIVE_OK || !whole ? Result() : Result::failure(library_error(disk_.get()));
        std::lock_guard<std::mutex> lock(mutex_);
        member_.clear();
        return result;
    }

    // Directories get their times and permissions last, once nothing more
    // is written into them.
    Result close()
    {
        if (archive_write_close(disk_.get()) == ARCHIVE_OK)
            return {};
        return Result::failure(library_error(disk_.get()));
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

    ArchiveWriter disk_;
    fs::path directory_; // where the members go, as the system names it
    std::mutex mutex_;   // guards member_ and regular_ against the watchdog
    std::string member_; // the member being written, as libarchive names it
    bool regular_ = false;
};

// The member loop of extracting and testing, as Creator is creation's:
// every member's data is read through, into DISK when there is one.
class Extractor
{
  public:
    // Without DISK the members are tested and their names listed.
    Extractor(Reader &reader, std::string label, DiskWriter *disk, Display &display)
        : reader_(reader), label_(std::move(label)), disk_(disk), display_(display)
    {
    }

    // Every member from HEADER, the first, on, then the archive's end.
    void run(Reader::Header header);
    Status status() const
    {
        return failed_ || signals::interrupted() ? Status::member_failed : Status::ok;
    }

  private:
    // How a member's data came through.
    enum class Data { whole, incomplete, broken };

    // One member: false when it failed. Sets DATA.
    bool extract_member(archive_entry *entry, const std::string &name, Data &data);
    // Reads the current member's data through, into SINK when there is one.
    Data read_data(const std::string &name, DiskWriter *sink, bool show);

    Reader &reader_;
    const std::string label_;
    DiskWriter *disk_;
    Display &display_;
    bool failed_ = false;
};

Extractor::Data Extractor::read_data(const std::string &name, DiskWriter *sink, bool show)
{
    bool whole = true;
    const void *block;
    size_t size;
    int64_t offset;
    while (!signals::interrupted()) {
        Reader::Data r = reader_.data(block, size, offset);
        if (r == Reader::Data::end)
            return whole ? Data::whole : Data::incomplete;
        if (r != Reader::Data::block) {
            if (signals::interrupted()) {
                // Said once, by the caller.
            } else if (reader_.stream_failed()) {
                say(label_ + ": " + reader_.error());
            } else {
                say(label_ + ": " + name + ": " + reader_.error());
            }
            return r == Reader::Data::fatal ? Data::broken : Data::incomplete;
        }
        if (sink) {
            if (Result written = sink->write(block, size, offset); !written) {
                // The rest is still read, so the archive's checks are made.
                say_member(name, written.text());
                sink = nullptr;
                whole = false;
            }
        }
        if (show)
            display_.progress(offset + static_cast<int64_t>(size));
    }
    return Data::incomplete;
}

bool Extractor::extract_member(archive_entry *entry, const std::string &name, Data &data)
{
    bool may_have_data = !archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0;
    data = Data::whole;
    if (!disk_) {
        list_name(name);
        if (may_have_data)
            data = read_data(name, nullptr, true);
        return data == Data::whole;
    }
    bool ok = true;
    Result begun = disk_->begin(entry);
    if (!begun.text().empty()) {
        say_member(name, begun.text());
        ok = false;
    }
    if (may_have_data)
        data = read_data(name, begun ? disk_ : nullptr, true);
    bool whole = data == Data::whole && begun && !signals::interrupted();
    if (Result ended = disk_->end(whole); !ended) {
        say_member(name, ended.text());
        ok = false;
    }
    return ok && whole;
}

void Extractor::run(Reader::Header header)
{
    bool ended = false; // the archive ended as it should
    int64_t number = 0; // the members' headers seen
    std::string previous;
    // A header that fails again and again without the input moving on.
    std::string last_error;
    int64_t last_position = -1;
    int repeats = 0;
    for (; !signals::interrupted(); header = reader_.next()) {
        if (header == Reader::Header::end) {
            ended = true;
            break;
        }
        if (header == Reader::Header::fatal) {
            say((reader_.stream_failed() ? label_ : position(label_, number + 1, previous)) + ": " +
                reader_.error());
            failed_ = true;
            break;
        }
        if (header == Reader::Header::skipped || header == Reader::Header::warning) {
            failed_ = true;
            if (reader_.error() == last_error && reader_.position() == last_position) {
                if (++repeats == 100) {
                    say(label_ + ": the same error again and again; giving up");
                    break;
                }
            } else {
                repeats = 0;
            }
            last_error = reader_.error();
            last_position = reader_.position();
            std::string what = position(label_, number + 1, previous) + ": " + reader_.error();
            if (header == Reader::Header::skipped) {
                say(what + "; a header was skipped");
                continue;
            }
            say(what);
        }
        ++number;
        archive_entry *entry = reader_.entry();
        std::optional<std::string> name = name_of(entry);
        if (!name) {
            say(position(label_, number, previous) + ": no usable name; not extracted");
            failed_ = true;
            // Its data is still read: the archive's checks cover it.
            if (read_data("member " + std::to_string(number), nullptr, false) == Data::broken)
                break;
            continue;
        }
        display_.begin_member(*name, size_of(entry));
        Data data;
        bool ok = extract_member(entry, *name, data);
        display_.end_member(ok && !signals::interrupted());
        if (!ok)
            failed_ = true;
        previous = *name;
        if (data == Data::broken)
            break;
    }
    if (ended) {
        if (std::optional<std::string> damage = reader_.finish()) {
            say(label_ + ": " + *damage);
            failed_ = true;
        }
    }
    signals::watch_progress(false);
    if (disk_ && reader_.stream_failed() && number > 0)
        say(label_ +
            ": its check covers every member: files extracted from it may hold the damage");
}

// Opens ARCHIVE and reads its first header: status 2 when either fails
// (a first header that cannot be read: not an archive at all).
std::unique_ptr<Reader> open_archive(const std::string &archive, const std::string &label,
                                     Reader::Header &first)
{
    std::string error;
    std::unique_ptr<Reader> reader = Reader::open(archive, error);
    if (!reader) {
        if (!signals::interrupted())
            say(label + ": " + error);
        return nullptr;
    }
    // (Reading the first header may already loop.)
    signals::watch_progress(true, label);
    first = reader->next();
    signals::watch_progress(false);
    if (first == Reader::Header::fatal) {
        if (!signals::interrupted())
            say(label + ": " + reader->error());
        return nullptr;
    }
    return reader;
}

} // namespace

Status extract_archive(const std::string &archive, const std::string &directory, Display &display)
{
    const std::string label = label_of(archive, "(standard input)");
    Reader::Header first;
    std::unique_ptr<Reader> reader = open_archive(archive, label, first);
    if (!reader)
        return Status::cannot_open;
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
        say(with_reason(directory, errno));
        return Status::cannot_open;
    }
    DiskWriter disk;
    signals::EmergencyCleanup cleanup([&disk] { disk.remove_partial(); });
    Extractor extractor(*reader, label, &disk, display);
    display.start_screen();
    signals::watch_progress(true, label);
    extractor.run(first);
    Status status = extractor.status();
    if (Result closed = disk.close(); !closed) {
        say(label + ": " + closed.text());
        status = worse(status, closed.status());
    }
    return status;
}

Status test_archive(const std::string &archive, Display &display)
{
    const std::string label = label_of(archive, "(standard input)");
    Reader::Header first;
    std::unique_ptr<Reader> reader = open_archive(archive, label, first);
    if (!reader)
        return Status::cannot_open;
    Extractor extractor(*reader, label, nullptr, display);
    display.start_screen();
    signals::watch_progress(true, label);
    extractor.run(first);
    return extractor.status();
}
