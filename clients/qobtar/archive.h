// The three jobs on libarchive. Each opens its archive first (a failure
// there is status 2 and shows nothing), then shows the start screen and
// works member by member; a member that fails is reported by name and the
// rest goes on.
#pragma once

#include "display.h"

#include <csignal>

#include <string>
#include <vector>

enum Status { status_ok = 0, status_member_failed = 1, status_cannot_open = 2 };

// Set by the signal handler; the jobs stop at the next block.
extern volatile sig_atomic_t interrupted;

// ARCHIVE "-" is standard output; its suffix picks format and filter.
Status create_archive(const std::string &archive, const std::vector<std::string> &paths,
                      Display &display);

// ARCHIVE "-" is standard input; DIRECTORY empty for the current one.
Status extract_archive(const std::string &archive, const std::string &directory, Display &display);

// Reads every member's data through and lists each member's name.
Status test_archive(const std::string &archive, Display &display);
