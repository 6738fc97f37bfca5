// A walk of a tree that holds no descriptor from one entry to the next.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

struct archive_entry;

// Walks the tree at a path, as libarchive's walk does and in its order (a
// directory's entries as listed, then the directories found there, the
// last first), for where descriptors are too few for that walk: it holds
// four (where it started, the top's parent, the directory it is in and
// that one's listing). This one lists each directory whole and closes it,
// and looks every entry up by its name from where the walk started, as
// tar does when it is short of descriptors.
class NamedWalk
{
  public:
    // PATH, named from the current directory.
    explicit NamedWalk(std::string path);

    // The next entry into ENTRY: its name and status, the rest of its
    // metadata left to whoever opens it. ARCHIVE_OK; ARCHIVE_EOF at the
    // end; ARCHIVE_FAILED for an entry lost (a file removed since its
    // directory was listed, a directory that could not be listed), said
    // in MESSAGE, with the system's reason in error().
    int next(archive_entry *entry, std::string &message);
    int error() const
    {
        return error_;
    }
    // The entry last given is a directory, and descend() walks into it.
    bool can_descend() const
    {
        return S_ISDIR(st_.st_mode);
    }
    void descend();

  private:
    // Lists DIRECTORY into LISTED; false (with the reason) where it cannot.
    bool list(const std::string &directory);
    // PATH's status, as lstat; a path longer than one call takes is looked
    // up from its directory.
    bool status(const std::string &path);

    std::string top_;
    bool started_ = false;
    std::string listed_; // the directory whose names come next
    std::vector<std::string> names_;
    size_t next_name_ = 0;
    std::vector<std::string> pending_; // directories found, the last first
    std::string path_;                 // the entry last given
    struct stat st_ {
    };
    int error_ = 0;
};
