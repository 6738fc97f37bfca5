// A file made under a temporary name beside its final one and renamed over
// it only once it is complete, so that an interrupt, a full disk or a write
// error leaves an earlier file of that name as it was. The name is qobtar's
// own, short whatever the final name: ".qobtar-" and eight random
// characters. Creating puts the archive in place through one, extracting
// each member; one also holds a file moved aside for a while.
#pragma once

#include "core/result.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

class Temporary
{
  public:
    Temporary() = default;
    // Discards what it still holds.
    ~Temporary();
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;

    // A fresh name beside FINAL, in FINAL's directory; nothing is made.
    // Random, so that a name nobody else has is found at once.
    static std::filesystem::path name_beside(const std::filesystem::path &final);

    // Makes a new file, exclusively, beside FINAL: named from DIRECTORY, a
    // descriptor of FINAL's directory that stays open while the temporary
    // is held, or from the current directory (AT_FDCWD). Its descriptor
    // opened with FLAGS (O_CREAT | O_EXCL added), or -1 with errno.
    int create(const std::filesystem::path &final, int flags, mode_t mode,
               int directory = AT_FDCWD);
    // Makes an entry of any kind beside FINAL as create() makes a file:
    // MAKE(directory, name) makes it, exclusively, and returns -1 with
    // errno when it cannot (EEXIST: the name is taken, another is tried).
    // What MAKE returns, or -1 with errno.
    int make(const std::filesystem::path &final, int directory,
             const std::function<int(int, const char *)> &make);
    // A name beside FINAL for a file that someone else makes (libarchive's
    // disk writer), named from DIRECTORY as with create(); nothing is made.
    void reserve(const std::filesystem::path &final, int directory = AT_FDCWD);
    // Moves the entry FINAL aside under a fresh name, to come back with
    // place() or go with discard(); named from DIRECTORY as with create().
    // False, with errno, when it cannot.
    bool move_aside(const std::filesystem::path &final, int directory = AT_FDCWD);

    // The temporary's path, beside the final name as that was given; empty
    // when there is none.
    std::string name() const;
    // Its last component: its name in its directory.
    std::string leaf() const;

    // Renames the temporary over the final name. FRESH: the temporary is a
    // file of its own, never another name of the final one. An empty
    // directory in the way gives way, as with tar; anything in it keeps it
    // there. On failure the temporary is still there: discard it.
    Result place(bool fresh = true);
    // Removes the temporary: the earlier file stays as it was. Safe from
    // the watchdog's thread while the main thread is stuck.
    void discard();
    // Drops the name without removing anything: the file was never made
    // under it (a name someone else has, say).
    void forget();

  private:
    mutable std::mutex mutex_; // guards the three below against the watchdog
    std::string name_;         // as a path; empty once placed or removed
    std::filesystem::path final_;
    int directory_ = AT_FDCWD; // not owned; where both are named from
};
