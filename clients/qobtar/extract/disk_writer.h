// Writing members to disk as extracting puts them there.
#pragma once

#include "core/handle.h"
#include "core/result.h"
#include "core/settings.h"
#include "files/beneath.h"
#include "files/temporary.h"

#include <archive_entry.h>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

// Extracting. Every member is made in its directory as reached from the
// one extracted into without following a symbolic link (Beneath), and
// named from that directory's descriptor alone: another process that
// swaps a directory on the way for a link elsewhere while this runs gets
// the member refused, or written into the directory as it was, never
// anything written outside. The directory is held open while the members
// in it follow one another.
//
// Every member but a directory is made under a temporary name beside its
// own (a Temporary), with its data, times, permissions and other
// metadata, and renamed over whatever had its name only then: an
// interrupt, a full disk or damaged data leaves the earlier file, or
// nothing, and never a file of the member's size and time that does not
// hold it. A directory is made in place; where an entry of another kind
// has its name, the new directory is made beside it first and takes its
// place. Directories get their times and permissions last.
//
// What is made is made here, as libarchive's disk writer would make it
// with the same secure options, but for a regular file with metadata only
// libarchive sets (extended attributes, an ACL, file flags, holes, set-id
// bits): libarchive makes it, under the temporary's bare name while the
// current directory is the member's own, and sets all of that through the
// descriptor it created the file with. A name that is absolute or has a
// ".." goes to libarchive unchanged, for it to refuse.
class DiskWriter
{
  public:
    // Extracts below the directory target() gives, before the first
    // member.
    explicit DiskWriter(const Settings &settings);

    // DIRECTORY: open, O_PATH will do.
    void target(Fd directory);
    int root() const
    {
        return tree_.root();
    }

    // Whether NAME (as begin() would make it) is there already: an entry
    // of any kind, a symbolic link not followed.
    bool exists(const std::string &name);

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
    // How the current member is being made.
    enum class Kind {
        none,    // nothing to write or place (a directory; a member refused)
        direct,  // a plain regular file, written here
        made,    // an entry without data, made under the temporary
        library, // made by libarchive
    };

    // What libarchive would set at a member's end: owner, permissions,
    // times.
    struct Metadata {
        mode_t mode = 0; // the permissions it should get
        mode_t made = 0; // the permissions it is made with
        uid_t uid = 0;
        gid_t gid = 0;
        bool times = false; // any time is set; the others are the start's
        timespec atime{}, mtime{};
    };

    // A plain regular file being written.
    struct Direct {
        Fd file;
        int64_t size = 0;
        int64_t end = 0; // the furthest byte written
        Metadata metadata;
    };

    // A member's POSIX ACLs, as text; empty where it has none.
    struct Acls {
        std::string access;
        std::string fallback; // a directory's default ACL
    };

    // What a directory gets once everything in it is made.
    struct Fixup {
        Acls acls;
        std::optional<mode_t> mode;
        bool times = false;
        timespec atime{}, mtime{};
        unsigned long set_flags = 0, clear_flags = 0;
    };

    static bool plain_file(archive_entry *entry);

    Metadata metadata(archive_entry *entry) const;

    // PARENT, opened without following a symbolic link anywhere on the way
    // (with MAKE, missing directories made), and kept for the members
    // after; its descriptor in AT, borrowed.
    Result directory(const std::filesystem::path &parent, bool make, int &at);

    void forget_directory();

    Result begin_direct(archive_entry *entry, const std::filesystem::path &path, int at);
    Result begin_directory(archive_entry *entry, const std::filesystem::path &path, int at);
    Result begin_symlink(archive_entry *entry, const std::filesystem::path &path, int at);
    Result begin_hardlink(const char *link, const std::filesystem::path &path, int at);
    Result begin_special(archive_entry *entry, const std::filesystem::path &path, int at);
    Result begin_library(archive_entry *entry, const std::filesystem::path &path, int at);

    // What the header promised is all the file takes.
    Result write_direct(const char *data, size_t size, int64_t offset);

    // libarchive's end of a member, in its order: size, owner, permissions,
    // times; a failure to set any of them is a warning, as there.
    Result end_direct(bool whole);

    // Owner, permissions and times of LEAF in AT, a symbolic link itself
    // where it is one (MODE: permissions are set where they need to be);
    // a warning for what could not be set.
    Result set_metadata(int at, const char *leaf, const Metadata &metadata, bool mode);

    static Acls acls_of(archive_entry *entry);

    // ENTRY's extended attributes, or ACLS, on LEAF in AT (not a symbolic
    // link), through a descriptor of it; a warning for what could not be
    // set.
    Result set_xattrs(archive_entry *entry, int at, const char *leaf);
    Result set_acls(int at, const char *leaf, const Acls &acls);

    Result header(archive_entry *entry);

    // libarchive's error, naming the member where it names the temporary.
    std::string error() const;

    ArchiveWriter disk_;
    Beneath tree_;
    Temporary temporary_;         // the member's, until it is in place
    std::string name_;            // the member's name, as the archive gives it
    std::string temporary_name_;  // the temporary's, as libarchive is given it
    bool through_target_ = false; // the member is made under temporary_name_
    bool owner_ = false;          // owners are set (root, without --no-same-owner)
    bool root_ = false;
    bool exact_modes_ = false; // permissions as the archive has them, umask or not
    mode_t umask_ = 0;
    Kind kind_ = Kind::none;
    int library_at_ = -1; // the directory libarchive's member is made in
    Direct direct_;       // the plain file being written, if it is one
    Fd directory_;        // the last member's directory, held open
    std::optional<std::filesystem::path> directory_path_;
    // Each directory made or met, by its path below the one extracted into
    // ("" for that one).
    std::map<std::string, Fixup> fixups_;
};
