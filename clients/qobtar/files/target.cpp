#include "files/target.h"

#include "core/errors.h"
#include "core/messages.h"
#include "core/signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
    if (existed_) {
        // The earlier file gets the new archive copied into it at the end:
        // opened now, so that it is the file that was checked, and only
        // where it could be written at all.
        earlier_fd_.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
        if (!earlier_fd_)
            return Result::failure(with_reason({}, errno), Status::cannot_open);
    }
    earlier_ = st;
    final_ = path;
    std::string temporary;
    auto make = [&](const fs::path &beside) {
        for (int tries = 0; tries < 100 && !fd_; ++tries) {
            temporary = temporary_beside(beside);
            fd_.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd_ && errno != EEXIST)
                break;
        }
    };
    make(path);
    if (!fd_ && existed_) {
        // A file we may write in a directory we may not: the temporary
        // goes where temporaries go, since it is copied in anyway.
        int beside_error = errno;
        const char *tmpdir = getenv("TMPDIR");
        elsewhere_ = true;
        make(fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / "archive");
        if (!fd_)
            return Result::failure(
                with_reason("cannot create a temporary file beside it", beside_error) +
                    "; nor in " + fs::path(temporary).parent_path().string(),
                Status::cannot_open);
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
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    if (fchmod(fd_.get(), mode) != 0)
        return Result::failure(with_reason("cannot set the permissions", errno));
    if (fd_.close() != 0)
        return Result::failure(with_reason("write error", errno));
    return {};
}

// The earlier archive becomes the new one in place, as tar rewrites it, so
// that it keeps its inode and with it every name, its owner, mode,
// extended attributes and ACL; but only once the new archive is whole.
// Room for it is reserved first where the file system can, so that a
// full disk shows while the earlier archive is still untouched. From the
// first byte copied the temporary is the only whole copy: a failure or
// an interrupt then keeps it, and says where it is.
Result Target::copy_into_earlier()
{
    struct stat st;
    if (fstat(fd_.get(), &st) != 0)
        return Result::failure(with_reason("cannot read the temporary file back", errno));
    const off_t size = st.st_size;
    if (size > earlier_.st_size &&
        fallocate(earlier_fd_.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return Result::failure(with_reason("no room for the new archive", errno));
    if (signals::interrupted())
        return Result::failure("interrupted; the earlier file is unchanged");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        only_copy_ = true;
    }
    off_t done = 0;
    bool plain = false; // copy_file_range cannot join these two files
    std::string buffer;
    while (done < size) {
        if (signals::interrupted())
            return kept("interrupted", 0);
        size_t chunk = static_cast<size_t>(std::min<off_t>(size - done, 8 << 20));
        ssize_t copied = -1;
        if (!plain) {
            off_t in = done, out = done;
            copied = copy_file_range(fd_.get(), &in, earlier_fd_.get(), &out, chunk, 0);
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                               errno == EOPNOTSUPP || errno == EBADF)) {
                plain = true;
                continue;
            }
        } else {
            buffer.resize(std::min<size_t>(chunk, 1 << 20));
            copied = pread(fd_.get(), buffer.data(), buffer.size(), done);
            if (copied > 0 &&
                !write_all_at(earlier_fd_.get(), buffer.data(), static_cast<size_t>(copied), done))
                copied = -1;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            return kept("write error", copied == 0 ? EIO : errno);
        done += copied;
    }
    if (ftruncate(earlier_fd_.get(), size) != 0)
        return kept("write error", errno);
    if (earlier_fd_.close() != 0)
        return kept("write error", errno);
    fd_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    only_copy_ = false;
    unlink(temporary_.c_str());
    temporary_.clear();
    return {};
}

Result Target::kept(const std::string &what, int error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        told_kept_ = true;
    }
    std::string text = with_reason(what + " while the new archive was copied into it", error);
    return Result::failure(text + "; it is no longer whole, and the whole new archive is " +
                           temporary());
}

Result Target::commit()
{
    if (regular_ && fd_) {
        if (existed_)
            return copy_into_earlier();
        if (Result r = settle_archive(); !r)
            return r;
    }
    return place(AT_FDCWD, false);
}

Result Target::commit_in(int directory)
{
    return place(directory, true);
}

Result Target::place(int directory, bool fresh)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (temporary_.empty())
        return {};
    bool relative = directory != AT_FDCWD;
    std::string from = relative ? fs::path(temporary_).filename().string() : temporary_;
    std::string to = relative ? final_.filename().string() : final_.string();
    if (renameat(directory, from.c_str(), directory, to.c_str()) != 0) {
        int error = errno;
        struct stat in_way;
        bool directory_in_way = fstatat(directory, to.c_str(), &in_way, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(in_way.st_mode);
        if (!directory_in_way)
            return Result::failure(
                with_reason("cannot rename the temporary file " + temporary_, error));
        if (unlinkat(directory, to.c_str(), AT_REMOVEDIR) != 0)
            return Result::failure(with_reason("a directory of that name is in the way", errno));
        if (renameat(directory, from.c_str(), directory, to.c_str()) != 0)
            return Result::failure(
                with_reason("cannot rename the temporary file " + temporary_, errno));
    }
    // A hard link to the file it replaces: the rename had nothing to do.
    struct stat left;
    if (!fresh && fstatat(directory, from.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0)
        unlinkat(directory, from.c_str(), 0);
    temporary_.clear();
    return {};
}

void Target::discard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (only_copy_) {
        // The earlier file is half overwritten: the temporary is all there
        // is of either archive.
        if (!told_kept_)
            say(final_.string() +
                ": interrupted while the new archive was copied into it; "
                "the whole new archive is " +
                temporary_);
        told_kept_ = true;
        return;
    }
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
}

void Target::forget()
{
    std::lock_guard<std::mutex> lock(mutex_);
    temporary_.clear();
}
