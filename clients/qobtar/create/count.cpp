#include "create/count.h"

#include "core/descriptors.h"
#include "formats/selection.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

Count::Count(const Settings &settings, std::vector<struct stat> skip,
             std::function<void(int64_t)> total)
    : operands_(settings.operands), excludes_(settings.excludes), skip_(std::move(skip)),
      total_(std::move(total))
{
    // A list of names from -T may be standard input, read once: the job's.
    for (const Operand &operand : operands_)
        if (operand.kind != Operand::Kind::name)
            return;
    // Here, before the job moves on to a -C.
    start_ = Fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!start_)
        return;
    // No thread, no count: the bar stays the member's.
    if (crew_.start([this] { run(); }))
        start_.reset();
}

void Count::run()
{
    int64_t bytes = 0;
    for (const Operand &operand : operands_) {
        std::string path = operand.text;
        if (!operand.directory.empty() && !path.empty() && path[0] != '/')
            path = operand.directory + "/" + path;
        if (!tree(path, operand.text, bytes))
            return;
    }
    if (!crew_.cancelled())
        total_(bytes);
}

bool Count::skipped(const struct stat &st)
{
    for (const struct stat &own : skip_)
        if (own.st_dev == st.st_dev && own.st_ino == st.st_ino)
            return true;
    return false;
}

bool Count::tree(const std::string &top, const std::string &top_name, int64_t &bytes)
{
    struct stat st;
    if (fstatat(start_.get(), top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return !descriptors::exhausted(errno); // the job says what is missing
    // Directories still to list: the path to open and the name as walked.
    std::vector<std::pair<std::string, std::string>> pending;
    auto add = [&](const std::string &path, const std::string &name, const struct stat &st) {
        if (skipped(st))
            return;
        if (S_ISDIR(st.st_mode)) {
            if (excludes_.empty() || !excluded(excludes_, name))
                pending.emplace_back(path, name);
        } else if (S_ISREG(st.st_mode)) {
            // A second name is archived as a link, without data.
            if (st.st_nlink > 1 && !linked_.emplace(st.st_dev, st.st_ino).second)
                return;
            bytes += st.st_size;
        }
    };
    if (excludes_.empty() || !excluded(excludes_, top_name))
        add(top, top_name, st);
    while (!pending.empty()) {
        if (crew_.cancelled())
            return false;
        auto [path, name] = std::move(pending.back());
        pending.pop_back();
        int fd = openat(start_.get(), path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            // Gone, or unreadable: the job passes it over too.
            if (errno == ENOENT || errno == EACCES || errno == ENOTDIR || errno == ELOOP)
                continue;
            return false;
        }
        DIR *listing = fdopendir(fd);
        if (!listing) {
            close(fd);
            return false;
        }
        bool ok = true;
        errno = 0;
        while (dirent *entry = readdir(listing)) {
            const char *leaf = entry->d_name;
            if (leaf[0] == '.' && (leaf[1] == '\0' || (leaf[1] == '.' && leaf[2] == '\0')))
                continue;
            if (crew_.cancelled()) {
                ok = false;
                break;
            }
            std::string slash = path.empty() || path.back() == '/' ? "" : "/";
            std::string child_name = name + (name.empty() || name.back() == '/' ? "" : "/") + leaf;
            struct stat child;
            if (fstatat(fd, leaf, &child, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since the listing
            if (S_ISREG(child.st_mode) && !excludes_.empty() && excluded(excludes_, child_name))
                continue;
            add(path + slash + leaf, child_name, child);
            errno = 0;
        }
        if (errno != 0)
            ok = false;
        closedir(listing);
        if (!ok)
            return false;
    }
    return true;
}
