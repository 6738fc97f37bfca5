// Reading ahead of the walk, on a thread of its own.
#pragma once

#include "core/pipeline.h"

#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

// Asks the system to read the regular files of each directory the walk
// enters, on a thread of its own, so that their first bytes are on their
// way from the disk while the walk is still at the files before them. On a
// cold cache the walk otherwise waits for each small file in turn (a cold
// .tar.zst took 1.7 times as long). It starts once the walk has waited for
// the disk, and leaves a directory whose first file is cached already.
// Where its thread cannot start, nothing is read ahead: the walk reads
// every file itself, as it would anyway.
class ReadAhead
{
  public:
    // START is where the walk starts (none: nothing is read ahead):
    // libarchive's walk moves the current directory while it runs, so the
    // directories it names are opened from there. Files whose names (as
    // the walk names them) match EXCLUDES are left alone.
    ReadAhead(const std::vector<std::string> &excludes, int start);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // DIRECTORY, as the walk names it from where it started.
    void enter(const std::string &directory);

    // Called by the walk now and then: reading ahead starts, with the
    // directories the walk returned last, once it has had to wait for the
    // disk. Until then it costs this call (with every file in the cache,
    // reading ahead only took a share of the cores from the compressors).
    void look();

    // Nothing more is read ahead (descriptors ran short): the thread ends.
    void stop();

  private:
    static constexpr size_t max_queued = 64;

    void read_ahead(const std::string &directory);

    const std::vector<std::string> &excludes_;
    int start_;
    // The walk's thread's own.
    bool on_ = false;
    long read_before_;
    std::deque<std::string> entered_;

    pipeline::Crew crew_;
    // Far behind, the walk reads them itself: a full queue drops.
    pipeline::Queue<std::string> queue_{crew_, max_queued};
};
