#include "create/creator.h"

#include "create/count.h"

#include "core/descriptors.h"
#include "core/errors.h"
#include "core/handle.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/signals.h"
#include "create/named_walk.h"
#include "create/opener.h"
#include "create/output.h"
#include "create/read_ahead.h"
#include "formats/limits.h"
#include "formats/listing.h"
#include "formats/selection.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>

namespace
{

// The disk reader's message about ENTRY with the whole path. Its own walk
// names the path (a file removed before it was read, a directory it could
// not visit); what it says while reading a file's metadata names no path,
// or only the base name ("Can't open `secret'").
std::string disk_message(std::string text, archive_entry *entry, int *reopened = nullptr)
{
    const std::string unvisited = ": Couldn't visit directory";
    if (text.size() > unvisited.size() &&
        text.compare(text.size() - unvisited.size(), unvisited.size(), unvisited) == 0) {
        // The walk lost the system's reason: ask again, from where the
        // walk started (where it returns after an error).
        std::string directory = text.substr(0, text.size() - unvisited.size());
        int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            if (reopened)
                *reopened = 0;
            return text;
        }
        if (reopened)
            *reopened = errno;
        return with_reason(text, errno);
    }
    const char *name = archive_entry_pathname(entry);
    if (!name || !*name || text.find("File removed before we read it") != std::string::npos)
        return text;
    std::string path = name;
    if (text.compare(0, path.size() + 1, path + ":") == 0)
        return text;
    const std::string cannot_open = "Can't open `";
    size_t quote;
    if (text.compare(0, cannot_open.size(), cannot_open) == 0 &&
        (quote = text.find('\'', cannot_open.size())) != std::string::npos)
        text = "Cannot open" + text.substr(quote + 1);
    return path + ": " + text;
}

std::string disk_message(struct archive *disk, archive_entry *entry, int *reopened = nullptr)
{
    return disk_message(library_error(disk), entry, reopened);
}

// The holes of FD, a regular file of status ST, as the walk would find them
// (which qobtar has it skip: its six seeks a file were a third of the
// walk's system calls, for the few files that have holes). A file holds
// fewer blocks than its size only when it has holes (or its file system
// compresses or inlines it); the others are never looked at for this.
void add_holes(archive_entry *entry, int fd, const struct stat &st)
{
    const int64_t size = archive_entry_size(entry);
    if (st.st_blocks * 512 >= st.st_size)
        return;
    std::vector<std::pair<int64_t, int64_t>> data;
    bool fully_sparse = false;
    for (off_t start = 0; start < size;) {
        start = lseek(fd, start, SEEK_DATA);
        if (start < 0) {
            if (errno != ENXIO)
                return; // no holes told: the file is read whole
            fully_sparse = data.empty();
            break;
        }
        off_t end = lseek(fd, start, SEEK_HOLE);
        if (end < 0)
            return;
        if (start == 0 && end >= size)
            return; // no holes after all
        end = std::min<off_t>(end, size);
        data.emplace_back(start, end - start);
        start = end;
    }
    if (fully_sparse && lseek(fd, 0, SEEK_HOLE) == 0 && lseek(fd, 0, SEEK_END) == size)
        data.emplace_back(0, 0);
    for (const auto &[offset, length] : data)
        archive_entry_sparse_add_entry(entry, offset, length);
}

class Creator
{
  public:
    // DISK walks the tree. METADATA, when given, reads what DISK leaves
    // out (file flags, ACLs, extended attributes) from the files opened
    // here to read their data; without it DISK reads them itself.
    Creator(struct archive *writer, struct archive *disk, struct archive *metadata,
            const Settings &settings, Display &display)
        : writer_(writer), disk_(disk), metadata_(metadata), settings_(settings), display_(display),
          listing_(settings.numeric_owner), buffer_(buffer_size),
          walk_ahead_(settings.descriptors.opened_ahead > 0
                          ? std::min(most_ahead, settings.descriptors.opened_ahead)
                          : most_ahead),
          ahead_(new Walked[walk_ahead_]),
          opener_(ahead_.get(), walk_ahead_, metadata != nullptr,
                  settings.descriptors.opened_ahead > 0 ? settings.threads : 1)
    {
    }

    // Writes PATH and everything below it.
    void add_tree(const std::string &path);
    // A file never to add: the archive being written, the one it replaces.
    // Both are named ARCHIVE in the note that leaves them out.
    void skip(const struct stat &st, const std::string &archive)
    {
        skip_.push_back({st, archive});
    }
    void set_limits(int archive_format)
    {
        limits_.emplace(archive_format);
    }
    void set_resolver(archive_entry_linkresolver *resolver)
    {
        resolver_ = resolver;
    }
    void set_output(const Output *output)
    {
        output_ = output;
    }
    // The archive can take no more (a write failed).
    bool broken() const
    {
        return broken_;
    }
    // The write that failed was the archive's own: its failure is said
    // against the archive.
    bool output_failed() const
    {
        return output_ && output_->failed();
    }
    // Out of descriptors, the archive lacks what could not be read for
    // want of them: that is qobtar's failure, not a file's.
    Status status() const
    {
        return out_of_descriptors_ ? Status::cannot_open
               : failed_           ? Status::member_failed
                                   : Status::ok;
    }

  private:
    static constexpr size_t buffer_size = 256 * 1024;
    // Entries walked before the one being written: enough for the opener
    // to keep ahead, few enough to keep few files open (fewer where
    // descriptors are few: the opener holds one for each).
    static constexpr size_t most_ahead = 32;

    // Walks the next entry into WALKED; false once the walk is over.
    bool walk(ReadAhead &read_ahead, Walked &walked);
    void write_walked(Walked &walked);
    // PREPARED: the regular file ENTRY, opened by the opener.
    void add_member(archive_entry *entry, Opened *prepared);
    // Opens the file the walk found at PATH (named WALKED in messages) into
    // FD, with its status in ST, when it is a regular file or a directory,
    // and completes ENTRY's metadata; a regular file PREPARED is opened
    // already. False when the member is not to be added; the reason is said.
    bool open_member(archive_entry *entry, const std::string &path, const std::string &walked,
                     Opened *prepared, Fd &fd, struct stat &st);
    bool copy_data(const std::string &name, int fd, int64_t size, timespec seen);
    // Out of descriptors: what the opener and the read-ahead hold is let
    // go, and they stop.
    void give_way();
    // Out of descriptors even so: the job stops, its archive unfinished.
    void run_out(const std::string &message);
    // A walk's or metadata reader's failure for want of a descriptor (an
    // EBADF from the walk is its own directory it failed to duplicate).
    // REOPENED: what opening a directory the walk could not visit gave
    // since (0: it opens), or -1 where it was not tried.
    static bool walk_short(struct archive *disk, int reopened = -1);
    bool put(const std::string &name, const void *data, size_t size);

    // The name to store for NAME, without what tar removes from it.
    std::string stored_name(const std::string &name);

    struct archive *writer_;
    const Output *output_ = nullptr;
    struct archive *disk_;
    struct archive *metadata_;
    const Settings &settings_;
    Display &display_;
    LongListing listing_;
    std::vector<char> buffer_;
    archive_entry_linkresolver *resolver_ = nullptr;
    struct Skipped {
        struct stat st;
        std::string archive;
    };
    std::vector<Skipped> skip_;
    std::optional<LimitCheck> limits_;
    bool told_self_ = false;
    std::set<std::string> told_prefixes_; // each said once, as tar does
    bool failed_ = false;
    bool broken_ = false;
    bool out_of_descriptors_ = false;
    bool gave_way_ = false;
    // Walked and not yet written: a ring, in the walk's order, its slots
    // numbered on from one path to the next.
    const size_t walk_ahead_;
    std::unique_ptr<Walked[]> ahead_;
    uint64_t filled_ = 0;
    uint64_t written_ = 0;
    Opener opener_;
    ReadAhead *read_ahead_ = nullptr; // the path's being walked
    // The path's walk where libarchive's would hold too many descriptors.
    std::optional<NamedWalk> named_;
    unsigned walked_ = 0;
};

void Creator::add_tree(const std::string &path)
{
    // Where the walk starts, before it moves the current directory: for
    // the opener and the read-ahead, which name files from there.
    Fd start;
    if ((settings_.descriptors.opened_ahead > 0 && settings_.threads > 1 && !gave_way_) ||
        (settings_.descriptors.read_ahead && !gave_way_))
        start.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ReadAhead read_ahead(settings_.excludes,
                         settings_.descriptors.read_ahead && !gave_way_ ? start.get() : -1);
    read_ahead_ = &read_ahead;
    // The walk by name reads no more than names and status: the rest is
    // read where each file is opened, with the metadata reader.
    if (!settings_.descriptors.hold_walk && metadata_)
        named_.emplace(path);
    else if (archive_read_disk_open(disk_, path.c_str()) != ARCHIVE_OK) {
        read_ahead_ = nullptr;
        if (walk_short(disk_)) {
            run_out(path + ": " + library_error(disk_));
            return;
        }
        say_member(path, library_error(disk_));
        failed_ = true;
        return;
    }
    opener_.begin(start.get());
    bool walking = true;
    while (!signals::interrupted() && !broken_) {
        // Half the ring at a time, for the opener to take in one go.
        if (walking && filled_ - written_ <= walk_ahead_ / 2) {
            while (walking && filled_ - written_ < walk_ahead_) {
                Walked &next = ahead_[filled_ % walk_ahead_];
                walking = walk(read_ahead, next);
                if (next.has_entry || !next.message.empty())
                    ++filled_;
            }
            opener_.work(filled_);
        }
        if (written_ == filled_)
            break;
        write_walked(ahead_[written_++ % walk_ahead_]);
    }
    // Interrupted, or the archive broke: what was walked ahead is dropped.
    for (; written_ < filled_; ++written_) {
        Walked &dropped = ahead_[written_ % walk_ahead_];
        if (dropped.offered)
            opener_.take(dropped);
        dropped.opened = Opened();
    }
    opener_.begin(-1);
    read_ahead_ = nullptr;
    if (named_)
        named_.reset();
    else
        archive_read_close(disk_);
}

bool Creator::walk_short(struct archive *disk, int reopened)
{
    // EBADF: the walk went on with a directory it could not duplicate. A
    // directory it could not visit and gave no reason for (it lost it on
    // the way out): the shortage where the directory opens now that the
    // walk has let its own go, or where opening it is short too.
    int error = archive_errno(disk);
    if (descriptors::exhausted(error) || error == EBADF)
        return true;
    return error <= 0 && (reopened == 0 || descriptors::exhausted(reopened));
}

void Creator::give_way()
{
    if (gave_way_)
        return;
    gave_way_ = true;
    opener_.stop_offering();
    // The entries after the one being written, opened ahead or on their
    // way: taken back and closed, to be opened here in turn.
    for (uint64_t n = written_; n < filled_; ++n) {
        Walked &ahead = ahead_[n % walk_ahead_];
        if (!ahead.offered)
            continue;
        opener_.take(ahead);
        ahead.offered = false;
        ahead.opened = Opened();
        ahead.state = Walked::mine;
    }
    if (read_ahead_)
        read_ahead_->stop();
}

void Creator::run_out(const std::string &message)
{
    say(message);
    if (!out_of_descriptors_) {
        size_t limit = descriptors::limit();
        say("too few file descriptors" +
            (limit ? " (ulimit -n is " + std::to_string(limit) + ")" : std::string()) +
            " to read every file; stopping");
    }
    out_of_descriptors_ = true;
    broken_ = true;
}

bool Creator::walk(ReadAhead &read_ahead, Walked &walked)
{
    if (walked_++ % 32 == 0)
        read_ahead.look();
    archive_entry *entry = walked.entry.get();
    archive_entry_clear(entry);
    walked.message.clear();
    walked.short_of_descriptors = false;
    walked.has_entry = false;
    walked.offered = false;
    walked.state = Walked::mine;
    int r = named_ ? named_->next(entry, walked.message) : archive_read_next_header2(disk_, entry);
    if (r == ARCHIVE_EOF)
        return false;
    if (r != ARCHIVE_OK) {
        // Not the tree's: this one could not be walked for want of a
        // descriptor (what the walk lost cannot be walked again).
        if (named_) {
            walked.short_of_descriptors = descriptors::exhausted(named_->error());
        } else {
            int reopened = -1;
            walked.message = disk_message(disk_, entry, &reopened);
            walked.short_of_descriptors = r < ARCHIVE_WARN && walk_short(disk_, reopened);
        }
        if (r == ARCHIVE_FATAL)
            return false; // the walk cannot go on below this path
        if (r < ARCHIVE_WARN)
            return true; // this entry is lost; the walk goes on with the next
    }
    // An excluded directory is not walked into.
    if (excluded(settings_.excludes, name_of(entry).value_or("")))
        return true;
    const char *name = archive_entry_pathname(entry);
    if (named_) {
        named_->descend();
    } else {
        if (name && archive_read_disk_can_descend(disk_))
            read_ahead.enter(name);
        archive_read_disk_descend(disk_);
    }
    walked.has_entry = true;
    if (archive_entry_filetype(entry) == AE_IFREG && name && *name && strlen(name) < PATH_MAX)
        walked.offered = opener_.offer(walked);
    return true;
}

void Creator::write_walked(Walked &walked)
{
    if (walked.short_of_descriptors) {
        run_out(walked.message);
        return;
    }
    if (!walked.message.empty()) {
        say(walked.message);
        // Even a warning (a file removed before it was read, attributes
        // that could not be read) leaves the archive short of what was
        // listed.
        failed_ = true;
    }
    if (walked.offered)
        opener_.take(walked);
    if (walked.has_entry)
        add_member(walked.entry.get(), walked.state == Walked::done ? &walked.opened : nullptr);
    walked.opened = Opened();
}

std::string Creator::stored_name(const std::string &name)
{
    std::string prefix = unsafe_prefix(name);
    if (prefix.empty())
        return name;
    if (told_prefixes_.insert(prefix).second)
        say("Removing leading `" + prefix + "' from member names");
    return prefix.size() == name.size() ? "." : name.substr(prefix.size());
}

void Creator::add_member(archive_entry *entry, Opened *prepared)
{
    const std::string walked = name_of(entry).value_or(".");
    // The file, named from where the walk started (where it returns after
    // each entry).
    const char *path = archive_entry_pathname(entry);
    // libarchive's writer has a check of its own (archive_write_set_skip_file)
    // that fails the member with an error; this one leaves the archive
    // being written, and the earlier file it replaces, out with a note.
    for (const Skipped &skipped : skip_) {
        if (archive_entry_dev(entry) == skipped.st.st_dev &&
            archive_entry_ino64(entry) == static_cast<la_int64_t>(skipped.st.st_ino)) {
            if (!told_self_)
                say_member(skipped.archive, "is the archive itself; not added");
            told_self_ = true;
            return;
        }
    }
    Fd fd;
    struct stat st;
    if (!open_member(entry, path && *path ? path : walked, walked, prepared, fd, st)) {
        if (!out_of_descriptors_)
            failed_ = true;
        return;
    }
    std::string name = stored_name(walked);
    if (name != walked)
        archive_entry_copy_pathname(entry, name.c_str());
    // The file's time as it was opened, before the format's limits.
    timespec seen = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    if (limits_) {
        bool omit = false;
        std::string lost = limits_->fit(entry, omit);
        if (!lost.empty()) {
            say_member(name, lost);
            failed_ = true;
        }
        if (omit)
            return;
    }
    if (resolver_) {
        // Tar and cpio: a second name of a file becomes a hard link. These
        // strategies never hold an entry back.
        archive_entry *spare = nullptr;
        archive_entry_linkify(resolver_, &entry, &spare);
        if (!entry)
            return;
    }

    if (settings_.verbose > 0) {
        // As tar lists what it adds: the name as walked, a directory with
        // its "/".
        std::string shown = walked;
        if (archive_entry_filetype(entry) == AE_IFDIR && shown.back() != '/')
            shown += '/';
        list_name(settings_.verbose > 1 ? listing_.line(entry, shown) : shown, settings_.listing);
    }
    bool has_data = archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0;
    int64_t size = has_data ? archive_entry_size(entry) : 0;
    if (has_data && !archive_entry_hardlink(entry))
        add_holes(entry, fd.get(), st);
    display_.begin_member(name, size);
    bool ok = true;
    int r;
    {
        // Zip keeps a name that is not text as its bytes, unflagged.
        RawNames raw(limits_ && &limits_->limits() == &limits_for(ARCHIVE_FORMAT_ZIP) &&
                     name_is_not_text(entry));
        r = archive_write_header(writer_, entry);
    }
    if (r != ARCHIVE_OK) {
        // (An output whose reader went is a signal's end: nothing to say.)
        if (!output_failed() && !signals::interrupted())
            say_member(name, library_error(writer_));
        if (r == ARCHIVE_FATAL)
            broken_ = true;
        if (r < ARCHIVE_WARN)
            ok = false;
    }
    // The format may have changed the size it recorded.
    if (ok && has_data)
        ok = copy_data(name, fd.get(), archive_entry_size(entry), seen);
    display_.end_member(ok && !signals::interrupted());
    if (!ok)
        failed_ = true;
}

bool Creator::open_member(archive_entry *entry, const std::string &path, const std::string &walked,
                          Opened *prepared, Fd &fd, struct stat &st)
{
    const auto type = archive_entry_filetype(entry);
    // (Opened, it may be no longer regular: the entry says what it is now.)
    if (prepared || type == AE_IFREG) {
        Opened here;
        Opened &opened = prepared ? *prepared : here;
        if (!prepared)
            open_regular(AT_FDCWD, metadata_, entry, path, opened);
        if (opened.short_of_descriptors()) {
            // Qobtar's shortage, not the file's: tried once more with what
            // is held ahead let go, or the job stops.
            opened = Opened();
            give_way();
            open_regular(AT_FDCWD, metadata_, entry, path, opened);
            if (opened.short_of_descriptors()) {
                int error = opened.open_error   ? opened.open_error
                            : opened.stat_error ? opened.stat_error
                                                : 0;
                run_out(error ? walked + ": " +
                                    with_reason(opened.open_error ? "Cannot open" : "Cannot stat",
                                                error)
                              : disk_message(opened.metadata_error, entry));
                return false;
            }
        }
        if (opened.open_error) {
            say_member(walked, with_reason("Cannot open", opened.open_error));
            return false;
        }
        if (opened.stat_error) {
            say_member(walked, with_reason("Cannot stat", opened.stat_error));
            return false;
        }
        fd = std::move(opened.fd);
        st = opened.st;
        if (opened.replaced) {
            say_member(walked, "file changed as we read it");
            failed_ = true;
        }
        if (opened.metadata != ARCHIVE_OK) {
            say(disk_message(opened.metadata_error, entry));
            // Attributes that could not be read leave the member short of
            // what the file has.
            failed_ = true;
            if (opened.metadata < ARCHIVE_WARN)
                return false;
        }
        return true;
    }
    st = *archive_entry_stat(entry);
    // Unreadable, it is read by name below, as the walk would.
    if (type == AE_IFDIR && metadata_) {
        const int flags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
        fd.reset(open_walked(path, flags));
        if (!fd && descriptors::exhausted(errno)) {
            give_way();
            fd.reset(open_walked(path, flags));
        }
        if (!fd && descriptors::exhausted(errno)) {
            run_out(walked + ": " + with_reason("Cannot open", errno));
            return false;
        }
    }
    if (!metadata_)
        return true;
    // What is not open (and a directory's default ACL) is read by its name
    // from here or, past the length one call takes, through its directory.
    std::string source = path;
    Fd parent;
    size_t slash = path.rfind('/');
    if (path.size() >= PATH_MAX && slash != std::string::npos) {
        parent.reset(
            open_walked(path.substr(0, slash == 0 ? 1 : slash), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent)
            source = "/proc/self/fd/" + std::to_string(parent.get()) + path.substr(slash);
    }
    archive_entry_copy_sourcepath(entry, source.c_str());
    int r = archive_read_disk_entry_from_file(metadata_, entry, fd ? fd.get() : -1, &st);
    archive_entry_copy_sourcepath(entry, path.c_str());
    if (r != ARCHIVE_OK && descriptors::exhausted(archive_errno(metadata_))) {
        run_out(disk_message(metadata_, entry));
        return false;
    }
    if (r != ARCHIVE_OK) {
        say(disk_message(metadata_, entry));
        // Attributes that could not be read leave the member short of what
        // the file has.
        failed_ = true;
        if (r < ARCHIVE_WARN)
            return false;
    }
    return true;
}

bool Creator::put(const std::string &name, const void *data, size_t size)
{
    if (archive_write_data(writer_, data, size) >= 0)
        return true;
    if (!output_failed() && !signals::interrupted())
        say_member(name, library_error(writer_));
    broken_ = true;
    return false;
}

bool Creator::copy_data(const std::string &name, int fd, int64_t size, timespec seen)
{
    int64_t progress = 0;
    while (progress < size) {
        if (signals::interrupted())
            return false;
        size_t want = static_cast<size_t>(std::min<int64_t>(buffer_.size(), size - progress));
        ssize_t got = pread(fd, buffer_.data(), want, progress);
        if (got < 0) {
            int reason = errno;
            if (reason == EINTR)
                continue;
            if (reason == EAGAIN) {
                // Opened not to wait (it might have been a FIFO by then): a
                // regular file that asks to is waited for.
                int flags = fcntl(fd, F_GETFL);
                if (flags >= 0 && (flags & O_NONBLOCK) &&
                    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                    continue;
            }
            // What was not read is zeros in the archive.
            say_member(name, with_reason("Read error at byte " + std::to_string(progress) +
                                             ", while reading " + std::to_string(want) + " bytes",
                                         reason));
            return false;
        }
        if (got == 0)
            break;
        if (!put(name, buffer_.data(), static_cast<size_t>(got)))
            return false;
        progress += got;
        display_.progress(progress);
    }
    // What was opened, against what it is now.
    struct stat st;
    bool known = fstat(fd, &st) == 0;
    if (known && st.st_size > size) {
        say_member(name, "file changed as we read it: it grew, and only its first " +
                             std::to_string(size) + " bytes are in the archive");
        return false;
    }
    // A file that gave less than its size: one that was cut, or a kernel
    // file such as sysfs's, whose size is a guess.
    if (progress < size) {
        say_member(name, "File shrank by " + std::to_string(size - progress) +
                             " bytes; padding with zeros");
        return false;
    }
    if (known && (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
        say_member(name, "file changed as we read it");
        return false;
    }
    return true;
}

} // namespace

Status add_paths(struct archive *writer, const Settings &settings, const std::string &label,
                 const std::vector<struct stat> &skip, Display &display, bool &broken,
                 const Output *output)
{
    ArchiveReader disk(archive_read_disk_new());
    archive_read_disk_set_standard_lookup(disk.get());
    archive_read_disk_set_symlink_physical(disk.get());
    // Holes are found by add_holes, for the files that can have them.
    int behavior = ARCHIVE_READDISK_NO_SPARSE;
    ArchiveReader metadata;
#if defined(ARCHIVE_READDISK_NO_ACL) && defined(ARCHIVE_READDISK_NO_FFLAGS)
    // The walk only names and stats; the rest of a file's metadata is read
    // from the descriptor its data is read from (libarchive's walk opens
    // each file once for its metadata and again for its data, and on a
    // tree of small files its system calls were most of the walk's time).
    metadata = metadata_reader();
    // Its names of owners from the walk's own (on this thread too): each
    // looked up once, and never while a file is open beside the walk's.
    archive_read_disk_set_uname_lookup(
        metadata.get(), disk.get(),
        [](void *walk, la_int64_t id) {
            return archive_read_disk_uname(static_cast<struct archive *>(walk), id);
        },
        nullptr);
    archive_read_disk_set_gname_lookup(
        metadata.get(), disk.get(),
        [](void *walk, la_int64_t id) {
            return archive_read_disk_gname(static_cast<struct archive *>(walk), id);
        },
        nullptr);
    behavior |= ARCHIVE_READDISK_NO_ACL | ARCHIVE_READDISK_NO_FFLAGS | ARCHIVE_READDISK_NO_XATTR;
#endif
    archive_read_disk_set_behavior(disk.get(), behavior);
    Creator creator(writer, disk.get(), metadata.get(), settings, display);
    creator.set_output(output);
    for (const struct stat &st : skip)
        creator.skip(st, label);
    creator.set_limits(archive_format(writer));
    LinkResolver resolver;
    int family = archive_format(writer) & ARCHIVE_FORMAT_BASE_MASK;
    if (family == ARCHIVE_FORMAT_TAR || family == ARCHIVE_FORMAT_CPIO) {
        resolver.reset(archive_entry_linkresolver_new());
        archive_entry_linkresolver_set_strategy(resolver.get(), archive_format(writer));
        creator.set_resolver(resolver.get());
    }

    // -C changes the directory the paths after it are read from; the
    // directory qobtar started in comes back at the end (held only then).
    bool moves = std::any_of(settings.operands.begin(), settings.operands.end(),
                             [](const Operand &path) { return !path.directory.empty(); });
    Fd start(moves ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    std::string current;
    Status status = Status::ok;
    // The bar over the whole job, once the bytes to archive are counted.
    std::optional<Count> count;
    if (settings.progress == Progress::job && settings.descriptors.count && display.active())
        count.emplace(settings, skip, [&display](int64_t total) { display.job_size(total); });
    display.start_screen();
    for (const Operand &path : settings.operands) {
        if (signals::interrupted() || creator.broken())
            break;
        if (path.directory != current) {
            if (!start || fchdir(start.get()) != 0 ||
                (!path.directory.empty() && chdir(path.directory.c_str()) != 0)) {
                say(with_reason(path.directory + ": Cannot chdir", errno));
                status = Status::cannot_open;
                break;
            }
            current = path.directory;
        }
        creator.add_tree(path.text);
    }
    if (start && !current.empty() && fchdir(start.get()) != 0) {
        say(with_reason("Cannot return to the starting directory", errno));
        status = Status::cannot_open;
    }
    broken = creator.broken() || status == Status::cannot_open;
    return worse(status, creator.status());
}
