/*
 * Draws random names beside a final path, has an entry made or moved there, and later renames it
 * into place or unlinks it. A non-empty name_ is the record that something is held: make(),
 * reserve() and move_aside() first discard what was held, then on success set name_, final_ and
 * directory_ together under mutex_, while place(), discard() and forget() clear name_. With a
 * directory descriptor the system calls get last components only; with AT_FDCWD they get the paths
 * as given.
 */
#include "files/temporary.h"

#include "core/errors.h"

#include <cerrno>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Tries enough names that a crowded directory is not the reason to fail.
constexpr int tries = 100;

} // namespace

fs::path Temporary::name_beside(const fs::path &final)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 random{std::random_device{}()};
    // The generator is shared by all callers, whichever object they use, so the per-object mutex_
    // could not guard it.
    static std::mutex random_mutex;
    std::string name = ".qobtar-";
    {
        std::lock_guard<std::mutex> lock(random_mutex);
        // The array's size counts its closing NUL: 63 less 1 leaves indexes 0 to 61.
        for (int i = 0; i < 8; ++i)
            name += letters[random() % (sizeof letters - 1)];
    }
    // "dir/a.tar" gives a name in "dir/"; a bare "a.tar" has no parent, and the name stands alone.
    fs::path directory = final.parent_path();
    return directory.empty() ? fs::path(name) : directory / name;
}

Temporary::~Temporary()
{
    discard();
}

int Temporary::create(const fs::path &final, int flags, mode_t mode, int directory)
{
    return make(final, directory, [flags, mode](int at, const char *leaf) {
        return openat(at, leaf, flags | O_CREAT | O_EXCL, mode);
    });
}

int Temporary::make(const fs::path &final, int directory,
                    const std::function<int(int, const char *)> &make)
{
    discard();
    for (int n = 0; n < tries; ++n) {
        fs::path name = name_beside(final);
        // The two branches differ in value category, so the result is a new path, which the
        // reference keeps alive until the end of this pass.
        const fs::path &leaf = directory == AT_FDCWD ? name : name.filename();
        int made = make(directory, leaf.c_str());
        if (made >= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            name_ = name.string();
            final_ = final;
            directory_ = directory;
            return made;
        }
        // Whatever has that name is not ours to remove.
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

void Temporary::reserve(const fs::path &final, int directory)
{
    // Before the lock, since discard() takes mutex_ itself and the mutex is not recursive.
    discard();
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name_beside(final).string();
    final_ = final;
    directory_ = directory;
}

bool Temporary::move_aside(const fs::path &final, int directory)
{
    discard();
    // If every name tried is taken, no call fails and sets errno, so the caller finds this value.
    errno = EEXIST;
    const bool relative = directory != AT_FDCWD;
    const std::string from = relative ? final.filename().string() : final.string();
    for (int n = 0; n < tries; ++n) {
        fs::path name = name_beside(final);
        const std::string to = relative ? name.filename().string() : name.string();
        struct stat taken;
        // renameat would silently replace an entry of that name, so the name is probed first,
        // without following a symbolic link.
        if (fstatat(directory, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        if (renameat(directory, from.c_str(), directory, to.c_str()) != 0)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        name_ = name.string();
        final_ = final;
        directory_ = directory;
        return true;
    }
    return false;
}

std::string Temporary::name() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

Result Temporary::place(bool fresh)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (name_.empty())
        return {};
    const bool relative = directory_ != AT_FDCWD;
    const std::string from_name = relative ? fs::path(name_).filename().string() : name_;
    const std::string to_name = relative ? final_.filename().string() : final_.string();
    const char *from = from_name.c_str();
    const char *to = to_name.c_str();
    if (renameat(directory_, from, directory_, to) != 0) {
        // Saved now, because the fstatat below may overwrite errno.
        int error = errno;
        struct stat in_way;
        bool directory_in_way =
            fstatat(directory_, to, &in_way, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(in_way.st_mode);
        if (!directory_in_way)
            return Result::failure(with_reason("cannot rename the temporary file " + name_, error));
        // AT_REMOVEDIR removes only an empty directory; otherwise this fails and both entries
        // stay.
        if (unlinkat(directory_, to, AT_REMOVEDIR) != 0)
            return Result::failure(with_reason("a directory of that name is in the way", errno));
        if (renameat(directory_, from, directory_, to) != 0)
            return Result::failure(with_reason("cannot rename the temporary file " + name_, errno));
    }
    // A hard link to the file it replaces: the rename had nothing to do.
    struct stat left;
    if (!fresh && fstatat(directory_, from, &left, AT_SYMLINK_NOFOLLOW) == 0)
        unlinkat(directory_, from, 0);
    // Reached only on success: the failures above keep name_, so that discard() can still find the
    // temporary.
    name_.clear();
    return {};
}

std::string Temporary::leaf() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slash = name_.rfind('/');
    return slash == std::string::npos ? name_ : name_.substr(slash + 1);
}

void Temporary::discard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing allocated here: the stuck thread may hold the allocator.
    if (!name_.empty()) {
        // Points into name_ where leaf() would build a new string.
        size_t slash = name_.rfind('/');
        const char *leaf = slash == std::string::npos ? name_.c_str() : name_.c_str() + slash + 1;
        unlinkat(directory_, directory_ == AT_FDCWD ? name_.c_str() : leaf, 0);
    }
    name_.clear();
}

void Temporary::forget()
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_.clear();
}
