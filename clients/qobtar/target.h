// The file an archive is written to. A regular file (or none yet) is
// written as a temporary beside it and renamed over it once it is whole,
// so an interrupt, a full disk or a write error leaves an earlier file as
// it was. Anything else (a tape, a FIFO, /dev/null) is written directly,
// as is standard output.
#pragma once

#include "handle.h"
#include "result.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>

class Target
{
  public:
    Target() = default;
    ~Target();
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    // ARCHIVE "-" is standard output. A failure is Status::cannot_open.
    Result open(const std::string &archive);

    int fd() const
    {
        return fd_.get();
    }
    // Written through a temporary.
    bool regular() const
    {
        return regular_;
    }
    // The temporary's identity, so that the walk does not add it.
    bool stat_temporary(struct stat &st) const;
    // The earlier file's, where there was one.
    bool stat_earlier(struct stat &st) const;

    // Puts the finished file in place: the earlier file's permission bits
    // (and, for root, its owner), or what a new file would get.
    Result commit();

    // Removes the temporary: the earlier file stays as it was. Safe from
    // the watchdog's thread while the main thread is stuck.
    void discard();

  private:
    Fd fd_;
    bool regular_ = false;
    bool existed_ = false;
    struct stat earlier_ {
    };
    std::filesystem::path final_;
    std::mutex mutex_;      // guards temporary_ against the watchdog
    std::string temporary_; // empty once renamed or removed
};
