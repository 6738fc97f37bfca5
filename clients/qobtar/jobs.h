// The three jobs on libarchive. Each opens its archive first (a failure
// there is status 2 and shows nothing), then shows the start screen and
// works member by member; a member that fails is reported by name and the
// rest goes on.
#pragma once

#include "display.h"

#include <archive.h>

#include <string>
#include <vector>

// The exit status: the worst outcome seen.
enum class Status { ok = 0, member_failed = 1, cannot_open = 2 };

// How an archive is written, picked by the suffix of its name.
struct WriteFormat {
    const char *suffix;
    int (*set_format)(struct archive *);
    int filter;
};

// The first tabled suffix that ends ARCHIVE; pax-restricted tar for "-" and
// for a suffix not tabled.
const WriteFormat &format_for(const std::string &archive);

// ARCHIVE "-" is standard output.
Status create_archive(const std::string &archive, const std::vector<std::string> &paths,
                      Display &display);

enum class ReadJob { extract, test };

// Extracts (into DIRECTORY, empty for the current one) or tests ARCHIVE,
// "-" being standard input. Both read every member's data through, so
// both check the same things; -t lists the members.
Status read_archive(const std::string &archive, ReadJob job, const std::string &directory,
                    Display &display);
