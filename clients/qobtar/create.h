// Creating an archive: the paths' trees walked and written member by
// member. The archive is opened first (a failure there is status 2 and
// shows nothing); a member that fails is reported by name and the rest
// goes on.
#pragma once

#include "display.h"
#include "result.h"

#include <string>
#include <vector>

// ARCHIVE "-" is standard output.
Status create_archive(const std::string &archive, const std::vector<std::string> &paths,
                      Display &display);
