// Creating an archive: the paths' trees walked and written member by
// member. The archive is opened first (a failure there is status 2 and
// shows nothing); a member that fails is reported by name and the rest
// goes on.
#pragma once

#include "core/result.h"
#include "core/settings.h"
#include "display/display.h"

// Creates SETTINGS' archive ("-": standard output) from its operands, each a
// path read from the -C in effect where it was given.
Status create_archive(const Settings &settings, Display &display);

// -r: appends the operands to an uncompressed tar archive, in place, as tar
// does; a missing archive is created.
Status append_archive(const Settings &settings, Display &display);
