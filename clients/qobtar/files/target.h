// A file put in place whole or not at all: it is made under a temporary
// name beside its final one and renamed over it only once it is complete,
// so an interrupt, a full disk or a write error leaves an earlier file of
// that name as it was. The temporary's name is qobtar's own, short
// whatever the final name: ".qobtar-" and eight random characters.
//
// Create writes the archive through one (open, commit); extract puts each
// member in place through one (name_beside, commit).
#pragma once

#include "core/handle.h"
#include "core/result.h"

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

    // The archive ARCHIVE: a regular file (or none yet) is written through
    // a temporary; anything else (a tape, a FIFO, /dev/null) directly, as
    // is standard output ("-"). A failure is Status::cannot_open.
    Result open(const std::string &archive);
    int fd() const
    {
        return fd_.get();
    }
    // The archive is written through a temporary.
    bool regular() const
    {
        return regular_;
    }
    // The temporary's identity, so that the walk does not add it.
    bool stat_temporary(struct stat &st) const;
    // The earlier file's, where there was one.
    bool stat_earlier(struct stat &st) const;

    // A temporary name beside FINAL for a file that someone else makes
    // (libarchive's disk writer); nothing is made yet.
    void name_beside(const std::filesystem::path &final);
    // A fresh temporary name beside FINAL, for any use.
    static std::string temporary_beside(const std::filesystem::path &final);
    // The temporary's name; empty when there is none.
    std::string temporary();

    // Puts the temporary in place under the final name. The archive first
    // gets the earlier file's permission bits (and, for root, its owner),
    // or what a new file would get. An empty directory in the way gives
    // way, as with tar; anything in it keeps it there. On failure the
    // temporary is still there: discard it.
    Result commit();
    // The same for a member's temporary that its maker created as a new
    // file in DIRECTORY, a descriptor of the final name's directory: the
    // rename is made there, whatever its path has come to name since.
    Result commit_in(int directory);

    // Removes the temporary: the earlier file stays as it was. Safe from
    // the watchdog's thread while the main thread is stuck.
    void discard();
    // Drops the temporary's name without removing anything: the file was
    // never made under it (a name someone else has, say).
    void forget();

  private:
    Result settle_archive();
    // Renames the temporary over the final name, both relative to
    // DIRECTORY; FRESH: the temporary is a file of its own, never another
    // name of the final one.
    Result place(int directory, bool fresh);
    Result copy_into_earlier();
    // The failure of a copy into the earlier file, naming the temporary.
    Result kept(const std::string &what, int error);

    Fd fd_;
    bool regular_ = false;
    bool existed_ = false;
    struct stat earlier_ {
    };
    Fd earlier_fd_;          // the earlier archive, rewritten by commit
    bool elsewhere_ = false; // the temporary is not beside the archive
    std::filesystem::path final_;
    std::mutex mutex_;       // guards the three below against the watchdog
    std::string temporary_;  // empty once renamed or removed
    bool only_copy_ = false; // the earlier archive is being overwritten
    bool told_kept_ = false;
};
