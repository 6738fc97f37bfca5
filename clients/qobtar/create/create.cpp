#include "create/create.h"

#include "codecs/compress.h"
#include "core/errors.h"
#include "core/handle.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/signals.h"
#include "files/target.h"
#include "formats/formats.h"
#include "formats/limits.h"
#include "formats/listing.h"
#include "formats/selection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Where the archive's bytes go: a descriptor, directly or through one of
// the compression layer's encoders. Once abandoned, it takes everything and
// writes nothing, so libarchive cannot add the end-of-archive marker to a
// stream that did not end well.
class Output
{
  public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Opens A for writing through this output (and ENCODER, if any) to FD.
    int open(struct archive *a, int fd, std::unique_ptr<codecs::Encoder> encoder)
    {
        fd_ = fd;
        encoder_ = std::move(encoder);
        return archive_write_open(a, this, nullptr, write_callback, close_callback);
    }
    void abandon()
    {
        abandoned_ = true;
        if (encoder_)
            encoder_->abandon();
    }
    // Empty, or why the encoder could not end the stream at close.
    const std::string &close_error() const
    {
        return close_error_;
    }

  private:
    static la_ssize_t write_callback(struct archive *a, void *self, const void *data, size_t size)
    {
        Output &out = *static_cast<Output *>(self);
        if (out.abandoned_)
            return static_cast<la_ssize_t>(size);
        bool ok = out.encoder_ ? out.encoder_->write(data, size) : write_all(out.fd_, data, size);
        if (!ok) {
            out.fail(a);
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }
    // libarchive ignores what this returns: the failure is kept for
    // close_error().
    static int close_callback(struct archive *a, void *self)
    {
        Output &out = *static_cast<Output *>(self);
        if (out.abandoned_ || !out.encoder_)
            return ARCHIVE_OK;
        if (!out.encoder_->finish()) {
            out.fail(a);
            out.close_error_ =
                with_reason(out.encoder_->error_text(), out.encoder_->error_number());
            return ARCHIVE_FATAL;
        }
        return ARCHIVE_OK;
    }

    void fail(struct archive *a)
    {
        int reason = errno;
        if (encoder_)
            archive_set_error(a, encoder_->error_number() ? encoder_->error_number() : reason, "%s",
                              encoder_->error_text().c_str());
        else
            archive_set_error(a, reason, "Write error");
    }

    int fd_ = -1;
    std::unique_ptr<codecs::Encoder> encoder_;
    bool abandoned_ = false;
    std::string close_error_;
};

// The disk reader's message about ENTRY with the whole path. Its own walk
// names the path (a file removed before it was read, a directory it could
// not visit); what it says while reading a file's metadata names no path,
// or only the base name ("Can't open `secret'").
std::string disk_message(std::string text, archive_entry *entry)
{
    const std::string unvisited = ": Couldn't visit directory";
    if (text.size() > unvisited.size() &&
        text.compare(text.size() - unvisited.size(), unvisited.size(), unvisited) == 0) {
        // The walk lost the system's reason: ask again, from where the
        // walk started (where it returns after an error).
        std::string directory = text.substr(0, text.size() - unvisited.size());
        int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return text;
        }
        return with_reason(text, errno);
    }
    const char *name = archive_entry_pathname(entry);
    if (!name || !*name || text.find("File removed before we read it") != std::string::npos)
        return text;
    std::string path = name;
    if (text.compare(0, path.size() + 1, path + ":") == 0)
        return text;
    const std::string cannot_open = "Can't open `";
    size_t quote;
    if (text.compare(0, cannot_open.size(), cannot_open) == 0 &&
        (quote = text.find('\'', cannot_open.size())) != std::string::npos)
        text = "Cannot open" + text.substr(quote + 1);
    return path + ": " + text;
}

std::string disk_message(struct archive *disk, archive_entry *entry)
{
    return disk_message(library_error(disk), entry);
}

// The holes of FD, a regular file of status ST, as the walk would find them
// (which qobtar has it skip: its six seeks a file were a third of the
// walk's system calls, for the few files that have holes). A file holds
// fewer blocks than its size only when it has holes (or its file system
// compresses or inlines it); the others are never looked at for this.
void add_holes(archive_entry *entry, int fd, const struct stat &st)
{
    const int64_t size = archive_entry_size(entry);
    if (st.st_blocks * 512 >= st.st_size)
        return;
    std::vector<std::pair<int64_t, int64_t>> data;
    bool fully_sparse = false;
    for (off_t start = 0; start < size;) {
        start = lseek(fd, start, SEEK_DATA);
        if (start < 0) {
            if (errno != ENXIO)
                return; // no holes told: the file is read whole
            fully_sparse = data.empty();
            break;
        }
        off_t end = lseek(fd, start, SEEK_HOLE);
        if (end < 0)
            return;
        if (start == 0 && end >= size)
            return; // no holes after all
        end = std::min<off_t>(end, size);
        data.emplace_back(start, end - start);
        start = end;
    }
    if (fully_sparse && lseek(fd, 0, SEEK_HOLE) == 0 && lseek(fd, 0, SEEK_END) == size)
        data.emplace_back(0, 0);
    for (const auto &[offset, length] : data)
        archive_entry_sparse_add_entry(entry, offset, length);
}

// Opens PATH, named from the current directory, with FLAGS. A path longer
// than one call takes (the walk goes as deep as a tree does) is opened a
// directory at a time.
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

// What opening a regular file the walk found gave, for the thread that
// writes it to say and act on.
struct Opened {
    Fd fd;
    struct stat st;
    int open_error = 0;
    int stat_error = 0;
    bool replaced = false; // another file has taken the name since the walk
    int metadata = ARCHIVE_OK;
    std::string metadata_error;
};

// Opens PATH, the regular file the walk found as ENTRY (from AT, or from
// the current directory through open_walked), into OPENED, and completes
// ENTRY's metadata from the descriptor with METADATA, when given. Whatever
// goes wrong is kept in OPENED, to be said in the archive's order.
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
    if (opened.metadata != ARCHIVE_OK)
        opened.metadata_error = library_error(metadata);
}

// A file disk reader for metadata only: it never walks.
ArchiveReader metadata_reader()
{
    ArchiveReader reader(archive_read_disk_new());
    archive_read_disk_set_standard_lookup(reader.get());
    archive_read_disk_set_symlink_physical(reader.get());
    archive_read_disk_set_behavior(reader.get(), ARCHIVE_READDISK_NO_SPARSE);
    return reader;
}

// One entry of the walk on its way to the archive: walked a little ahead of
// the writing, so that a thread of its own can open the regular files and
// read their metadata (a third of what the walk's thread did a file, in
// system calls) while this one writes the ones before.
struct Walked {
    enum State { mine, waiting, opening, done };

    Entry entry{archive_entry_new()};
    std::string message; // what the walk said of it, said before it goes in
    bool has_entry = false;
    bool offered = false; // the writing thread's own
    // Who has it: waiting for the opener until one of the two takes it.
    std::atomic<int> state{mine};
    Opened opened;
};

// The thread that opens them, in the walk's order, from a ring of entries
// that the writing thread fills and empties in turn. Each entry is taken by
// whichever thread comes to it first: the writing thread opens one the
// opener has not reached yet itself, so neither waits long for the other.
class Opener
{
  public:
    // WITH_METADATA: flags, ACLs and extended attributes are read here
    // too, as the walk leaves them out.
    Opener(Walked *ring, size_t size, bool with_metadata, unsigned threads)
        : ring_(ring), size_(size)
    {
        if (with_metadata)
            metadata_ = metadata_reader();
        // Not with one thread asked for (or one core); and as it holds up
        // to SIZE files open, not where descriptors are few.
        struct rlimit files;
        on_ = threads > 1 && getrlimit(RLIMIT_NOFILE, &files) == 0 &&
              (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= 16 * size_);
    }
    ~Opener()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    Opener(const Opener &) = delete;
    Opener &operator=(const Opener &) = delete;

    // The directory the walk of the next path starts in, where it names
    // files from (libarchive's walk moves the current directory while it
    // runs); none, and nothing is offered. Between paths only, once
    // everything offered has been taken back.
    void begin(int start)
    {
        start_ = start;
    }

    // Offers WALKED, a regular file named within PATH_MAX, to the thread.
    // False when it is to be opened here.
    bool offer(Walked &walked)
    {
        if (start_ < 0 || !on_)
            return false;
        walked.state.store(Walked::waiting, std::memory_order_release);
        return true;
    }
    // The entries up to FILLED (counted from the first, the ring's first
    // slot) are walked: the thread looks at them. Once for a batch, as
    // waking it costs more than opening a file.
    void work(uint64_t filled)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_ = filled;
            wake = idle_;
        }
        if (thread_.joinable()) {
            if (wake)
                work_.notify_one();
            return;
        }
        if (!on_)
            return;
        try {
            signals::SignalsBlocked blocked; // they are the main thread's
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            on_ = false; // what is offered is opened where it is taken
        }
    }

    // Takes WALKED back once the thread is done with it: opened, or left
    // for this thread to open (its state is then mine).
    void take(Walked &walked)
    {
        int state = Walked::waiting;
        if (walked.state.compare_exchange_strong(state, Walked::mine))
            return;
        if (state != Walked::opening)
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = &walked;
        done_.wait(lock, [&] { return walked.state != Walked::opening; });
        awaited_ = nullptr;
    }

  private:
    void run()
    {
        uint64_t next = 0;
        for (;;) {
            uint64_t filled;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                idle_ = true;
                work_.wait(lock, [&] { return stopping_ || next < filled_; });
                idle_ = false;
                if (stopping_)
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
                open_regular(start_, metadata_.get(), walked.entry.get(),
                             archive_entry_pathname(walked.entry.get()), walked.opened);
                if (walked.opened.open_error == EMFILE || walked.opened.open_error == ENFILE) {
                    // Out of descriptors, some of them held here: the
                    // writing thread opens it itself, as it would have.
                    walked.opened = Opened();
                    walked.state = Walked::mine;
                } else {
                    walked.state = Walked::done;
                }
                if (awaited_ == &walked) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    done_.notify_one();
                }
            }
        }
    }

    Walked *ring_;
    size_t size_;
    ArchiveReader metadata_;
    bool on_ = false; // the writing thread's own
    // Set between paths, before anything of the next is offered.
    int start_ = -1;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    uint64_t filled_ = 0;
    bool idle_ = false;
    bool stopping_ = false;
    // The entry the writing thread waits for, if any.
    std::atomic<Walked *> awaited_{nullptr};
    std::thread thread_;
};

// Asks the system to read the regular files of each directory the walk
// enters, on a thread of its own, so that their first bytes are on their
// way from the disk while the walk is still at the files before them. On a
// cold cache the walk otherwise waits for each small file in turn (a cold
// .tar.zst took 1.7 times as long). It starts once the walk has waited for
// the disk, and leaves a directory whose first file is cached already.
class ReadAhead
{
  public:
    // START is where the walk starts (none: nothing is read ahead):
    // libarchive's walk moves the current directory while it runs, so the
    // directories it names are opened from there. Files whose names (as
    // the walk names them) match EXCLUDES are left alone.
    ReadAhead(const std::vector<std::string> &excludes, int start)
        : excludes_(excludes), start_(start)
    {
    }
    ~ReadAhead()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // DIRECTORY, as the walk names it from where it started.
    void enter(const std::string &directory)
    {
        if (start_ < 0)
            return;
        if (!on_) {
            // The walk returns a directory before it visits it: the last
            // few may be still to come when reading ahead starts.
            if (entered_.size() == max_queued)
                entered_.pop_front();
            entered_.push_back(directory);
            return;
        }
        if (!thread_.joinable()) {
            signals::SignalsBlocked blocked; // they are the main thread's
            thread_ = std::thread([this] { run(); });
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() >= max_queued)
                return; // far behind: the walk reads them itself
            queue_.push_back(directory);
        }
        wake_.notify_one();
    }

    // Called by the walk now and then: reading ahead starts, with the
    // directories the walk returned last, once it has had to wait for the
    // disk. Until then it costs this call (with every file in the cache,
    // reading ahead only took a share of the cores from the compressors).
    void look()
    {
        if (on_ || start_ < 0)
            return;
        struct rusage usage;
        if (getrusage(RUSAGE_THREAD, &usage) != 0 || usage.ru_inblock <= read_before_)
            return;
        on_ = true;
        for (const std::string &directory : entered_)
            enter(directory);
        entered_.clear();
    }

  private:
    static constexpr size_t max_queued = 64;
    // Enough to cover most files whole; the system reads on ahead of a
    // larger one by itself once it is read in order.
    static constexpr off_t ahead = 512 * 1024;

    void run()
    {
        for (;;) {
            std::string directory;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_)
                    return;
                directory = std::move(queue_.front());
                queue_.pop_front();
            }
            read_ahead(directory);
        }
    }

    void read_ahead(const std::string &directory)
    {
        Fd dir(openat(start_, directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir)
            return;
        DIR *listing = fdopendir(dir.get());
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
        // likely read yet, is looked at first: in the cache, it says the
        // rest are too (a directory's files are mostly read together), and
        // the walk finds them there without three calls a file here.
        // Otherwise all are read ahead, in the walk's order.
        for (size_t n = 0; n < files.size(); ++n) {
            if (stopping() || signals::interrupted())
                break;
            size_t i = n == 0 ? files.size() - 1 : n - 1;
            // O_NONBLOCK: a file swapped for a FIFO since the listing does
            // not hold this thread.
            int fd = openat(dirfd(listing), files[i].c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                continue;
            bool skip = n == 0 && cached(fd);
            if (!skip)
                posix_fadvise(fd, 0, ahead, POSIX_FADV_WILLNEED);
            close(fd);
            if (skip)
                break;
        }
        closedir(listing);
    }

    // The blocks this thread has read from the disk.
    static long reads_so_far()
    {
        struct rusage usage;
        return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
    }

    // Whether FD's first byte is in the cache (an empty file tells nothing).
    static bool cached(int fd)
    {
        char byte;
        iovec one = {&byte, 1};
        return preadv2(fd, &one, 1, 0, RWF_NOWAIT) == 1;
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    const std::vector<std::string> &excludes_;
    int start_;
    // The walk's thread's own.
    bool on_ = false;
    long read_before_ = reads_so_far();
    std::deque<std::string> entered_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

class Creator
{
  public:
    // DISK walks the tree. METADATA, when given, reads what DISK leaves
    // out (file flags, ACLs, extended attributes) from the files opened
    // here to read their data; without it DISK reads them itself.
    Creator(struct archive *writer, struct archive *disk, struct archive *metadata,
            const Settings &settings, Display &display)
        : writer_(writer), disk_(disk), metadata_(metadata), settings_(settings), display_(display),
          listing_(settings.numeric_owner), buffer_(buffer_size), ahead_(new Walked[walk_ahead]),
          opener_(ahead_.get(), walk_ahead, metadata != nullptr, settings.threads)
    {
    }

    // Writes PATH and everything below it.
    void add_tree(const std::string &path);
    // A file never to add: the archive being written, the one it replaces.
    // Both are named ARCHIVE in the note that leaves them out.
    void skip(const struct stat &st, const std::string &archive)
    {
        skip_.push_back({st, archive});
    }
    void set_limits(int archive_format)
    {
        limits_.emplace(archive_format);
    }
    void set_resolver(archive_entry_linkresolver *resolver)
    {
        resolver_ = resolver;
    }
    // The archive can take no more (a write failed).
    bool broken() const
    {
        return broken_;
    }
    Status status() const
    {
        return failed_ ? Status::member_failed : Status::ok;
    }

  private:
    static constexpr size_t buffer_size = 256 * 1024;
    // Entries walked before the one being written: enough for the opener
    // to keep ahead, few enough to keep few files open.
    static constexpr size_t walk_ahead = 32;

    // Walks the next entry into WALKED; false once the walk is over.
    bool walk(ReadAhead &read_ahead, Walked &walked);
    void write_walked(Walked &walked);
    // PREPARED: the regular file ENTRY, opened by the opener.
    void add_member(archive_entry *entry, Opened *prepared);
    // Opens the file the walk found at PATH (named WALKED in messages) into
    // FD, with its status in ST, when it is a regular file or a directory,
    // and completes ENTRY's metadata; a regular file PREPARED is opened
    // already. False when the member is not to be added; the reason is said.
    bool open_member(archive_entry *entry, const std::string &path, const std::string &walked,
                     Opened *prepared, Fd &fd, struct stat &st);
    bool copy_data(const std::string &name, int fd, int64_t size, timespec seen);
    bool put(const std::string &name, const void *data, size_t size);

    // The name to store for NAME, without what tar removes from it.
    std::string stored_name(const std::string &name);

    struct archive *writer_;
    struct archive *disk_;
    struct archive *metadata_;
    const Settings &settings_;
    Display &display_;
    LongListing listing_;
    std::vector<char> buffer_;
    archive_entry_linkresolver *resolver_ = nullptr;
    struct Skipped {
        struct stat st;
        std::string archive;
    };
    std::vector<Skipped> skip_;
    std::optional<LimitCheck> limits_;
    bool told_self_ = false;
    std::set<std::string> told_prefixes_; // each said once, as tar does
    bool failed_ = false;
    bool broken_ = false;
    // Walked and not yet written: a ring, in the walk's order, its slots
    // numbered on from one path to the next.
    std::unique_ptr<Walked[]> ahead_;
    uint64_t filled_ = 0;
    uint64_t written_ = 0;
    Opener opener_;
    unsigned walked_ = 0;
};

void Creator::add_tree(const std::string &path)
{
    // Where the walk starts, before it moves the current directory.
    Fd start(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ReadAhead read_ahead(settings_.excludes, start.get());
    if (archive_read_disk_open(disk_, path.c_str()) != ARCHIVE_OK) {
        say_member(path, library_error(disk_));
        failed_ = true;
        return;
    }
    opener_.begin(start.get());
    bool walking = true;
    while (!signals::interrupted() && !broken_) {
        // Half the ring at a time, for the opener to take in one go.
        if (walking && filled_ - written_ <= walk_ahead / 2) {
            while (walking && filled_ - written_ < walk_ahead) {
                Walked &next = ahead_[filled_ % walk_ahead];
                walking = walk(read_ahead, next);
                if (next.has_entry || !next.message.empty())
                    ++filled_;
            }
            opener_.work(filled_);
        }
        if (written_ == filled_)
            break;
        write_walked(ahead_[written_++ % walk_ahead]);
    }
    // Interrupted, or the archive broke: what was walked ahead is dropped.
    for (; written_ < filled_; ++written_) {
        Walked &dropped = ahead_[written_ % walk_ahead];
        if (dropped.offered)
            opener_.take(dropped);
        dropped.opened = Opened();
    }
    opener_.begin(-1);
    archive_read_close(disk_);
}

bool Creator::walk(ReadAhead &read_ahead, Walked &walked)
{
    if (walked_++ % 32 == 0)
        read_ahead.look();
    archive_entry *entry = walked.entry.get();
    archive_entry_clear(entry);
    walked.message.clear();
    walked.has_entry = false;
    walked.offered = false;
    walked.state = Walked::mine;
    int r = archive_read_next_header2(disk_, entry);
    if (r == ARCHIVE_EOF)
        return false;
    if (r != ARCHIVE_OK) {
        walked.message = disk_message(disk_, entry);
        if (r == ARCHIVE_FATAL)
            return false; // the walk cannot go on below this path
        if (r < ARCHIVE_WARN)
            return true; // this entry is lost; the walk goes on with the next
    }
    // An excluded directory is not walked into.
    if (excluded(settings_.excludes, name_of(entry).value_or("")))
        return true;
    const char *name = archive_entry_pathname(entry);
    if (name && archive_read_disk_can_descend(disk_))
        read_ahead.enter(name);
    archive_read_disk_descend(disk_);
    walked.has_entry = true;
    if (archive_entry_filetype(entry) == AE_IFREG && name && *name && strlen(name) < PATH_MAX)
        walked.offered = opener_.offer(walked);
    return true;
}

void Creator::write_walked(Walked &walked)
{
    if (!walked.message.empty()) {
        say(walked.message);
        // Even a warning (a file removed before it was read, attributes
        // that could not be read) leaves the archive short of what was
        // listed.
        failed_ = true;
    }
    if (walked.offered)
        opener_.take(walked);
    if (walked.has_entry)
        add_member(walked.entry.get(), walked.state == Walked::done ? &walked.opened : nullptr);
    walked.opened = Opened();
}

std::string Creator::stored_name(const std::string &name)
{
    std::string prefix = unsafe_prefix(name);
    if (prefix.empty())
        return name;
    if (told_prefixes_.insert(prefix).second)
        say("Removing leading `" + prefix + "' from member names");
    return prefix.size() == name.size() ? "." : name.substr(prefix.size());
}

void Creator::add_member(archive_entry *entry, Opened *prepared)
{
    const std::string walked = name_of(entry).value_or(".");
    // The file, named from where the walk started (where it returns after
    // each entry).
    const char *path = archive_entry_pathname(entry);
    // libarchive's writer has a check of its own (archive_write_set_skip_file)
    // that fails the member with an error; this one leaves the archive
    // being written, and the earlier file it replaces, out with a note.
    for (const Skipped &skipped : skip_) {
        if (archive_entry_dev(entry) == skipped.st.st_dev &&
            archive_entry_ino64(entry) == static_cast<la_int64_t>(skipped.st.st_ino)) {
            if (!told_self_)
                say_member(skipped.archive, "is the archive itself; not added");
            told_self_ = true;
            return;
        }
    }
    Fd fd;
    struct stat st;
    if (!open_member(entry, path && *path ? path : walked, walked, prepared, fd, st)) {
        failed_ = true;
        return;
    }
    std::string name = stored_name(walked);
    if (name != walked)
        archive_entry_copy_pathname(entry, name.c_str());
    // The file's time as it was opened, before the format's limits.
    timespec seen = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    if (limits_) {
        bool omit = false;
        std::string lost = limits_->fit(entry, omit);
        if (!lost.empty()) {
            say_member(name, lost);
            failed_ = true;
        }
        if (omit)
            return;
    }
    if (resolver_) {
        // Tar and cpio: a second name of a file becomes a hard link. These
        // strategies never hold an entry back.
        archive_entry *spare = nullptr;
        archive_entry_linkify(resolver_, &entry, &spare);
        if (!entry)
            return;
    }

    if (settings_.verbose > 0) {
        // As tar lists what it adds: the name as walked, a directory with
        // its "/".
        std::string shown = walked;
        if (archive_entry_filetype(entry) == AE_IFDIR && shown.back() != '/')
            shown += '/';
        list_name(settings_.verbose > 1 ? listing_.line(entry, shown) : shown, settings_.listing);
    }
    bool has_data = archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0;
    int64_t size = has_data ? archive_entry_size(entry) : 0;
    if (has_data && !archive_entry_hardlink(entry))
        add_holes(entry, fd.get(), st);
    display_.begin_member(name, size);
    bool ok = true;
    int r;
    {
        // Zip keeps a name that is not text as its bytes, unflagged.
        RawNames raw(limits_ && &limits_->limits() == &limits_for(ARCHIVE_FORMAT_ZIP) &&
                     name_is_not_text(entry));
        r = archive_write_header(writer_, entry);
    }
    if (r != ARCHIVE_OK) {
        say_member(name, library_error(writer_));
        if (r == ARCHIVE_FATAL)
            broken_ = true;
        if (r < ARCHIVE_WARN)
            ok = false;
    }
    // The format may have changed the size it recorded.
    if (ok && has_data)
        ok = copy_data(name, fd.get(), archive_entry_size(entry), seen);
    display_.end_member(ok && !signals::interrupted());
    if (!ok)
        failed_ = true;
}

bool Creator::open_member(archive_entry *entry, const std::string &path, const std::string &walked,
                          Opened *prepared, Fd &fd, struct stat &st)
{
    const auto type = archive_entry_filetype(entry);
    // (Opened, it may be no longer regular: the entry says what it is now.)
    if (prepared || type == AE_IFREG) {
        Opened here;
        Opened &opened = prepared ? *prepared : here;
        if (!prepared)
            open_regular(AT_FDCWD, metadata_, entry, path, opened);
        if (opened.open_error) {
            say_member(walked, with_reason("Cannot open", opened.open_error));
            return false;
        }
        if (opened.stat_error) {
            say_member(walked, with_reason("Cannot stat", opened.stat_error));
            return false;
        }
        fd = std::move(opened.fd);
        st = opened.st;
        if (opened.replaced) {
            say_member(walked, "file changed as we read it");
            failed_ = true;
        }
        if (opened.metadata != ARCHIVE_OK) {
            say(disk_message(opened.metadata_error, entry));
            // Attributes that could not be read leave the member short of
            // what the file has.
            failed_ = true;
            if (opened.metadata < ARCHIVE_WARN)
                return false;
        }
        return true;
    }
    st = *archive_entry_stat(entry);
    // Unreadable, it is read by name below, as the walk would.
    if (type == AE_IFDIR && metadata_)
        fd.reset(open_walked(path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY |
                                       O_CLOEXEC));
    if (!metadata_)
        return true;
    // What is not open (and a directory's default ACL) is read by its name
    // from here or, past the length one call takes, through its directory.
    std::string source = path;
    Fd parent;
    size_t slash = path.rfind('/');
    if (path.size() >= PATH_MAX && slash != std::string::npos) {
        parent.reset(
            open_walked(path.substr(0, slash == 0 ? 1 : slash), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent)
            source = "/proc/self/fd/" + std::to_string(parent.get()) + path.substr(slash);
    }
    archive_entry_copy_sourcepath(entry, source.c_str());
    int r = archive_read_disk_entry_from_file(metadata_, entry, fd ? fd.get() : -1, &st);
    archive_entry_copy_sourcepath(entry, path.c_str());
    if (r != ARCHIVE_OK) {
        say(disk_message(metadata_, entry));
        // Attributes that could not be read leave the member short of what
        // the file has.
        failed_ = true;
        if (r < ARCHIVE_WARN)
            return false;
    }
    return true;
}

bool Creator::put(const std::string &name, const void *data, size_t size)
{
    if (archive_write_data(writer_, data, size) >= 0)
        return true;
    say_member(name, library_error(writer_));
    broken_ = true;
    return false;
}

bool Creator::copy_data(const std::string &name, int fd, int64_t size, timespec seen)
{
    int64_t progress = 0;
    while (progress < size) {
        if (signals::interrupted())
            return false;
        size_t want = static_cast<size_t>(std::min<int64_t>(buffer_.size(), size - progress));
        ssize_t got = pread(fd, buffer_.data(), want, progress);
        if (got < 0) {
            int reason = errno;
            if (reason == EINTR)
                continue;
            if (reason == EAGAIN) {
                // Opened not to wait (it might have been a FIFO by then): a
                // regular file that asks to is waited for.
                int flags = fcntl(fd, F_GETFL);
                if (flags >= 0 && (flags & O_NONBLOCK) &&
                    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                    continue;
            }
            // What was not read is zeros in the archive.
            say_member(name, with_reason("Read error at byte " + std::to_string(progress) +
                                             ", while reading " + std::to_string(want) + " bytes",
                                         reason));
            return false;
        }
        if (got == 0)
            break;
        if (!put(name, buffer_.data(), static_cast<size_t>(got)))
            return false;
        progress += got;
        display_.progress(progress);
    }
    // What was opened, against what it is now.
    struct stat st;
    bool known = fstat(fd, &st) == 0;
    if (known && st.st_size > size) {
        say_member(name, "file changed as we read it: it grew, and only its first " +
                             std::to_string(size) + " bytes are in the archive");
        return false;
    }
    // A file that gave less than its size: one that was cut, or a kernel
    // file such as sysfs's, whose size is a guess.
    if (progress < size) {
        say_member(name, "File shrank by " + std::to_string(size - progress) +
                             " bytes; padding with zeros");
        return false;
    }
    if (known && (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
        say_member(name, "file changed as we read it");
        return false;
    }
    return true;
}

} // namespace

namespace
{

// Walks SETTINGS' paths into WRITER, each from the -C in effect where it was
// given. Returns the status of the members and sets BROKEN when the archive
// can take no more.
Status add_paths(struct archive *writer, const Settings &settings, const std::string &label,
                 const Target *target, Display &display, bool &broken)
{
    ArchiveReader disk(archive_read_disk_new());
    archive_read_disk_set_standard_lookup(disk.get());
    archive_read_disk_set_symlink_physical(disk.get());
    // Holes are found by add_holes, for the files that can have them.
    int behavior = ARCHIVE_READDISK_NO_SPARSE;
    ArchiveReader metadata;
#if defined(ARCHIVE_READDISK_NO_ACL) && defined(ARCHIVE_READDISK_NO_FFLAGS)
    // The walk only names and stats; the rest of a file's metadata is read
    // from the descriptor its data is read from (libarchive's walk opens
    // each file once for its metadata and again for its data, and on a
    // tree of small files its system calls were most of the walk's time).
    metadata = metadata_reader();
    behavior |= ARCHIVE_READDISK_NO_ACL | ARCHIVE_READDISK_NO_FFLAGS | ARCHIVE_READDISK_NO_XATTR;
#endif
    archive_read_disk_set_behavior(disk.get(), behavior);
    Creator creator(writer, disk.get(), metadata.get(), settings, display);
    struct stat st;
    if (target && target->stat_temporary(st))
        creator.skip(st, label);
    if (target && target->stat_earlier(st))
        creator.skip(st, label);
    creator.set_limits(archive_format(writer));
    LinkResolver resolver;
    int family = archive_format(writer) & ARCHIVE_FORMAT_BASE_MASK;
    if (family == ARCHIVE_FORMAT_TAR || family == ARCHIVE_FORMAT_CPIO) {
        resolver.reset(archive_entry_linkresolver_new());
        archive_entry_linkresolver_set_strategy(resolver.get(), archive_format(writer));
        creator.set_resolver(resolver.get());
    }

    // -C changes the directory the paths after it are read from; the
    // directory qobtar started in comes back at the end.
    Fd start(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string current;
    Status status = Status::ok;
    display.start_screen();
    for (const Operand &path : settings.operands) {
        if (signals::interrupted() || creator.broken())
            break;
        if (path.directory != current) {
            if (!start || fchdir(start.get()) != 0 ||
                (!path.directory.empty() && chdir(path.directory.c_str()) != 0)) {
                say(with_reason(path.directory + ": Cannot chdir", errno));
                status = Status::cannot_open;
                break;
            }
            current = path.directory;
        }
        creator.add_tree(path.text);
    }
    if (start && !current.empty() && fchdir(start.get()) != 0) {
        say(with_reason("Cannot return to the starting directory", errno));
        status = Status::cannot_open;
    }
    broken = creator.broken() || status == Status::cannot_open;
    return worse(status, creator.status());
}

// ARCHIVE as Target opens it: absolute when -C may change the directory
// while it is open.
std::string target_path(const Settings &settings)
{
    for (const Operand &path : settings.operands)
        if (!path.directory.empty() && settings.archive != "-")
            return std::filesystem::absolute(settings.archive).string();
    return settings.archive;
}

} // namespace

Status create_archive(const Settings &settings, Display &display)
{
    const std::string &archive = settings.archive;
    const std::string label = label_of(archive, "(standard output)");
    WriteFormat format;
    if (Result r = choose_format(archive, settings.compression, format); !r) {
        say(label + ": " + r.text());
        return r.status();
    }
    // Declared in the order they are needed, so freed in the reverse: the
    // writer may still write through the output to the target's file.
    Target target;
    Output output;
    ArchiveWriter writer(archive_write_new());
    // The compressor is the compression layer's to choose (codecs::attach).
    if (Result r = configure_writer(writer.get(), format, true); !r) {
        say(label + ": " + r.text());
        return r.status();
    }
    if (Result r = target.open(target_path(settings)); !r) {
        say(label + ": " + r.text());
        return r.status();
    }
    signals::EmergencyCleanup cleanup([&target] { target.discard(); });
    std::string error;
    std::unique_ptr<codecs::Encoder> encoder = codecs::attach(
        writer.get(),
        {format.filter, target.fd(), target.regular(), settings.threads, settings.memory_limit},
        error);
    if (!error.empty()) {
        say(label + ": " + error);
        return Status::cannot_open;
    }
    if (output.open(writer.get(), target.fd(), std::move(encoder)) != ARCHIVE_OK) {
        say(label + ": " + library_error(writer.get()));
        return Status::cannot_open;
    }

    bool broken = false;
    Status status = add_paths(writer.get(), settings, label, &target, display, broken);
    bool whole = !signals::interrupted() && !broken;
    if (whole && archive_write_close(writer.get()) != ARCHIVE_OK) {
        if (!signals::interrupted())
            say(label + ": " + library_error(writer.get()));
        whole = false;
    } else if (whole && !output.close_error().empty()) {
        if (!signals::interrupted())
            say(label + ": " + output.close_error());
        whole = false;
    }
    // An interrupt while the close compressed the rest: the archive may be
    // cut short, and is not put in place.
    whole = whole && !signals::interrupted();
    if (!whole) {
        // Nothing more reaches the output, not even the end-of-archive
        // marker, and the earlier file stays as it was.
        // No closing either (7z would compress everything at close).
        archive_write_fail(writer.get());
        output.abandon();
        target.discard();
        if (!signals::interrupted() && target.regular())
            say(label + ": not written; any earlier file of that name is unchanged");
        return worse(status, Status::member_failed);
    }
    if (Result r = target.commit(); !r) {
        say(label + ": " + r.text());
        target.discard();
        return r.status();
    }
    return status;
}

Status append_archive(const Settings &settings, Display &display)
{
    const std::string &archive = settings.archive;
    if (archive == "-") {
        say("Cannot append to standard output: -r needs an archive file (-f)");
        return Status::cannot_open;
    }
    Fd fd(::open(archive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
        say(with_reason(archive + ": Cannot open", errno));
        return Status::cannot_open;
    }
    // Where the members end: the end-of-archive marker, overwritten by the
    // new members and written again after them.
    int64_t end = 0;
    int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        ArchiveReader reader(archive_read_new());
        archive_read_support_filter_all(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
        if (archive_read_open_fd(reader.get(), fd.get(), 10240) != ARCHIVE_OK) {
            say(archive + ": " + library_error(reader.get()));
            return Status::cannot_open;
        }
        archive_entry *entry;
        int r;
        while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK ||
               r == ARCHIVE_WARN) {
            if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
                r = ARCHIVE_FATAL;
                break;
            }
        }
        if (r != ARCHIVE_EOF) {
            say(archive + ": " + library_error(reader.get()) + "; nothing appended");
            return Status::cannot_open;
        }
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_NONE) {
            say(archive + ": Cannot update compressed archives");
            return Status::cannot_open;
        }
        end = archive_read_header_position(reader.get());
        // The new members in the format of the old ones, where libarchive
        // writes it; pax otherwise.
        int old = archive_format(reader.get());
        if (old == ARCHIVE_FORMAT_TAR_USTAR || old == ARCHIVE_FORMAT_TAR_GNUTAR)
            format = old;
    }
    if (lseek(fd.get(), end, SEEK_SET) != end) {
        say(with_reason(archive + ": Cannot seek", errno));
        return Status::cannot_open;
    }
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format(writer.get(), format);
    archive_write_add_filter_none(writer.get());
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open_fd(writer.get(), fd.get()) != ARCHIVE_OK) {
        say(archive + ": " + library_error(writer.get()));
        return Status::cannot_open;
    }
    bool broken = false;
    Status status = add_paths(writer.get(), settings, archive, nullptr, display, broken);
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        say(archive + ": " + library_error(writer.get()));
        status = worse(status, Status::member_failed);
    }
    return status;
}
