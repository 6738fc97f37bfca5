/*
 * Puts archive members on disk one at a time. begin() turns the member's name into a path, opens
 * its parent below the root and chooses how to make it; the choice stays in kind_, which steers
 * write() and end(). Members that are not directories take shape in temporary_ and get their name
 * in end(), while directories are made at once and leave a Fixup that close() applies. The calls
 * go in order: target(), then begin(), write() and end() for each member, then close(). Most
 * problems with owners, times or permissions become warnings, so the member still gets its place.
 */
#include "extract/disk_writer.h"

#include "core/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef QOBTAR_ACL
#include <sys/acl.h>
#endif

namespace fs = std::filesystem;

namespace
{

// The member's name as a path below the directory extracted into, with
// "." and empty components dropped (empty for the directory itself);
// nothing for a name that is absolute, has a ".." component or is empty.
// Those go to libarchive's disk writer as they are, which refuses them.
std::optional<fs::path> plain_path(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return std::nullopt;
    fs::path path;
    size_t start = 0;
    // The bound takes in start == size, so "a/" yields one last empty part, which is dropped, and
    // a name such as "./" ends as the empty path that stands for the directory itself.
    while (start <= name.size()) {
        // Without a further slash find() gives npos, which min() turns into the name's end.
        // "a/./b//c" is cut into "a", ".", "b", "" and "c", and comes out as a/b/c.
        size_t slash = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, slash - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            path /= part;
        start = slash + 1;
    }
    return path;
}

// Makes the current directory AT for a while: libarchive names what it
// makes from there. ROOT: the one to come back to.
class InDirectory
{
  public:
    // Both descriptors are borrowed and must stay open as long as the object lives. The current
    // directory belongs to the whole process, so relative paths used by other threads change
    // meaning meanwhile.
    InDirectory(int at, int root) : root_(root), ok_(fchdir(at) == 0) {}
    ~InDirectory()
    {
        if (ok_ && fchdir(root_) != 0) {
            // The root is held open: only a vanished process state fails.
        }
    }
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;
    bool ok() const
    {
        return ok_;
    }

  private:
    int root_;
    bool ok_;
};

// Eight bytes hold the leading 0, six octal digits and the terminator; the modes passed here are
// at most 07777. 0644 gives "0644".
std::string octal(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
}

} // namespace

// Settles what is restored for the whole run. Root with no_same_owner, for example, has owner_
// false but exact_modes_ true: files stay root's and still get the archive's permissions whatever
// the umask.
DiskWriter::DiskWriter(const Settings &settings) : disk_(archive_write_disk_new()), tree_(Fd())
{
    // These options matter for members that go through libarchive. The direct ways in this class
    // restore the same things themselves, so a change here needs its counterpart there.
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
    // umask() tells the old mask only by setting a new one, so it is set to 0 and put back at
    // once. The value is kept to work out which permissions a new entry really ends up with.
    umask_ = umask(0);
    umask(umask_);
}

// Neither the directory cached by directory() nor the pending fixups_ are dropped here, and both
// belong to the tree they were made in.
void DiskWriter::target(Fd directory)
{
    tree_ = Beneath(std::move(directory));
}

// A name that plain_path() turns down, the directory extracted into, and a parent that cannot be
// opened all count as not there. The parent is not made, but once opened it stays cached for the
// begin() that follows.
bool DiskWriter::exists(const std::string &name)
{
    std::optional<fs::path> path = plain_path(name);
    if (!path || path->empty())
        return false;
    int at = -1;
    if (!directory(path->parent_path(), false, at))
        return false;
    struct stat st;
    return fstatat(at, path->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// kind_ starts as none and is set once there is something to write or place, so after a failed
// creation write() and end() do nothing.
Result DiskWriter::begin(archive_entry *entry)
{
    const char *pathname = archive_entry_pathname(entry);
    name_ = pathname ? pathname : "";
    through_target_ = false;
    kind_ = Kind::none;
    std::optional<fs::path> path = plain_path(name_);
    const char *link = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    // Besides names that plain_path() turns down, this takes an entry named "." that is a link or
    // a file: it cannot replace the directory extracted into. through_target_ stays false, so
    // end() has no temporary to place.
    if (!path || (path->empty() && (link || type != AE_IFDIR))) {
        // Refused there before anything is made.
        kind_ = Kind::library;
        library_at_ = tree_.root();
        return header(entry);
    }
    if (path->empty()) {
        // The directory extracted into: only its times and permissions.
        fixups_[""] = Fixup();
        Metadata wanted = metadata(entry);
        Fixup &fixup = fixups_[""];
        fixup.times = wanted.times;
        fixup.atime = wanted.atime;
        fixup.mtime = wanted.mtime;
        if (exact_modes_)
            fixup.mode = wanted.mode;
        // With AT_EMPTY_PATH the call acts on the descriptor itself, which works for one opened
        // with O_PATH too.
        if (owner_ && fchownat(tree_.root(), "", wanted.uid, wanted.gid, AT_EMPTY_PATH) != 0)
            return Result::warning(with_reason("Can't set user=" + std::to_string(wanted.uid) +
                                                   "/group=" + std::to_string(wanted.gid) +
                                                   " for " + name_,
                                               errno));
        return {};
    }
    int at = -1;
    if (Result found = directory(path->parent_path(), true, at); !found)
        return found;
    // Looked at before the type, since a hard link's entry may carry the type of the file it
    // refers to, and what has to be made is another name and not another file.
    if (link)
        return begin_hardlink(link, *path, at);
    switch (type) {
    case AE_IFDIR:
        return begin_directory(entry, *path, at);
    case AE_IFLNK:
        return begin_symlink(entry, *path, at);
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK:
        return begin_special(entry, *path, at);
    case AE_IFREG:
        // A regular file that needs more than end_direct() sets falls through to libarchive, as
        // does a type not listed here, such as a socket.
        if (plain_file(entry))
            return begin_direct(entry, *path, at);
        break;
    default:
        break;
    }
    return begin_library(entry, *path, at);
}

Result DiskWriter::write(const void *block, size_t size, int64_t offset)
{
    switch (kind_) {
    case Kind::direct:
        return write_direct(static_cast<const char *>(block), size, offset);
    case Kind::library:
        // A warning counts as a failure here, unlike in header() and end(): the data may not have
        // been written in full.
        if (archive_write_data_block(disk_.get(), block, size, offset) == ARCHIVE_OK)
            return {};
        return Result::failure(error());
    default:
        // A directory's data (a GNU dumpdir), a link's: nothing to keep.
        return {};
    }
}

Result DiskWriter::end(bool whole)
{
    // Reset before anything can return, so a stray write() or a second end() finds nothing to act
    // on.
    Kind kind = kind_;
    kind_ = Kind::none;
    if (kind == Kind::direct)
        return end_direct(whole);
    if (kind == Kind::made) {
        if (!whole) {
            temporary_.discard();
            return {};
        }
        Result placed = temporary_.place(false);
        if (!placed)
            temporary_.discard();
        return placed;
    }
    if (kind != Kind::library)
        return {};
    // The header was written from this directory, and the bare temporary name that libarchive
    // holds means the same file only from there.
    InDirectory in(library_at_, tree_.root());
    if (!whole) {
        // Removed first: finishing may set its size, mode and times.
        temporary_.discard();
        // Called to let libarchive leave the entry; its result is dropped because the member is
        // given up already.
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
    // Placing depends on finishing: after a failure the temporary is discarded and that failure
    // returned. Where placing succeeds, FINISHED is returned below, so a warning from libarchive
    // is not lost.
    Result placed = finished ? temporary_.place(false) : finished;
    if (!placed) {
        temporary_.discard();
        return placed;
    }
    return finished;
}

Result DiskWriter::close()
{
    forget_directory();
    Result closed;
    // Keeps the first failure and drops the later ones, while the loop goes on with the remaining
    // directories.
    auto failed = [&closed](Result result) {
        if (closed)
            closed = std::move(result);
    };
    // Deepest first: a directory's permissions may keep out what is below.
    for (auto fixup = fixups_.rbegin(); fixup != fixups_.rend(); ++fixup) {
        const fs::path path = fixup->first;
        const Fixup &wanted = fixup->second;
        Fd parent;
        int at = tree_.root();
        // The empty key is the directory extracted into, which has no name below itself and is
        // reached as "." from its own descriptor.
        std::string leaf = path.empty() ? "." : path.filename().string();
        if (!path.parent_path().empty()) {
            // Opened afresh from the root without making anything: a parent that has gone is
            // reported and not brought back.
            if (Result opened = tree_.open(path.parent_path(), false, parent); !opened) {
                failed(Result::failure(fixup->first + ": " + opened.text()));
                continue;
            }
            at = parent.get();
        }
        struct stat st;
        if (fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue; // replaced since, by a later member or by someone else
        if (wanted.set_flags || wanted.clear_flags) {
            // A real open for reading, since the flag ioctls do not work on an O_PATH descriptor.
            Fd directory(openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            int flags = 0;
            // The present flags are read first so that bits the archive does not mention survive.
            // With 6 present, 1 to set and 2 to clear, the result is (6 | 1) & ~2 = 5; a bit in
            // both sets ends up cleared.
            if (!directory || ioctl(directory.get(), FS_IOC_GETFLAGS, &flags) != 0 ||
                (flags = static_cast<int>((flags | wanted.set_flags) & ~wanted.clear_flags),
                 ioctl(directory.get(), FS_IOC_SETFLAGS, &flags) != 0))
                failed(Result::failure(
                    with_reason(fixup->first + ": Failed to set file flags", errno)));
        }
        // Compared over all twelve permission bits, set-id and sticky included, so a directory
        // that is right already is left alone.
        if (wanted.mode && (st.st_mode & 07777) != *wanted.mode &&
            fchmodat(at, leaf.c_str(), *wanted.mode, AT_SYMLINK_NOFOLLOW) != 0)
            failed(Result::failure(with_reason(
                fixup->first + ": Can't set permissions to " + octal(*wanted.mode), errno)));
        // The text is what is tested, because set_acls() reports its trouble as warnings; here
        // they become failures of the whole close.
        if (Result acls = set_acls(at, leaf.c_str(), wanted.acls); !acls.text().empty())
            failed(Result::failure(fixup->first + ": " + acls.text()));
        if (wanted.times) {
            timespec times[2] = {wanted.atime, wanted.mtime};
            if (utimensat(at, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                failed(Result::failure(with_reason(fixup->first + ": Can't restore time", errno)));
        }
    }
    fixups_.clear();
    if (archive_write_close(disk_.get()) != ARCHIVE_OK)
        failed(Result::failure(error()));
    return closed;
}

void DiskWriter::remove_partial()
{
    // Touches temporary_ alone: the main thread may be in the middle of using kind_, direct_ or
    // libarchive's handle.
    temporary_.discard();
}

bool DiskWriter::plain_file(archive_entry *entry)
{
    unsigned long set = 0, clear = 0;
    size_t metadata_size = 0;
    archive_entry_fflags(entry, &set, &clear);
    // The size must be known and not negative, because write_direct() cuts the data off at it and
    // end_direct() extends the file to it. The other tests rule out what end_direct() has no step
    // for; a new kind of metadata would need a test here or a step there.
    return archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) &&
           (archive_entry_mode(entry) & 07000) == 0 && archive_entry_size_is_set(entry) &&
           archive_entry_size(entry) >= 0 && archive_entry_xattr_count(entry) == 0 &&
           archive_entry_acl_types(entry) == 0 && set == 0 && clear == 0 &&
           archive_entry_sparse_count(entry) == 0 &&
           !archive_entry_mac_metadata(entry, &metadata_size);
}

DiskWriter::Metadata DiskWriter::metadata(archive_entry *entry) const
{
    Metadata wanted;
    wanted.mode = archive_entry_mode(entry) & 07777;
    // As libarchive: without -p (and not root) the umask applies and no
    // set-id nor sticky bit is kept.
    if (!exact_modes_)
        wanted.mode &= 0777 & ~umask_;
    // What the kernel leaves of the mode at creation. With exact modes, 0666 and umask 022, mode
    // is 0666 and made is 0644; the difference tells end_direct() that a chmod is needed.
    wanted.made = wanted.mode & 0777 & ~umask_;
    // Otherwise uid and gid stay 0 and mean nothing, so each use of them has to test owner_ first.
    if (owner_) {
        const char *uname = archive_entry_uname(entry);
        const char *gname = archive_entry_gname(entry);
        wanted.uid = static_cast<uid_t>(
            archive_write_disk_uid(disk_.get(), uname ? uname : "", archive_entry_uid(entry)));
        wanted.gid = static_cast<gid_t>(
            archive_write_disk_gid(disk_.get(), gname ? gname : "", archive_entry_gid(entry)));
    }
    // Times the archive does not give are the start's, as libarchive has
    // them; with none given none are set.
    wanted.times = archive_entry_atime_is_set(entry) || archive_entry_mtime_is_set(entry);
    wanted.atime = wanted.mtime = {time(nullptr), 0};
    if (archive_entry_atime_is_set(entry))
        wanted.atime = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
    if (archive_entry_mtime_is_set(entry))
        wanted.mtime = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    return wanted;
}

// AT stays valid until a call for another parent or forget_directory() closes it. library_at_
// borrows it up to end(), so no exists() for a name in another directory may come between a
// member's begin() and end().
Result DiskWriter::directory(const fs::path &parent, bool make, int &at)
{
    if (parent.empty()) {
        at = tree_.root();
        return {};
    }
    if (directory_ && directory_path_ == parent) {
        at = directory_.get();
        return {};
    }
    // Dropped before the new one is opened, so a failed open leaves no path paired with the wrong
    // descriptor.
    forget_directory();
    Fd opened;
    if (Result found = tree_.open(parent, make, opened); !found)
        return found;
    directory_ = std::move(opened);
    directory_path_ = parent;
    at = directory_.get();
    return {};
}

void DiskWriter::forget_directory()
{
    directory_.reset();
    directory_path_.reset();
}

Result DiskWriter::begin_direct(archive_entry *entry, const fs::path &path, int at)
{
    // Filled in locally and moved to direct_ once the file exists, so a failed creation leaves
    // direct_ empty.
    Direct direct;
    direct.size = archive_entry_size(entry);
    direct.metadata = metadata(entry);
    // As libarchive: made writable where it is not root, so that it can
    // be finished, and given its permissions at the end.
    if (!root_)
        direct.metadata.made |= 0200;
    // Without root, a 0444 member is made as 0644; end_direct() sees that made and mode differ and
    // sets 0444 once the data is in.
    direct.file.reset(
        temporary_.create(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, direct.metadata.made, at));
    if (!direct.file)
        return Result::failure(with_reason("Can't create '" + name_ + "'", errno));
    direct_ = std::move(direct);
    kind_ = Kind::direct;
    return {};
}

// An existing directory is kept, an entry of another kind is moved aside first, and a missing one
// is simply made. kind_ stays none, as there is nothing left to write or place.
Result DiskWriter::begin_directory(archive_entry *entry, const fs::path &path, int at)
{
    const std::string leaf = path.filename().string();
    Metadata wanted = metadata(entry);
    Fixup fixup;
    fixup.times = wanted.times;
    fixup.atime = wanted.atime;
    fixup.mtime = wanted.mtime;
    archive_entry_fflags(entry, &fixup.set_flags, &fixup.clear_flags);
    struct stat st;
    // False for a failed lookup of any sort; mkdirat() below then meets the same trouble and
    // reports it.
    bool there = fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISDIR(st.st_mode)) {
        // As libarchive: an earlier directory keeps its permissions unless
        // they are to be exact.
        if (exact_modes_)
            fixup.mode = wanted.mode;
    } else {
        // Writable and searchable while it is filled, as libarchive has it.
        mode_t made = (wanted.mode | 0700) & 0775;
        // Not the member's temporary: an interrupt meanwhile leaves the
        // entry in the way aside, never removes it.
        Temporary aside;
        if (there && !aside.move_aside(path, at))
            return Result::failure(with_reason("cannot move the file in the way aside", errno));
        // 0555 is made as 0755 so that members can be put in, and 0777 as 0775 so that others
        // cannot write while it is filled.
        if (mkdirat(at, leaf.c_str(), made) != 0) {
            // Saved at once, since putting the old entry back may change errno.
            int error = errno;
            if (there)
                aside.place();
            aside.discard();
            return Result::failure(with_reason("Can't create '" + name_ + "'", error));
        }
        // The new directory exists now, so the old entry is removed for good.
        aside.discard();
        // Skipped where the directory already has its mode: 0755 under umask 022 needs nothing
        // later, while 0555 was made 0755 and has to be put right in close().
        if ((made & ~umask_) != wanted.mode || exact_modes_)
            fixup.mode = wanted.mode;
    }
    // As libarchive: a default ACL set now would pass on to what the
    // archive puts below.
    fixup.acls = acls_of(entry);
    // A directory that comes twice keeps the later entry's fixup alone.
    fixups_[path.string()] = fixup;
    Result result;
    // The owner can be set right away: the set-id bits that a change of owner may clear are set
    // afterwards, in close().
    if (owner_ && fchownat(at, leaf.c_str(), wanted.uid, wanted.gid, AT_SYMLINK_NOFOLLOW) != 0)
        result = Result::warning(with_reason("Can't set user=" + std::to_string(wanted.uid) +
                                                 "/group=" + std::to_string(wanted.gid) + " for " +
                                                 name_,
                                             errno));
    if (Result extras = set_xattrs(entry, at, leaf.c_str()); !extras.text().empty())
        result = extras;
    return result;
}

Result DiskWriter::begin_symlink(archive_entry *entry, const fs::path &path, int at)
{
    const char *target = archive_entry_symlink(entry);
    std::string to = target ? target : "";
    if (temporary_.make(path, at, [&to](int in, const char *leaf) {
            return symlinkat(to.c_str(), in, leaf);
        }) < 0)
        return Result::failure(with_reason("Can't create '" + name_ + "'", errno));
    // Set before the metadata, so that end() places the link or removes it even when setting its
    // owner or times gave a warning.
    kind_ = Kind::made;
    Metadata wanted = metadata(entry);
    // No permissions, since a symbolic link on Linux has none that count.
    return set_metadata(at, temporary_.leaf().c_str(), wanted, false);
}

Result DiskWriter::begin_hardlink(const char *link, const fs::path &path, int at)
{
    // The target's name goes through the same check as a member's, so an absolute one or one with
    // ".." fails here and nothing outside gets linked.
    std::optional<fs::path> target = plain_path(link);
    if (!target || target->empty())
        return Result::failure("Hard-link target '" + std::string(link) +
                               "' is not below the directory extracted into");
    // Both sides are plain paths, so "./a" linked to "a" is recognised as itself. The file that is
    // there stays untouched.
    if (*target == path)
        return Result::warning("Skipping hardlink pointing to itself: " + name_);
    Fd held;
    int from = tree_.root();
    if (!target->parent_path().empty()) {
        if (target->parent_path() == path.parent_path()) {
            from = at;
        } else {
            // Opened into its own descriptor and not through directory(), which would close the
            // cached one that AT still refers to.
            if (Result opened = tree_.open(target->parent_path(), false, held); !opened)
                return Result::failure("Can't create hard link to '" + std::string(link) +
                                       "': " + opened.text());
            from = held.get();
        }
    }
    const std::string source = target->filename().string();
    // With flags 0 a source that is a symbolic link is linked itself and not followed. No metadata
    // is set afterwards, as the new name shares its inode with the target.
    if (temporary_.make(path, at, [from, &source](int in, const char *leaf) {
            return linkat(from, source.c_str(), in, leaf, 0);
        }) < 0)
        return Result::failure(
            with_reason("Can't create hard link to '" + std::string(link) + "'", errno));
    kind_ = Kind::made;
    return {};
}

Result DiskWriter::begin_special(archive_entry *entry, const fs::path &path, int at)
{
    Metadata wanted = metadata(entry);
    // begin() sends only these three types here, so what is neither a FIFO nor a character device
    // is a block device.
    mode_t type = archive_entry_filetype(entry) == AE_IFIFO   ? S_IFIFO
                  : archive_entry_filetype(entry) == AE_IFCHR ? S_IFCHR
                                                              : S_IFBLK;
    dev_t device = type == S_IFIFO ? 0 : archive_entry_rdev(entry);
    mode_t made = wanted.made;
    if (temporary_.make(path, at, [type, made, device](int in, const char *leaf) {
            return mknodat(in, leaf, type | made, device);
        }) < 0)
        return Result::failure(with_reason("Can't create '" + name_ + "'", errno));
    kind_ = Kind::made;
    const std::string leaf = temporary_.leaf();
    // As libarchive: the ACL after the permissions, whose group bits it
    // may change.
    Result result = set_metadata(at, leaf.c_str(), wanted, true);
    // The list is evaluated from left to right, so the ACLs are set before the extended
    // attributes. One result is returned: the last warning replaces those before it.
    for (Result extra :
         {set_acls(at, leaf.c_str(), acls_of(entry)), set_xattrs(entry, at, leaf.c_str())})
        if (!extra.text().empty())
            result = extra;
    return result;
}

Result DiskWriter::begin_library(archive_entry *entry, const fs::path &path, int at)
{
    // libarchive names what it makes from the current directory: the
    // member's own, so that the name it is given has no directory in it.
    temporary_.reserve(path, at);
    // Kept so that error() can put the member's own name back into libarchive's messages.
    temporary_name_ = temporary_.leaf();
    archive_entry_copy_pathname(entry, temporary_name_.c_str());
    through_target_ = true;
    kind_ = Kind::library;
    library_at_ = at;
    // Lasts until header() has returned, then the root is current again. end() moves here once
    // more to finish.
    InDirectory in(at, tree_.root());
    if (!in.ok()) {
        // Nothing has been made under the reserved name yet, so it is given up and not removed.
        temporary_.forget();
        kind_ = Kind::none;
        return Result::failure(with_reason(name_, errno));
    }
    return header(entry);
}

Result DiskWriter::write_direct(const char *data, size_t size, int64_t offset)
{
    // Data past the promised size is dropped without an error. For a size of 10, a block of 5 at
    // offset 8 is cut to 2 bytes, and one at offset 10 writes nothing.
    if (offset >= direct_.size)
        return {};
    size =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), direct_.size - offset));
    if (!write_all_at(direct_.file.get(), data, size, offset))
        return Result::failure(with_reason("Write failed", errno));
    // The maximum, because a block may come at a lower offset than one before it.
    direct_.end = std::max(direct_.end, offset + static_cast<int64_t>(size));
    return {};
}

Result DiskWriter::end_direct(bool whole)
{
    // Moved out so that direct_ is empty again whichever way this returns.
    Direct direct = std::move(direct_);
    direct_ = Direct();
    int fd = direct.file.get();
    const Metadata &wanted = direct.metadata;
    if (!whole) {
        temporary_.discard();
        return {};
    }
    // A gap at the end is never written: with a size of 100 and data up to 60, this extends the
    // file and the remaining 40 bytes read as zeros.
    if (direct.end < direct.size && ftruncate(fd, direct.size) != 0) {
        temporary_.discard();
        return Result::failure(with_reason("File size could not be restored", errno));
    }
    Result warning;
    if (owner_ && fchown(fd, wanted.uid, wanted.gid) != 0)
        warning = Result::warning(with_reason("Can't set user=" + std::to_string(wanted.uid) +
                                                  "/group=" + std::to_string(wanted.gid) + " for " +
                                                  name_,
                                              errno));
    if (wanted.made != wanted.mode && fchmod(fd, wanted.mode) != 0)
        warning =
            Result::warning(with_reason("Can't set permissions to " + octal(wanted.mode), errno));
    // After the data and the size, since both would set the modification time anew.
    if (wanted.times) {
        timespec times[2] = {wanted.atime, wanted.mtime};
        if (futimens(fd, times) != 0)
            warning = Result::warning(with_reason("Can't restore time", errno));
    }
    // Checked because some file systems report a failed write only on closing, and done before
    // placing so that such a file does not replace the earlier one.
    if (direct.file.close() != 0) {
        temporary_.discard();
        return Result::failure(with_reason("Write failed", errno));
    }
    if (Result placed = temporary_.place(); !placed) {
        temporary_.discard();
        return placed;
    }
    return warning;
}

// Works by name and opens nothing, since opening a FIFO or a device can block or have effects.
// When several steps fail, the last warning is the one returned.
Result DiskWriter::set_metadata(int at, const char *leaf, const Metadata &wanted, bool mode)
{
    Result warning;
    if (owner_ && fchownat(at, leaf, wanted.uid, wanted.gid, AT_SYMLINK_NOFOLLOW) != 0)
        warning = Result::warning(with_reason("Can't set user=" + std::to_string(wanted.uid) +
                                                  "/group=" + std::to_string(wanted.gid) + " for " +
                                                  name_,
                                              errno));
    // After the owner: a new owner loses the set-id bits.
    if (mode && ((wanted.made & ~umask_) != wanted.mode || owner_) &&
        fchmodat(at, leaf, wanted.mode, AT_SYMLINK_NOFOLLOW) != 0)
        warning =
            Result::warning(with_reason("Can't set permissions to " + octal(wanted.mode), errno));
    if (wanted.times) {
        timespec times[2] = {wanted.atime, wanted.mtime};
        if (utimensat(at, leaf, times, AT_SYMLINK_NOFOLLOW) != 0)
            warning = Result::warning(with_reason("Can't restore time", errno));
    }
    return warning;
}

DiskWriter::Acls DiskWriter::acls_of(archive_entry *entry)
{
    Acls acls;
    for (int type : {ARCHIVE_ENTRY_ACL_TYPE_ACCESS, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT}) {
        if (!(archive_entry_acl_types(entry) & type))
            continue;
        // The text is allocated by libarchive and has to be freed here. Where there is none the
        // string stays empty, which set_acls() takes as no ACL.
        if (char *text = archive_entry_acl_to_text(entry, nullptr, type)) {
            (type == ARCHIVE_ENTRY_ACL_TYPE_ACCESS ? acls.access : acls.fallback) = text;
            free(text);
        }
    }
    return acls;
}

namespace
{

// LEAF in AT as it is now, not a symbolic link, held by HANDLE: its
// descriptor's name in /proc leads to it and to nothing else, whatever is
// renamed meanwhile. Empty, with errno, where it cannot be.
std::string held_path(int at, const char *leaf, Fd &handle)
{
    // O_PATH needs no read permission and does not activate a device or FIFO. Together with
    // O_NOFOLLOW it opens a symbolic link itself instead of failing, hence the check below. The
    // returned path is good only while HANDLE stays open.
    handle.reset(openat(at, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!handle || fstat(handle.get(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return {};
    }
    return "/proc/self/fd/" + std::to_string(handle.get());
}

} // namespace

Result DiskWriter::set_acls(int at, const char *leaf, const Acls &acls)
{
    if (acls.access.empty() && acls.fallback.empty())
        return {};
#ifdef QOBTAR_ACL
    Fd handle;
    const std::string path = held_path(at, leaf, handle);
    if (path.empty())
        return Result::warning(with_reason("Can't restore ACL", errno));
    Result warning;
    for (const std::string *text : {&acls.access, &acls.fallback}) {
        if (text->empty())
            continue;
        acl_t acl = acl_from_text(text->c_str());
        // A text that does not parse gives a null acl and ends in the same warning. errno is read
        // before acl_free() can change it, and a failed access ACL does not stop the default one.
        if (!acl ||
            acl_set_file(path.c_str(), text == &acls.access ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT,
                         acl) != 0)
            warning = Result::warning(with_reason("Can't restore ACL", errno));
        if (acl)
            acl_free(acl);
    }
    return warning;
#else
    (void)at;
    (void)leaf;
    return Result::warning("Can't restore ACL: this qobtar was built without libacl");
#endif
}

Result DiskWriter::set_xattrs(archive_entry *entry, int at, const char *leaf)
{
    if (archive_entry_xattr_count(entry) == 0)
        return {};
    Fd handle;
    const std::string path = held_path(at, leaf, handle);
    if (path.empty())
        return Result::warning(with_reason("Cannot restore extended attributes", errno));
    Result warning;
    const char *name;
    const void *value;
    size_t size;
    std::string refused;     // as libarchive says them
    bool unsupported = true; // only for want of support on this file system
    // The position is kept inside the entry, so it is set back to take in every attribute.
    archive_entry_xattr_reset(entry);
    while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
        if (!name)
            continue;
        const std::string attribute = name;
        // The ACLs come as ACLs; as libarchive, these are not set twice.
        if (attribute == "system.posix_acl_access" || attribute == "system.posix_acl_default" ||
            attribute == "trusted.SGI_ACL_DEFAULT" || attribute == "trusted.SGI_ACL_FILE")
            continue;
        // Refused without trying, and counted as a refusal of its own and not as a file system
        // without support.
        if (attribute.compare(0, 8, "xfsroot.") == 0) {
            refused += attribute + " ";
            unsupported = false;
            continue;
        }
        if (setxattr(path.c_str(), name, value, size, 0) != 0) {
            refused += attribute + " ";
            // One other error is enough to have the names listed: if user.a fails with ENOTSUP and
            // user.b with EPERM, the message names both.
            if (errno != ENOTSUP && errno != ENOSYS)
                unsupported = false;
        }
    }
    if (!refused.empty()) {
        // Takes off the space that follows the last name.
        refused.pop_back();
        warning =
            Result::warning(unsupported ? "Cannot restore extended attributes on this file system"
                                        : "Cannot restore extended attributes: " + refused);
    }
    return warning;
}

Result DiskWriter::header(archive_entry *entry)
{
    int r = archive_write_header(disk_.get(), entry);
    if (r == ARCHIVE_OK)
        return {};
    // The entry was made all the same, so the member goes on and its data is written.
    if (r == ARCHIVE_WARN)
        return Result::warning(error());
    return Result::failure(error());
}

std::string DiskWriter::error() const
{
    std::string text = library_error(disk_.get());
    // temporary_name_ outlives its member, so through_target_ tells whether it belongs to the
    // current one.
    if (through_target_ && !temporary_name_.empty()) {
        // The search resumes behind the inserted name: a member whose name contains the
        // temporary's would otherwise be replaced over and over. A match at 3 replaced by a name
        // of 5 characters continues at 8.
        for (size_t at = text.find(temporary_name_); at != std::string::npos;
             at = text.find(temporary_name_, at + name_.size()))
            text.replace(at, temporary_name_.size(), name_);
    }
    return text;
}
