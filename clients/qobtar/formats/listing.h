// The lines of tar's verbose listing (-tv, -vv), as GNU tar writes them:
//
//   drwxr-xr-x root/root         0 2026-01-02 03:04 dir/
//   -rw-r--r-- user/group     1234 2026-01-02 03:04 dir/file
//   lrwxrwxrwx user/group        0 2026-01-02 03:04 dir/link -> file
//   hrw-r--r-- user/group        0 2026-01-02 03:04 dir/again link to dir/file
//
// The owner/group and size column grows to the widest line seen so far.
#pragma once

#include <archive_entry.h>

#include <string>

class LongListing
{
  public:
    explicit LongListing(bool numeric_owner) : numeric_(numeric_owner) {}

    // The line for ENTRY, named NAME (without a line break).
    std::string line(archive_entry *entry, const std::string &name);

  private:
    bool numeric_;
    size_t width_ = 19; // GNU tar's starting width of "owner/group size"
};

// The mode string of ENTRY: its type ("-dlhcbps") and permission bits.
std::string mode_string(archive_entry *entry);
