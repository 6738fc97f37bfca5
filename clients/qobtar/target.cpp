#include "target.h"

#include "errors.h"

#include <cerrno>
#include <fcntl.h>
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
    fs::path directory = path.parent_path();
    std::string pattern = (directory.empty() ? fs::path(".") : directory) /
                          ("." + path.filename().string() + ".XXXXXX");
    fd_.reset(mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd_)
        return Result::failure(with_reason("cannot create a temporary file beside it", errno),
                               Status::cannot_open);
    std::lock_guard<std::mutex> lock(mutex_);
    temporary_ = pattern;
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

Result Target::commit()
{
    if (!regular_)
        return {};
    mode_t mode;
    if (existed_) {
        mode = earlier_.st_mode & 07777;
        if (geteuid() == 0 && fchown(fd_.get(), earlier_.st_uid, earlier_.st_gid) != 0) {
            // The owner is kept where it can be; the file is whole either
            // way.
        }
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd_.get(), mode) != 0)
        return Result::failure(with_reason("cannot set the permissions", errno));
    if (fd_.close() != 0)
        return Result::failure(with_reason("write error", errno));
    std::lock_guard<std::mutex> lock(mutex_);
    if (rename(temporary_.c_str(), final_.c_str()) != 0)
        return Result::failure(
            with_reason("cannot rename the temporary file " + temporary_, errno));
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
