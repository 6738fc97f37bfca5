/*
 * Decides how an archive reaches its destination. open() either takes a descriptor for direct
 * writing or creates a temporary in the destination's directory; once the caller has written
 * through fd(), commit() sets the mode, closes the file and renames it. Until that rename,
 * discard() or the destructor removes the temporary. A non-empty temporary_ means there is a name
 * to rename or remove.
 */
#include "target.h"

#include "errors.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// A symbolic link names the file to replace; a dangling one names the
// file to create.
fs::path resolve_links(const fs::path &start)
{
    // At most 40 links are followed, so a loop of links ends. A relative target counts from the
    // link's own directory: /a/link pointing to b/c gives /a/b/c. If a link cannot be read, the
    // path reached so far is used.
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

} // namespace

// Random, so that a name nobody else has is found at once; whoever makes
// the file makes it exclusively.
std::string Target::temporary_beside(const fs::path &final)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 random{std::random_device{}()};
    std::string name = ".qobtar-";
    for (int i = 0; i < 8; ++i)
        name += letters[random() % (sizeof letters - 1)];
    fs::path directory = final.parent_path();
    return (directory.empty() ? fs::path(name) : directory / name).string();
}

Target::~Target()
{
    discard();
}

Result Target::open(const std::string &archive)
{
    if (archive == "-") {
        if (isatty(STDOUT_FILENO))
            return Result::failure("refusing to write an archive to a terminal",
                                   Status::cannot_open);
        fd_.reset(STDOUT_FILENO);
        return {};
    }
    fs::path path = resolve_links(archive);
    struct stat st;
    existed_ = stat(path.c_str(), &st) == 0;
    if (existed_ && !S_ISREG(st.st_mode)) {
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd_)
            return Result::failure(with_reason({}, errno), Status::cannot_open);
        return {};
    }
    // Replacing a file that could not have been written is not ours
    // to do, even where its directory allows it.
    if (existed_ && access(path.c_str(), W_OK) != 0)
        return Result::failure(with_reason({}, errno), Status::cannot_open);
    earlier_ = st;
    final_ = path;
    std::string temporary;
    // O_EXCL makes open fail with EEXIST when the name is taken, and another name is tried; a
    // different error ends the loop at once. Mode 0600 keeps the unfinished archive from other
    // users until settle_archive() sets the final bits.
    for (int tries = 0; tries < 100 && !fd_; ++tries) {
        temporary = temporary_beside(path);
        fd_.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd_ && errno != EEXIST)
            break;
    }
    if (!fd_)
        return Result::failure(with_reason("cannot create a temporary file beside it", errno),
                               Status::cannot_open);
    std::lock_guard<std::mutex> lock(mutex_);
    temporary_ = temporary;
    regular_ = true;
    return {};
}

bool Target::stat_temporary(struct stat &st) const
{
    return regular_ && fstat(fd_.get(), &st) == 0;
}

bool Target::stat_earlier(struct stat &st) const
{
    st = earlier_;
    return regular_ && existed_;
}

void Target::name_beside(const fs::path &final)
{
    // discard() locks the mutex itself, so it must run before the lock below. Only a name is
    // chosen here; the caller creates the file before commit().
    discard();
    final_ = final;
    std::lock_guard<std::mutex> lock(mutex_);
    temporary_ = temporary_beside(final);
}

std::string Target::temporary()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return temporary_;
}

Result Target::settle_archive()
{
    mode_t mode;
    if (existed_) {
        mode = earlier_.st_mode & 07777;
        // Owner before mode: a change of owner can clear the set-user-ID and set-group-ID bits,
        // which fchmod then puts back.
        if (geteuid() == 0 && fchown(fd_.get(), earlier_.st_uid, earlier_.st_gid) != 0) {
            // The owner is kept where it can be; the file is whole either
            // way.
        }
    } else {
        // umask can only be read by setting it, so it is restored at once; a mask of 022 gives
        // 0666 & ~022 = 0644.
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd_.get(), mode) != 0)
        return Result::failure(with_reason("cannot set the permissions", errno));
    // Some file systems report a failed write only at close, so this must succeed before the
    // rename.
    if (fd_.close() != 0)
        return Result::failure(with_reason("write error", errno));
    return {};
}

Result Target::commit()
{
    if (regular_ && fd_) {
        if (Result r = settle_archive(); !r)
            return r;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (temporary_.empty())
        return {};
    if (rename(temporary_.c_str(), final_.c_str()) != 0) {
        int error = errno;
        struct stat in_way;
        bool directory_in_way = lstat(final_.c_str(), &in_way) == 0 && S_ISDIR(in_way.st_mode);
        if (!directory_in_way)
            return Result::failure(
                with_reason("cannot rename the temporary file " + temporary_, error));
        // rmdir removes only an empty directory; one with contents stays and the commit fails.
        if (rmdir(final_.c_str()) != 0)
            return Result::failure(with_reason("a directory of that name is in the way", errno));
        if (rename(temporary_.c_str(), final_.c_str()) != 0)
            return Result::failure(
                with_reason("cannot rename the temporary file " + temporary_, errno));
    }
    // A hard link to the file it replaces: the rename had nothing to do.
    struct stat left;
    if (lstat(temporary_.c_str(), &left) == 0)
        unlink(temporary_.c_str());
    // Cleared so that a later discard() finds nothing to unlink. The failure returns above leave
    // the name set, and discard() then removes the temporary.
    temporary_.clear();
    return {};
}

void Target::discard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
}
