/*
 * Hands out a tree one entry per next() call, reading a directory's names in full and closing it
 * before any of them is looked up. A directory is entered only if descend() is called while it is
 * the entry last given: that stacks its path, and next() pops the stack once the current names run
 * out. Both share the last entry's status, which is zeroed on failure so that descend() then adds
 * nothing.
 */
#include "create/named_walk.h"

#include "core/errors.h"
#include "core/handle.h"
#include "create/opener.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

NamedWalk::NamedWalk(std::string path) : top_(std::move(path)) {}

bool NamedWalk::status(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (path.size() < PATH_MAX || slash == std::string::npos)
        return lstat(path.c_str(), &st_) == 0;
    // For a slash at 0 the parent is "/" itself, so one character is kept instead of none.
    Fd parent(
        open_walked(path.substr(0, slash == 0 ? 1 : slash), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return parent &&
           fstatat(parent.get(), path.c_str() + slash + 1, &st_, AT_SYMLINK_NOFOLLOW) == 0;
}

bool NamedWalk::list(const std::string &directory)
{
    names_.clear();
    next_name_ = 0;
    listed_ = directory;
    Fd fd(open_walked(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(fdopendir(fd.get()), closedir);
    if (!listing)
        return false;
    fd.release(); // closedir closes it
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *entry = readdir(listing.get());
        if (!entry)
            return errno == 0;
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        names_.emplace_back(name);
    }
}

int NamedWalk::next(archive_entry *entry, std::string &message)
{
    error_ = 0;
    if (!started_) {
        started_ = true;
        path_ = top_;
        if (!status(path_)) {
            error_ = errno;
            st_ = {};
            message = with_reason(path_ + ": Cannot stat", error_);
            return ARCHIVE_FAILED;
        }
    } else {
        st_ = {};
        // A loop, since an empty directory gives no names and the next pending one must be tried.
        while (next_name_ == names_.size()) {
            if (pending_.empty())
                return ARCHIVE_EOF;
            std::string directory = std::move(pending_.back());
            pending_.pop_back();
            if (!list(directory)) {
                error_ = errno;
                // A listing that failed midway leaves some names behind; dropping them makes the
                // following call go on to the next pending directory.
                names_.clear();
                message = with_reason(directory + ": Couldn't visit directory", error_);
                return ARCHIVE_FAILED;
            }
        }
        const std::string &name = names_[next_name_++];
        path_ = listed_;
        if (path_.empty() || path_.back() != '/')
            path_ += '/';
        path_ += name;
        if (!status(path_)) {
            error_ = errno;
            st_ = {};
            message = error_ == ENOENT ? path_ + ": File removed before we read it"
                                       : with_reason(path_ + ": Cannot stat", error_);
            return ARCHIVE_FAILED;
        }
    }
    archive_entry_copy_pathname(entry, path_.c_str());
    archive_entry_copy_sourcepath(entry, path_.c_str());
    archive_entry_copy_stat(entry, &st_);
    return ARCHIVE_OK;
}

void NamedWalk::descend()
{
    if (can_descend())
        pending_.push_back(path_);
    // Cleared so that a second call cannot stack the same directory twice.
    st_ = {};
}
