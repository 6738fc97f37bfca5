// The walk: SETTINGS' paths, their trees walked and written into the
// archive member by member.
#pragma once

#include "core/result.h"
#include "core/settings.h"
#include "display/display.h"

#include <string>
#include <sys/stat.h>
#include <vector>

struct archive;
class Output;

// Walks SETTINGS' paths into WRITER, each from the -C in effect where it was
// given, leaving out the files in SKIP (the archive being written and the
// one it replaces, both named LABEL in the note). Returns the status of the
// members and sets BROKEN when the archive can take no more. A failure of
// OUTPUT, where WRITER writes through one, is the caller's to say: no
// member is blamed for it.
Status add_paths(struct archive *writer, const Settings &settings, const std::string &label,
                 const std::vector<struct stat> &skip, Display &display, bool &broken,
                 const Output *output = nullptr);
