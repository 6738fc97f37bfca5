#include "create/read_ahead.h"

#include "core/handle.h"
#include "core/signals.h"
#include "formats/selection.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

// Enough to cover most files whole; the system reads on ahead of a larger
// one by itself once it is read in order.
constexpr off_t ahead = 512 * 1024;

// The blocks this thread has read from the disk.
long reads_so_far()
{
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
}

// Whether FD's first byte is in the cache (an empty file tells nothing).
bool cached(int fd)
{
    char byte;
    iovec one = {&byte, 1};
    return preadv2(fd, &one, 1, 0, RWF_NOWAIT) == 1;
}

} // namespace

ReadAhead::ReadAhead(const std::vector<std::string> &excludes, int start)
    : excludes_(excludes), start_(start), read_before_(reads_so_far())
{
}

ReadAhead::~ReadAhead()
{
    crew_.stop();
}

void ReadAhead::enter(const std::string &directory)
{
    if (start_ < 0)
        return;
    if (!on_) {
        // The walk returns a directory before it visits it: the last few
        // may be still to come when reading ahead starts.
        if (entered_.size() == max_queued)
            entered_.pop_front();
        entered_.push_back(directory);
        return;
    }
    queue_.try_put(directory);
}

void ReadAhead::look()
{
    if (on_ || start_ < 0)
        return;
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0 || usage.ru_inblock <= read_before_)
        return;
    if (crew_.start([this] {
            while (std::optional<std::string> directory = queue_.take())
                read_ahead(*directory);
        })) {
        start_ = -1; // nothing is read ahead
        entered_.clear();
        return;
    }
    on_ = true;
    for (const std::string &directory : entered_)
        enter(directory);
    entered_.clear();
}

void ReadAhead::stop()
{
    crew_.stop();
    on_ = false;
    start_ = -1;
    entered_.clear();
}

void ReadAhead::read_ahead(const std::string &directory)
{
    Fd dir(openat(start_, directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return;
    std::unique_ptr<DIR, int (*)(DIR *)> owned(fdopendir(dir.get()), closedir);
    DIR *listing = owned.get();
    if (!listing)
        return;
    dir.release(); // closedir closes it
    std::vector<std::string> files;
    while (const dirent *entry = readdir(listing)) {
        if (signals::interrupted())
            break;
        if (entry->d_type != DT_REG)
            continue; // never a FIFO or a device, which opening may wait on or change
        if (excludes_.empty() || !excluded(excludes_, directory + "/" + entry->d_name))
            files.emplace_back(entry->d_name);
    }
    // The walk reads them in this order. The last, which it has least
    // likely read yet, is looked at first: in the cache, it says the rest
    // are too (a directory's files are mostly read together), and the walk
    // finds them there without three calls a file here. Otherwise all are
    // read ahead, in the walk's order.
    for (size_t n = 0; n < files.size(); ++n) {
        if (crew_.cancelled())
            break;
        size_t i = n == 0 ? files.size() - 1 : n - 1;
        // O_NONBLOCK: a file swapped for a FIFO since the listing does not
        // hold this thread.
        int fd = openat(dirfd(listing), files[i].c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        bool skip = n == 0 && cached(fd);
        if (!skip)
            posix_fadvise(fd, 0, ahead, POSIX_FADV_WILLNEED);
        close(fd);
        if (skip)
            break;
    }
}
