// What each written format can hold of a member, in one table, checked
// before each member is written. A value outside a format's range is
// stored as the nearest value it holds, or the member is left out where
// no nearby value would do (a size, a device, a name); either way one
// message names the member and what is lost, and the run ends with
// status 1, as tar does with a value "out of range".
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

struct FormatLimits {
    const char *name;         // as messages name the format
    int64_t earliest, latest; // modification times, seconds since 1970
    int64_t max_id;           // uid and gid; -1: no owners at all
    int64_t max_size;         // a regular file's bytes
    int64_t max_device;       // a device's number as dev_t; -1: none
    bool hard_links;          // a second name of a file stays a link
    bool any_name_bytes;      // names need not be text in the locale
};

// The row for libarchive's format code (archive_format()).
const FormatLimits &limits_for(int archive_format);

class LimitCheck
{
  public:
    explicit LimitCheck(int archive_format);

    // Fits ENTRY to the format: changes what it holds to the nearest
    // value the format can store. Empty when nothing is lost; otherwise
    // what is lost, for a message naming the member. OMIT: the member
    // cannot be written at all.
    std::string fit(archive_entry *entry, bool &omit);

    const FormatLimits &limits() const
    {
        return limits_;
    }

  private:
    const FormatLimits &limits_;
    // First names of files with several names, where the format keeps no
    // links: a later name is a copy.
    std::map<std::pair<int64_t, int64_t>, std::string> first_names_;
};

// While it lives, the calling thread's character set is C, for writing a
// zip header whose name is not text in the locale: libarchive then stores
// the name's bytes as they are, without zip's flag that says UTF-8 (which
// readers would reject). Does nothing when ACTIVE is false.
class RawNames
{
  public:
    explicit RawNames(bool active);
    ~RawNames();
    RawNames(const RawNames &) = delete;
    RawNames &operator=(const RawNames &) = delete;

  private:
    void *previous_ = nullptr; // locale_t, kept out of the header
};

// True where libarchive cannot turn ENTRY's name into UTF-8.
bool name_is_not_text(archive_entry *entry);
