// Extracting and testing an archive: one member loop reads every member's
// data through, so both check the same things; extracting also writes
// them to disk, testing lists their names. The archive is opened first (a
// failure there is status 2 and shows nothing); a member that fails is
// reported by name and the rest goes on.
#pragma once

#include "display.h"
#include "result.h"

#include <string>

// Extracts ARCHIVE ("-": standard input) into DIRECTORY, empty for the
// current one.
Status extract_archive(const std::string &archive, const std::string &directory, Display &display);

// Lists ARCHIVE's members and checks everything it holds.
Status test_archive(const std::string &archive, Display &display);
