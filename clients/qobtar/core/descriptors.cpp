#include "core/descriptors.h"

#include <algorithm>
#include <cstdint>
#include <poll.h>
#include <sys/resource.h>
#include <vector>

namespace descriptors
{
namespace
{

// Past this many the first ones are looked at, and the rest taken as free:
// a limit that high leaves plenty whatever was inherited.
constexpr size_t looked_at_most = 4096;

// What a job needs beside the descriptors it inherited: the archive's
// temporary; libarchive's walk, which holds four whatever the depth (where
// it started, the top's parent, the directory it is in and that one's
// listing); the file being read, or what is opened for a moment while
// none is (a user name looked up, a long path's directory). With fewer,
// the tree is walked by name, holding none from one entry to the next.
constexpr size_t least = 6;

// The opening thread's ring at most: enough for it to keep ahead.
constexpr size_t ring = 32;

} // namespace

size_t limit()
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur > SIZE_MAX)
        return 0;
    return static_cast<size_t>(files.rlim_cur);
}

size_t spare()
{
    size_t most = limit();
    if (most == 0)
        return SIZE_MAX;
    // poll says POLLNVAL of each one not open, in one call.
    size_t looked = std::min(most, looked_at_most);
    std::vector<pollfd> fds(looked);
    for (size_t fd = 0; fd < looked; ++fd)
        fds[fd] = {static_cast<int>(fd), 0, 0};
    if (poll(fds.data(), looked, 0) < 0)
        return most > looked_at_most ? most - looked_at_most : 0;
    size_t open = 0;
    for (const pollfd &fd : fds)
        if (!(fd.revents & POLLNVAL))
            ++open;
    return most - open;
}

DescriptorShares share(size_t spare)
{
    DescriptorShares shares;
    shares.hold_walk = spare >= least;
    size_t left = spare > least ? spare - least : 0;
    auto take = [&left](size_t n) {
        if (left < n)
            return false;
        left -= n;
        return true;
    };
    // In the order they matter: the earlier archive kept open from the
    // check to the copy (else opened again and compared); the display's
    // terminal, /dev/null, a run's pidfd and the held messages' file; the
    // read-ahead's directory and file; the count of a create's bytes for
    // the display's bar, which is nothing without the display.
    shares.hold_earlier = take(1);
    shares.display = take(4);
    shares.read_ahead = take(2);
    shares.count = shares.display && take(2);
    // The opening thread holds as many files as its ring has entries, and
    // one for a moment (a name looked up); a few at least, or none.
    size_t opened = left > 1 ? std::min(ring, (left - 1) / 2) : 0;
    shares.opened_ahead = opened >= 4 ? opened : 0;
    return shares;
}

} // namespace descriptors
