#include "extract/extract.h"

#include "core/errors.h"
#include "core/handle.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/signals.h"
#include "files/target.h"
#include "formats/listing.h"
#include "formats/reader.h"
#include "formats/selection.h"

#include <algorithm>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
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

// The member's name as a path below the directory extracted into, with
// "." and empty components dropped; nothing for a name that is absolute,
// has a ".." component or is empty. Those go to libarchive's disk writer
// as they are, which refuses them.
std::optional<fs::path> plain_path(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return std::nullopt;
    fs::path path;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, slash - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            path /= part;
        start = slash + 1;
    }
    if (path.empty())
        return std::nullopt;
    return path;
}

// Whether every directory above PATH is a directory, not a link to one.
bool parents_are_directories(const fs::path &path)
{
    fs::path above;
    for (auto part = path.begin(); std::next(part) != path.end(); ++part) {
        above /= *part;
        struct stat st;
        if (lstat(above.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

// Extracting: libarchive's disk writer with its secure options. Every
// member but a directory is made under a temporary name beside its own
// (a Target), with its data, times, permissions and other metadata, and
// renamed over whatever had its name only then: an interrupt, a full disk
// or damaged data leaves the earlier file, or nothing, and never a file
// of the member's size and time that does not hold it. A directory is
// made in place; where a file of another kind has its name, the new
// directory is made beside it first and takes its place.
//
// The temporary shares the member's directory, so libarchive's checks on
// it (no "..", not absolute, nothing written through a symbolic link)
// hold for the member's own name; names that are not plain go to it
// unchanged, for it to refuse.
//
// A plain regular file (no links, extended attributes, ACL, file flags,
// holes or set-id bits), most members of most archives, is written here
// instead, as libarchive would with the same options, in a directory
// reached from the one extracted into without following a symbolic link
// and held open while its members follow one another. That is a third of
// libarchive's system calls, which look up every directory of the path
// again for every member. Anything else, and any plain file whose
// directory is not there yet or not a plain directory, goes to libarchive.
class DiskWriter
{
  public:
    explicit DiskWriter(const Settings &settings) : disk_(archive_write_disk_new())
    {
        int flags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                    ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME |
                    ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_XATTR;
        root_ = geteuid() == 0;
        owner_ = root_ && !settings.no_same_owner;
        if (owner_)
            flags |= ARCHIVE_EXTRACT_OWNER;
        // As tar: the umask applies, but not for root nor with -p.
        exact_modes_ = root_ || settings.preserve_permissions;
        if (exact_modes_)
            flags |= ARCHIVE_EXTRACT_PERM;
        archive_write_disk_set_options(disk_.get(), flags);
        // Without a lookup the archive's numbers are used, not its names.
        if (!settings.numeric_owner)
            archive_write_disk_set_standard_lookup(disk_.get());
        umask_ = umask(0);
        umask(umask_);
    }

    // Fails when the member cannot be written; warns when it is written
    // all the same. ENTRY's name may be changed to the temporary's.
    Result begin(archive_entry *entry)
    {
        const char *pathname = archive_entry_pathname(entry);
        name_ = pathname ? pathname : "";
        through_target_ = false;
        std::optional<fs::path> path = plain_path(name_);
        if (path && plain_file(entry)) {
            if (std::optional<Result> begun = begin_direct(entry, *path))
                return *begun;
        }
        // libarchive may change any directory on the way.
        forget_directory();
        if (path && archive_entry_filetype(entry) == AE_IFDIR)
            return make_directory(entry, *path);
        if (path) {
            target_.name_beside(*path);
            temporary_ = target_.temporary();
            archive_entry_copy_pathname(entry, temporary_.c_str());
            through_target_ = true;
        }
        return header(entry);
    }

    Result write(const void *block, size_t size, int64_t offset)
    {
        if (direct_.file)
            return write_direct(static_cast<const char *>(block), size, offset);
        if (archive_write_data_block(disk_.get(), block, size, offset) == ARCHIVE_OK)
            return {};
        return Result::failure(error());
    }

    // Ends the member; WHOLE: its data came through complete. Only then is
    // it put in place, and only when its metadata could be set (a warning
    // about some of it leaves it in place, said).
    Result end(bool whole)
    {
        if (direct_.file)
            return end_direct(whole);
        if (!whole) {
            // Removed first: finishing may set its size, mode and times.
            target_.discard();
            archive_write_finish_entry(disk_.get());
            return {};
        }
        int r = archive_write_finish_entry(disk_.get());
        Result finished;
        if (r == ARCHIVE_WARN)
            finished = Result::warning(error());
        else if (r != ARCHIVE_OK)
            finished = Result::failure(error());
        if (!through_target_)
            return finished;
        Result placed = finished ? target_.commit() : finished;
        if (!placed) {
            target_.discard();
            return placed;
        }
        return finished;
    }

    // Directories get their times and permissions last, once nothing more
    // is written into them.
    Result close()
    {
        if (archive_write_close(disk_.get()) == ARCHIVE_OK)
            return {};
        return Result::failure(error());
    }

    // The unfinished member's temporary, removed. Safe from the watchdog's
    // thread while the main thread is stuck.
    void remove_partial()
    {
        target_.discard();
    }

  private:
    // A plain regular file's metadata, for what libarchive would set at
    // its end: owner, permissions, times.
    struct Direct {
        Fd file;
        int64_t size = 0;
        int64_t end = 0; // the furthest byte written
        mode_t mode = 0; // the permissions it should get
        mode_t made = 0; // the permissions it was made with
        int64_t uid = 0, gid = 0;
        std::string uname, gname;
        bool times = false; // any time is set; the others are the start's
        timespec atime{}, mtime{};
    };

    static bool plain_file(archive_entry *entry)
    {
        unsigned long set = 0, clear = 0;
        size_t metadata_size = 0;
        archive_entry_fflags(entry, &set, &clear);
        return archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) &&
               (archive_entry_mode(entry) & 07000) == 0 && archive_entry_size_is_set(entry) &&
               archive_entry_size(entry) >= 0 && archive_entry_xattr_count(entry) == 0 &&
               archive_entry_acl_types(entry) == 0 && set == 0 && clear == 0 &&
               archive_entry_sparse_count(entry) == 0 &&
               !archive_entry_mac_metadata(entry, &metadata_size);
    }

    // PARENT opened without following a symbolic link anywhere on the way,
    // and kept for the members after; -1 when it cannot be.
    int directory(const fs::path &parent)
    {
        if (parent.empty())
            return AT_FDCWD;
        if (directory_ && parent == directory_path_)
            return directory_.get();
        forget_directory();
        Fd at;
        for (const fs::path &part : parent) {
            Fd next(openat(at ? at.get() : AT_FDCWD, part.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next)
                return -1;
            at = std::move(next);
        }
        directory_ = std::move(at);
        directory_path_ = parent;
        return directory_.get();
    }

    void forget_directory()
    {
        directory_.reset();
        directory_path_.clear();
    }

    // Makes the temporary for a plain file; nothing when libarchive is to
    // take the member instead, as it does where this cannot even begin.
    std::optional<Result> begin_direct(archive_entry *entry, const fs::path &path)
    {
        int at = directory(path.parent_path());
        if (at == -1)
            return std::nullopt;
        Direct direct;
        direct.size = archive_entry_size(entry);
        direct.mode = archive_entry_mode(entry) & 0777;
        if (!exact_modes_)
            direct.mode &= ~umask_;
        // As libarchive: made writable where it is not root, so that it
        // can be finished, and given its permissions at the end.
        direct.made = direct.mode & ~umask_;
        if (!root_)
            direct.made |= 0200;
        for (int tries = 0; tries < 100 && !direct.file; ++tries) {
            target_.name_beside(path);
            std::string name = fs::path(target_.temporary()).filename().string();
            direct.file.reset(openat(at, name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     direct.made));
            if (!direct.file) {
                // Whatever has that name is not ours to remove.
                int error = errno;
                target_.forget();
                if (error != EEXIST)
                    break;
            }
        }
        if (!direct.file)
            return std::nullopt;
        direct.uid = archive_entry_uid(entry);
        direct.gid = archive_entry_gid(entry);
        const char *uname = archive_entry_uname(entry);
        const char *gname = archive_entry_gname(entry);
        direct.uname = uname ? uname : "";
        direct.gname = gname ? gname : "";
        // Times the archive does not give are the start's, as libarchive
        // has them; with none given none are set.
        direct.times = archive_entry_atime_is_set(entry) || archive_entry_mtime_is_set(entry);
        direct.atime = direct.mtime = {time(nullptr), 0};
        if (archive_entry_atime_is_set(entry))
            direct.atime = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
        if (archive_entry_mtime_is_set(entry))
            direct.mtime = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        direct_ = std::move(direct);
        directory_fd_ = at;
        return Result();
    }

    // What the header promised is all the file takes.
    Result write_direct(const char *data, size_t size, int64_t offset)
    {
        if (offset >= direct_.size)
            return {};
        size = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(size), direct_.size - offset));
        if (!write_all_at(direct_.file.get(), data, size, offset))
            return Result::failure(with_reason("Write failed", errno));
        direct_.end = std::max(direct_.end, offset + static_cast<int64_t>(size));
        return {};
    }

    // libarchive's end of a member, in its order: size, owner, permissions,
    // times; a failure to set any of them is a warning, as there.
    Result end_direct(bool whole)
    {
        Direct direct = std::move(direct_);
        direct_ = Direct();
        int fd = direct.file.get();
        if (!whole) {
            target_.discard();
            return {};
        }
        if (direct.end < direct.size && ftruncate(fd, direct.size) != 0) {
            target_.discard();
            return Result::failure(with_reason("File size could not be restored", errno));
        }
        Result warning;
        if (owner_) {
            int64_t uid = archive_write_disk_uid(disk_.get(), direct.uname.c_str(), direct.uid);
            int64_t gid = archive_write_disk_gid(disk_.get(), direct.gname.c_str(), direct.gid);
            if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
                warning = Result::warning(with_reason("Can't set user=" + std::to_string(uid) +
                                                          "/group=" + std::to_string(gid) +
                                                          " for " + name_,
                                                      errno));
        }
        if (direct.made != direct.mode && fchmod(fd, direct.mode) != 0) {
            char octal[8];
            snprintf(octal, sizeof octal, "0%o", static_cast<unsigned>(direct.mode));
            warning = Result::warning(
                with_reason(std::string("Can't set permissions to ") + octal, errno));
        }
        if (direct.times) {
            timespec times[2] = {direct.atime, direct.mtime};
            if (futimens(fd, times) != 0)
                warning = Result::warning(with_reason("Can't restore time", errno));
        }
        if (direct.file.close() != 0) {
            target_.discard();
            return Result::failure(with_reason("Write failed", errno));
        }
        if (Result placed = target_.commit_in(directory_fd_); !placed) {
            target_.discard();
            return placed;
        }
        return warning;
    }

    // A directory over a file of another kind: the file is moved aside
    // while libarchive makes the directory (so that it is new to it, and
    // gets its times once everything in it is made), and removed once the
    // directory is there, or put back. Through a link above it nothing is
    // moved: libarchive refuses the member.
    Result make_directory(archive_entry *entry, const fs::path &path)
    {
        struct stat st;
        if (!parents_are_directories(path) || lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            return header(entry);
        std::string aside;
        errno = EEXIST;
        for (int tries = 0; tries < 100 && aside.empty(); ++tries) {
            std::string name = Target::temporary_beside(path);
            struct stat taken;
            if (lstat(name.c_str(), &taken) == 0)
                continue;
            if (rename(path.c_str(), name.c_str()) != 0)
                break;
            aside = name;
        }
        if (aside.empty())
            return Result::failure(with_reason("cannot move the file in the way aside", errno));
        Result made = header(entry);
        if (made) {
            unlink(aside.c_str());
        } else if (rename(aside.c_str(), path.c_str()) != 0) {
            // Something was made after all: an empty directory gives way.
            if (rmdir(path.c_str()) != 0 || rename(aside.c_str(), path.c_str()) != 0)
                unlink(aside.c_str());
        }
        return made;
    }

    Result header(archive_entry *entry)
    {
        int r = archive_write_header(disk_.get(), entry);
        if (r == ARCHIVE_OK)
            return {};
        if (r == ARCHIVE_WARN)
            return Result::warning(error());
        return Result::failure(error());
    }

    // libarchive's error, naming the member where it names the temporary.
    std::string error() const
    {
        std::string text = library_error(disk_.get());
        if (through_target_ && !temporary_.empty()) {
            for (size_t at = text.find(temporary_); at != std::string::npos;
                 at = text.find(temporary_, at + name_.size()))
                text.replace(at, temporary_.size(), name_);
        }
        return text;
    }

    ArchiveWriter disk_;
    Target target_;               // the member's temporary, until it is in place
    std::string name_;            // the member's name, as the archive gives it
    std::string temporary_;       // the temporary's, as libarchive is given it
    bool through_target_ = false; // the member is made under temporary_
    bool owner_ = false;          // owners are set (root, without --no-same-owner)
    bool root_ = false;
    bool exact_modes_ = false; // permissions as the archive has them, umask or not
    mode_t umask_ = 0;
    Direct direct_;               // the plain file being written, if it is one
    int directory_fd_ = AT_FDCWD; // its directory
    Fd directory_;                // the last plain file's directory, held open
    fs::path directory_path_;
};

// The member loop of extracting and testing, as Creator is creation's:
// every member's data is read through, into DISK when there is one, or to
// standard output with -O.
class Extractor
{
  public:
    // Without DISK (and without -O) the members are tested and listed.
    Extractor(Reader &reader, std::string label, DiskWriter *disk, const Settings &settings,
              Display &display)
        : reader_(reader), label_(std::move(label)), disk_(disk), settings_(settings),
          display_(display), listing_(settings.numeric_owner),
          selection_(member_names(settings), settings.wildcards),
          to_stdout_(settings.to_stdout && settings.mode == Mode::extract)
    {
    }

    // Every member from HEADER, the first, on, then the archive's end.
    void run(Reader::Header header);
    // Says which names selected nothing, as tar does.
    void report_unmatched();
    Status status() const
    {
        return worse(worst_,
                     failed_ || signals::interrupted() ? Status::member_failed : Status::ok);
    }

  private:
    // How a member's data came through.
    enum class Data { whole, incomplete, broken };

    static std::vector<std::string> member_names(const Settings &settings)
    {
        std::vector<std::string> names;
        for (const Operand &operand : settings.operands)
            names.push_back(operand.text);
        return names;
    }

    // How one member went: OK when it went through whole; the archive
    // cannot be read on when its data was BROKEN.
    struct Outcome {
        bool ok;
        Data data;
    };
    Outcome extract_member(archive_entry *entry, const std::string &name);
    // Reads the current member's data through, into SINK when there is one
    // (or to standard output with TO_STDOUT).
    Data read_data(const std::string &name, DiskWriter *sink, bool show, bool to_stdout = false);
    // The name to extract NAME as: leading "/" removed, --strip-components
    // applied; empty when nothing is left of it.
    std::string extracted_name(const std::string &name, const char *what);
    // The listing's line for ENTRY, as -t, -v and -vv give it.
    void list(archive_entry *entry, const std::string &name);

    Reader &reader_;
    const std::string label_;
    DiskWriter *disk_;
    const Settings &settings_;
    Display &display_;
    LongListing listing_;
    Selection selection_;
    bool to_stdout_;
    std::set<std::string> told_prefixes_; // each said once, as tar does
    bool failed_ = false;
    Status worst_ = Status::ok;
};

std::string Extractor::extracted_name(const std::string &name, const char *what)
{
    std::string prefix = leading_slashes(name);
    if (!prefix.empty() && told_prefixes_.insert(std::string(what) + prefix).second)
        say("Removing leading `" + prefix + "' from " + what);
    std::string rest = name.substr(prefix.size());
    if (settings_.strip_components)
        return strip_components(rest, settings_.strip_components);
    return rest.empty() ? "." : rest;
}

void Extractor::list(archive_entry *entry, const std::string &name)
{
    bool testing = !disk_ && !to_stdout_;
    int verbose = settings_.verbose + (testing ? 1 : 0);
    if (verbose == 1)
        list_name(name, settings_.listing);
    else if (verbose > 1)
        list_name(listing_.line(entry, name), settings_.listing);
}

Extractor::Data Extractor::read_data(const std::string &name, DiskWriter *sink, bool show,
                                     bool to_stdout)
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
        if (to_stdout && !write_all(STDOUT_FILENO, block, size)) {
            say(with_reason("standard output", errno));
            to_stdout = false;
            whole = false;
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

Extractor::Outcome Extractor::extract_member(archive_entry *entry, const std::string &name)
{
    bool may_have_data = !archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0;
    Data data = Data::whole;
    if (!disk_) {
        if (may_have_data)
            data = read_data(name, nullptr, true,
                             to_stdout_ && archive_entry_filetype(entry) == AE_IFREG);
        return {data == Data::whole, data};
    }
    if (settings_.old_files != OldFiles::replace && archive_entry_filetype(entry) != AE_IFDIR) {
        struct stat st;
        if (lstat(name.c_str(), &st) == 0) {
            if (settings_.old_files == OldFiles::keep) {
                say_member(name, "Cannot open: File exists");
                worst_ = Status::cannot_open;
            }
            // The data is still read through: the archive's checks cover it.
            if (may_have_data)
                data = read_data(name, nullptr, true);
            return {data == Data::whole, data};
        }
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
    return {ok && whole, data};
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
            say(position(label_, number, previous) + ": no usable name" +
                (disk_ ? "; not extracted" : ""));
            failed_ = true;
            // Its data is still read: the archive's checks cover it.
            if (read_data("member " + std::to_string(number), nullptr, false) == Data::broken)
                break;
            continue;
        }
        // A member not asked for is not extracted nor listed, but its data
        // is still read: the archive's checks cover it.
        if (!selection_.take(*name) || excluded(settings_.excludes, *name)) {
            previous = *name;
            if (read_data(*name, nullptr, false) == Data::broken)
                break;
            continue;
        }
        list(entry, *name);
        std::string target = *name;
        if (disk_) {
            target = extracted_name(*name, "member names");
            const char *link = archive_entry_hardlink(entry);
            std::string link_target = link ? extracted_name(link, "hard link targets") : "";
            if (target.empty() || (link && link_target.empty())) {
                // Nothing left of the name after --strip-components.
                previous = *name;
                if (read_data(*name, nullptr, false) == Data::broken)
                    break;
                continue;
            }
            archive_entry_copy_pathname(entry, target.c_str());
            if (link)
                archive_entry_copy_hardlink(entry, link_target.c_str());
        }
        display_.begin_member(target, size_of(entry));
        Outcome outcome = extract_member(entry, target);
        display_.end_member(outcome.ok && !signals::interrupted());
        if (!outcome.ok)
            failed_ = true;
        previous = *name;
        if (outcome.data == Data::broken)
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

void Extractor::report_unmatched()
{
    for (const std::string &name : selection_.unmatched()) {
        if (selection_.looks_like_pattern(name)) {
            say("Pattern matching characters used in file names");
            say("Use --wildcards to enable pattern matching, or --no-wildcards to suppress this "
                "warning");
        }
        say(name + ": Not found in archive");
        worst_ = Status::cannot_open;
    }
}

// An archive open for reading, and its first header.
struct Opened {
    std::unique_ptr<Reader> reader; // none when it could not be opened
    Reader::Header first = Reader::Header::fatal;
};

// Opens the archive and reads its first header: status 2 when either fails
// (a first header that cannot be read: not an archive at all).
Opened open_archive(const Settings &settings, const std::string &label)
{
    std::string error;
    Opened opened;
    // The open may loop already: libarchive tries each filter and format on
    // the first bytes, and a filter's output may be another filter's input
    // over and over. A wait for input is no stall.
    signals::watch_progress(true, label);
    opened.reader = Reader::open(settings.archive, settings, error);
    if (!opened.reader) {
        signals::watch_progress(false);
        if (!signals::interrupted())
            say(label + ": " + error);
        return opened;
    }
    opened.first = opened.reader->next();
    signals::watch_progress(false);
    if (opened.first == Reader::Header::fatal) {
        if (!signals::interrupted())
            say(label + ": " + opened.reader->error());
        opened.reader.reset();
    }
    return opened;
}

// Every member read through with nothing written to disk: -t, and -x -O.
Status read_through(Opened &opened, const std::string &label, const Settings &settings,
                    Display &display)
{
    Extractor extractor(*opened.reader, label, nullptr, settings, display);
    display.start_screen();
    signals::watch_progress(true, label);
    extractor.run(opened.first);
    extractor.report_unmatched();
    return extractor.status();
}

} // namespace

Status extract_archive(const Settings &settings, Display &display)
{
    const std::string label = label_of(settings.archive, "(standard input)");
    Opened opened = open_archive(settings, label);
    if (!opened.reader)
        return Status::cannot_open;
    if (settings.to_stdout)
        return read_through(opened, label, settings, display);
    const std::string &directory = settings.directory;
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
        say(with_reason(directory, errno));
        return Status::cannot_open;
    }
    DiskWriter disk(settings);
    signals::EmergencyCleanup cleanup([&disk] { disk.remove_partial(); });
    Extractor extractor(*opened.reader, label, &disk, settings, display);
    display.start_screen();
    signals::watch_progress(true, label);
    extractor.run(opened.first);
    Status status = extractor.status();
    if (Result closed = disk.close(); !closed) {
        say(label + ": " + closed.text());
        status = worse(status, closed.status());
    }
    extractor.report_unmatched();
    return worse(status, extractor.status());
}

Status test_archive(const Settings &settings, Display &display)
{
    const std::string label = label_of(settings.archive, "(standard input)");
    Opened opened = open_archive(settings, label);
    if (!opened.reader)
        return Status::cannot_open;
    return read_through(opened, label, settings, display);
}
