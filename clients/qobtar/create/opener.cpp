#include "create/opener.h"

#include "core/descriptors.h"
#include "core/errors.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

int open_walked(const std::string &path, int flags)
{
    if (path.size() < PATH_MAX)
        return ::open(path.c_str(), flags);
    Fd held;
    int at = AT_FDCWD;
    size_t start = 0;
    while (path.size() - start >= PATH_MAX) {
        size_t cut = path.rfind('/', start + PATH_MAX - 1);
        if (cut == std::string::npos || cut < start) {
            errno = ENAMETOOLONG; // one name longer than any file system takes
            return -1;
        }
        std::string part = cut == 0 ? "/" : path.substr(start, cut - start);
        if (!part.empty()) { // empty between two slashes
            held.reset(openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!held)
                return -1;
            at = held.get();
        }
        start = cut + 1;
    }
    return openat(at, path.c_str() + start, flags);
}

void open_regular(int at, struct archive *metadata, archive_entry *entry, const std::string &path,
                  Opened &opened)
{
    // O_NONBLOCK and O_NOCTTY: a file swapped for a FIFO or a terminal
    // since the walk looked neither holds the walk nor becomes its
    // terminal.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    opened.fd.reset(at == AT_FDCWD ? open_walked(path, flags) : openat(at, path.c_str(), flags));
    if (!opened.fd) {
        opened.open_error = errno;
        return;
    }
    if (fstat(opened.fd.get(), &opened.st) != 0) {
        opened.stat_error = errno;
        return;
    }
    if (!S_ISREG(opened.st.st_mode) || opened.st.st_dev != archive_entry_dev(entry) ||
        static_cast<la_int64_t>(opened.st.st_ino) != archive_entry_ino64(entry)) {
        // Another file has taken the name since the walk looked: that one
        // goes in, as tar does.
        opened.replaced = true;
        archive_entry_copy_stat(entry, &opened.st);
    }
    if (!metadata)
        return;
    // Read from the descriptor alone: no name is looked up, from whatever
    // directory the walk is in.
    opened.metadata =
        archive_read_disk_entry_from_file(metadata, entry, opened.fd.get(), &opened.st);
    if (opened.metadata != ARCHIVE_OK) {
        opened.metadata_error = library_error(metadata);
        opened.metadata_errno = archive_errno(metadata);
    }
}

bool Opened::short_of_descriptors() const
{
    return descriptors::exhausted(open_error) || descriptors::exhausted(stat_error) ||
           (metadata != ARCHIVE_OK && descriptors::exhausted(metadata_errno));
}

ArchiveReader metadata_reader()
{
    ArchiveReader reader(archive_read_disk_new());
    archive_read_disk_set_standard_lookup(reader.get());
    archive_read_disk_set_symlink_physical(reader.get());
    archive_read_disk_set_behavior(reader.get(), ARCHIVE_READDISK_NO_SPARSE);
    return reader;
}

Opener::Opener(Walked *ring, size_t size, bool with_metadata, unsigned threads)
    : ring_(ring), size_(size)
{
    if (with_metadata)
        metadata_ = metadata_reader();
    // Not with one thread asked for (or one core); and as it holds up
    // to SIZE files open, not where descriptors are few.
    on_ = threads > 1 && size_ > 0;
}

Opener::~Opener()
{
    // Before the ring and the metadata reader go.
    crew_.stop();
}

void Opener::work(uint64_t filled)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(crew_.mutex());
        filled_ = filled;
        wake = idle_;
    }
    if (started_) {
        if (wake)
            crew_.notify();
        // A thread that failed (short of memory) opens no more: what is
        // offered from now on is opened here.
        if (crew_.error())
            on_ = false;
        return;
    }
    if (!on_)
        return;
    started_ = true;
    if (crew_.start([this] { run(); }))
        on_ = false; // what is offered is opened where it is taken
}

void Opener::take(Walked &walked)
{
    int state = Walked::waiting;
    if (walked.state.compare_exchange_strong(state, Walked::mine))
        return;
    if (state != Walked::opening)
        return;
    // Through a cancel too: the thread is in the middle of this entry.
    std::unique_lock<std::mutex> lock(crew_.mutex());
    awaited_ = &walked;
    while (!crew_.wait_for(lock, [&] { return walked.state != Walked::opening; })) {
    }
    awaited_ = nullptr;
}

void Opener::run()
{
    uint64_t next = 0;
    for (;;) {
        uint64_t filled;
        {
            std::unique_lock<std::mutex> lock(crew_.mutex());
            idle_ = true;
            bool more = crew_.wait(lock, [&] { return next < filled_; });
            idle_ = false;
            if (!more)
                return;
            filled = filled_;
        }
        // The writing thread may have gone past some, and filled their
        // slots again: those are taken as they come.
        for (; next < filled; ++next) {
            Walked &walked = ring_[next % size_];
            int state = Walked::waiting;
            if (!walked.state.compare_exchange_strong(state, Walked::opening))
                continue;
            bool opened = false;
            try {
                open_regular(start_, metadata_.get(), walked.entry.get(),
                             archive_entry_pathname(walked.entry.get()), walked.opened);
                // Out of descriptors, some of them held here: the writing
                // thread opens it itself, as it would have.
                opened = !walked.opened.short_of_descriptors();
            } catch (...) {
                // Short of memory: the entry goes back, and the crew keeps
                // the error.
                walked.opened = Opened();
                walked.state = Walked::mine;
                wake_taker();
                throw;
            }
            if (!opened)
                walked.opened = Opened();
            walked.state = opened ? Walked::done : Walked::mine;
            if (awaited_ == &walked)
                wake_taker();
        }
    }
}

void Opener::wake_taker()
{
    // Taken and let go, so that the writing thread is either still to look
    // at the entry's state or already waiting.
    {
        std::lock_guard<std::mutex> lock(crew_.mutex());
    }
    crew_.notify();
}
