// Writing members to disk as extracting puts them there.
#pragma once

#include "core/handle.h"
#include "core/result.h"
#include "core/settings.h"
#include "files/temporary.h"

#include <archive_entry.h>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

// Extracting: libarchive's disk writer with its secure options. Every
// member but a directory is made under a temporary name beside its own
// (a Temporary), with its data, times, permissions and other metadata, and
// renamed over whatever had its name only then: an interrupt, a full disk
// or damaged data leaves the earlier file, or nothing, and never a file
// of the member's size and time that does not hold it. A directory is
// made in place; where a file of another kind has its name, the new
// directory is made beside it first and takes its place.
//
// The temporary shares the member's directory, so libarchive's checks on
// it (no "..", not absolute, nothing written through a symbolic link)
// hold for the member's own name; names that are not plain go to it
// unchanged, for it to refuse.
//
// A plain regular file (no links, extended attributes, ACL, file flags,
// holes or set-id bits), most members of most archives, is written here
// instead, as libarchive would with the same options, in a directory
// reached from the one extracted into without following a symbolic link
// and held open while its members follow one another. That is a third of
// libarchive's system calls, which look up every directory of the path
// again for every member. Anything else, and any plain file whose
// directory is not there yet or not a plain directory, goes to libarchive.
class DiskWriter
{
  public:
    explicit DiskWriter(const Settings &settings);

    // Fails when the member cannot be written; warns when it is written
    // all the same. ENTRY's name may be changed to the temporary's.
    Result begin(archive_entry *entry);

    Result write(const void *block, size_t size, int64_t offset);

    // Ends the member; WHOLE: its data came through complete. Only then is
    // it put in place, and only when its metadata could be set (a warning
    // about some of it leaves it in place, said).
    Result end(bool whole);

    // Directories get their times and permissions last, once nothing more
    // is written into them.
    Result close();

    // The unfinished member's temporary, removed. Safe from the watchdog's
    // thread while the main thread is stuck.
    void remove_partial();

  private:
    // A plain regular file's metadata, for what libarchive would set at
    // its end: owner, permissions, times.
    struct Direct {
        Fd file;
        int64_t size = 0;
        int64_t end = 0; // the furthest byte written
        mode_t mode = 0; // the permissions it should get
        mode_t made = 0; // the permissions it was made with
        int64_t uid = 0, gid = 0;
        std::string uname, gname;
        bool times = false; // any time is set; the others are the start's
        timespec atime{}, mtime{};
    };

    static bool plain_file(archive_entry *entry);

    // PARENT opened without following a symbolic link anywhere on the way,
    // and kept for the members after; -1 when it cannot be.
    int directory(const std::filesystem::path &parent);

    void forget_directory();

    // Makes the temporary for a plain file; nothing when libarchive is to
    // take the member instead, as it does where this cannot even begin.
    std::optional<Result> begin_direct(archive_entry *entry, const std::filesystem::path &path);

    // What the header promised is all the file takes.
    Result write_direct(const char *data, size_t size, int64_t offset);

    // libarchive's end of a member, in its order: size, owner, permissions,
    // times; a failure to set any of them is a warning, as there.
    Result end_direct(bool whole);

    // A directory over a file of another kind: the file is moved aside
    // while libarchive makes the directory (so that it is new to it, and
    // gets its times once everything in it is made), and removed once the
    // directory is there, or put back. Through a link above it nothing is
    // moved: libarchive refuses the member.
    Result make_directory(archive_entry *entry, const std::filesystem::path &path);

    Result header(archive_entry *entry);

    // libarchive's error, naming the member where it names the temporary.
    std::string error() const;

    ArchiveWriter disk_;
    Temporary temporary_;         // the member's, until it is in place
    std::string name_;            // the member's name, as the archive gives it
    std::string temporary_name_;  // the temporary's, as libarchive is given it
    bool through_target_ = false; // the member is made under temporary_name_
    bool owner_ = false;          // owners are set (root, without --no-same-owner)
    bool root_ = false;
    bool exact_modes_ = false; // permissions as the archive has them, umask or not
    mode_t umask_ = 0;
    Direct direct_; // the plain file being written, if it is one
    Fd directory_;  // the last plain file's directory, held open
    std::filesystem::path directory_path_;
};
