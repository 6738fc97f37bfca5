// Opening the regular files the walk finds, on a thread of its own, a
// little ahead of the thread that writes them. The thread's start, wake,
// waits and stop go through its crew; each entry is still handed over by a
// compare and swap on its state, so that neither thread takes a lock for
// each file.
#pragma once

#include "core/handle.h"
#include "core/pipeline.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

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
    int metadata_errno = 0;

    // It failed for want of a descriptor, not for anything of the file's.
    bool short_of_descriptors() const;
};

// Opens PATH, named from the current directory, with FLAGS. A path longer
// than one call takes (the walk goes as deep as a tree does) is opened a
// directory at a time.
int open_walked(const std::string &path, int flags);

// Opens PATH, the regular file the walk found as ENTRY (from AT, or from
// the current directory through open_walked), into OPENED, and completes
// ENTRY's metadata from the descriptor with METADATA, when given. Whatever
// goes wrong is kept in OPENED, to be said in the archive's order.
void open_regular(int at, struct archive *metadata, archive_entry *entry, const std::string &path,
                  Opened &opened);

// A file disk reader for metadata only: it never walks.
ArchiveReader metadata_reader();

// One entry of the walk on its way to the archive: walked a little ahead of
// the writing, so that a thread of its own can open the regular files and
// read their metadata (a third of what the walk's thread did a file, in
// system calls) while this one writes the ones before.
struct Walked {
    enum State { mine, waiting, opening, done };

    Entry entry{archive_entry_new()};
    std::string message; // what the walk said of it, said before it goes in
    bool has_entry = false;
    bool short_of_descriptors = false; // the walk failed for want of one
    bool offered = false;              // the writing thread's own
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
    // too, as the walk leaves them out. The thread holds up to SIZE files
    // open: none runs with one thread asked for, or where SIZE is 0.
    Opener(Walked *ring, size_t size, bool with_metadata, unsigned threads);
    ~Opener();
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
    // waking it costs more than opening a file. The first call starts the
    // thread; where it cannot start, or has failed, what is offered is
    // opened where it is taken.
    void work(uint64_t filled);

    // Takes WALKED back once the thread is done with it: opened, or left
    // for this thread to open (its state is then mine).
    void take(Walked &walked);

    // Nothing more is offered: what is walked from now on is opened where
    // it is taken (descriptors ran short).
    void stop_offering()
    {
        on_ = false;
    }

  private:
    void run();
    // After an entry's state changed, for the writing thread in take().
    void wake_taker();

    Walked *ring_;
    size_t size_;
    ArchiveReader metadata_;
    bool on_ = false;      // the writing thread's own
    bool started_ = false; // the writing thread's own
    // Set between paths, before anything of the next is offered.
    int start_ = -1;

    pipeline::Crew crew_;
    uint64_t filled_ = 0; // under the crew's lock
    bool idle_ = false;   // under the crew's lock
    // The entry the writing thread waits for, if any.
    std::atomic<Walked *> awaited_{nullptr};
};
