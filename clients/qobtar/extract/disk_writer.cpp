#include "extract/disk_writer.h"

#include "core/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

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

} // namespace

DiskWriter::DiskWriter(const Settings &settings) : disk_(archive_write_disk_new())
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

Result DiskWriter::begin(archive_entry *entry)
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
        temporary_.reserve(*path);
        temporary_name_ = temporary_.name();
        archive_entry_copy_pathname(entry, temporary_name_.c_str());
        through_target_ = true;
    }
    return header(entry);
}

Result DiskWriter::write(const void *block, size_t size, int64_t offset)
{
    if (direct_.file)
        return write_direct(static_cast<const char *>(block), size, offset);
    if (archive_write_data_block(disk_.get(), block, size, offset) == ARCHIVE_OK)
        return {};
    return Result::failure(error());
}

Result DiskWriter::end(bool whole)
{
    if (direct_.file)
        return end_direct(whole);
    if (!whole) {
        // Removed first: finishing may set its size, mode and times.
        temporary_.discard();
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
    Result placed = finished ? temporary_.place(false) : finished;
    if (!placed) {
        temporary_.discard();
        return placed;
    }
    return finished;
}

Result DiskWriter::close()
{
    if (archive_write_close(disk_.get()) == ARCHIVE_OK)
        return {};
    return Result::failure(error());
}

void DiskWriter::remove_partial()
{
    temporary_.discard();
}

bool DiskWriter::plain_file(archive_entry *entry)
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

int DiskWriter::directory(const fs::path &parent)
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

void DiskWriter::forget_directory()
{
    directory_.reset();
    directory_path_.clear();
}

std::optional<Result> DiskWriter::begin_direct(archive_entry *entry, const fs::path &path)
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
    direct.file.reset(temporary_.create(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, direct.made, at));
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
    return Result();
}

Result DiskWriter::write_direct(const char *data, size_t size, int64_t offset)
{
    if (offset >= direct_.size)
        return {};
    size =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), direct_.size - offset));
    if (!write_all_at(direct_.file.get(), data, size, offset))
        return Result::failure(with_reason("Write failed", errno));
    direct_.end = std::max(direct_.end, offset + static_cast<int64_t>(size));
    return {};
}

Result DiskWriter::end_direct(bool whole)
{
    Direct direct = std::move(direct_);
    direct_ = Direct();
    int fd = direct.file.get();
    if (!whole) {
        temporary_.discard();
        return {};
    }
    if (direct.end < direct.size && ftruncate(fd, direct.size) != 0) {
        temporary_.discard();
        return Result::failure(with_reason("File size could not be restored", errno));
    }
    Result warning;
    if (owner_) {
        int64_t uid = archive_write_disk_uid(disk_.get(), direct.uname.c_str(), direct.uid);
        int64_t gid = archive_write_disk_gid(disk_.get(), direct.gname.c_str(), direct.gid);
        if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
            warning =
                Result::warning(with_reason("Can't set user=" + std::to_string(uid) +
                                                "/group=" + std::to_string(gid) + " for " + name_,
                                            errno));
    }
    if (direct.made != direct.mode && fchmod(fd, direct.mode) != 0) {
        char octal[8];
        snprintf(octal, sizeof octal, "0%o", static_cast<unsigned>(direct.mode));
        warning =
            Result::warning(with_reason(std::string("Can't set permissions to ") + octal, errno));
    }
    if (direct.times) {
        timespec times[2] = {direct.atime, direct.mtime};
        if (futimens(fd, times) != 0)
            warning = Result::warning(with_reason("Can't restore time", errno));
    }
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

Result DiskWriter::make_directory(archive_entry *entry, const fs::path &path)
{
    struct stat st;
    if (!parents_are_directories(path) || lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return header(entry);
    // Not the member's temporary: an interrupt meanwhile leaves the file
    // aside, never removes it.
    Temporary aside;
    if (!aside.move_aside(path))
        return Result::failure(with_reason("cannot move the file in the way aside", errno));
    Result made = header(entry);
    // Something may have been made after all: an empty directory gives way.
    if (!made)
        aside.place();
    aside.discard();
    return made;
}

Result DiskWriter::header(archive_entry *entry)
{
    int r = archive_write_header(disk_.get(), entry);
    if (r == ARCHIVE_OK)
        return {};
    if (r == ARCHIVE_WARN)
        return Result::warning(error());
    return Result::failure(error());
}

std::string DiskWriter::error() const
{
    std::string text = library_error(disk_.get());
    if (through_target_ && !temporary_name_.empty()) {
        for (size_t at = text.find(temporary_name_); at != std::string::npos;
             at = text.find(temporary_name_, at + name_.size()))
            text.replace(at, temporary_name_.size(), name_);
    }
    return text;
}
