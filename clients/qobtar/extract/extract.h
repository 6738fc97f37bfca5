// Extracting and testing an archive: one member loop reads every member's
// data through, so both check the same things; extracting also writes
// them to disk, testing lists their names. The archive is opened first (a
// failure there is status 2 and shows nothing); a member that fails is
// reported by name and the rest goes on.
#pragma once

#include "core/result.h"
#include "core/settings.h"
#include "display/display.h"

// Extracts SETTINGS' archive ("-": standard input) into its -C directory, or
// to standard output with -O: the members named (all without names), less
// --exclude, with tar's changes to names. A name that selected nothing is
// status 2.
Status extract_archive(const Settings &settings, Display &display);

// Lists the archive's members (those named) and checks everything it holds.
Status test_archive(const Settings &settings, Display &display);
