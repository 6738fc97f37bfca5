/*
 * Opens a directory below a held root in two stages: one openat2 call for the whole path, then, if
 * that gives nothing, a walk opening each component from the descriptor of the one before. The
 * first stage makes and reports nothing, so directories are made, conflicting files removed and
 * errors worded in the walk. Both refuse a symbolic link at any component, the last included.
 */
#include "files/beneath.h"

#include "core/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

Beneath::Beneath(Fd root) : root_(std::move(root)) {}

int Beneath::resolve(const fs::path &directory)
{
#ifdef SYS_openat2
    // A refusal below clears this for good; ENOENT or ELOOP, which concern just this path, leave
    // it set.
    if (!openat2_)
        return -1;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, root_.get(), directory.c_str(), &how, sizeof how);
    if (fd >= 0)
        return static_cast<int>(fd);
    // An old kernel, or a seccomp filter that refuses what it does not know.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL)
        openat2_ = false;
    return -1;
#else
    (void)directory;
    return -1;
#endif
}

Result Beneath::open(const fs::path &directory, bool make, Fd &opened)
{
    if (Fd whole(resolve(directory)); whole) {
        opened = std::move(whole);
        return {};
    }
    // One component at a time: O_NOFOLLOW on a single name follows nothing.
    Fd at;
    fs::path walked;
    for (const fs::path &part : directory) {
        walked /= part;
        int from = at ? at.get() : root_.get();
        const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(openat(from, part.c_str(), flags));
        // Each round mends one obstacle and opens again. With a plain file in the way, the first
        // round unlinks it and the open fails with ENOENT; the second makes the directory. The
        // third is left for an entry changed meanwhile.
        for (int attempt = 0; !next && make && attempt < 3; ++attempt) {
            int error = errno;
            struct stat st;
            if (error == ENOENT) {
                // After EEXIST the open below finds out whether what appeared is a directory.
                if (mkdirat(from, part.c_str(), 0777) != 0 && errno != EEXIST)
                    return Result::failure(
                        with_reason("Can't create directory '" + walked.string() + "'", errno));
            } else if (error == ENOTDIR &&
                       fstatat(from, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
                if (unlinkat(from, part.c_str(), 0) != 0)
                    return Result::failure(with_reason("Can't create directory '" +
                                                           walked.string() +
                                                           "': Conflicting file cannot be removed",
                                                       errno));
            } else {
                // fstatat may have overwritten errno, which is read again after the loop.
                errno = error;
                break;
            }
            next.reset(openat(from, part.c_str(), flags));
        }
        if (!next) {
            int error = errno;
            struct stat st;
            if ((error == ENOTDIR || error == ELOOP) &&
                fstatat(from, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return Result::failure("Cannot extract through symlink " + walked.string());
            return Result::failure(with_reason(walked.string(), error));
        }
        at = std::move(next);
    }
    opened = std::move(at);
    return {};
}
