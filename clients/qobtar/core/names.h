// How members and archives are named in messages.
#pragma once

#include <archive_entry.h>

#include <optional>
#include <string>

// The member's name, or nothing when it has none that can be used.
inline std::optional<std::string> name_of(archive_entry *entry)
{
    const char *name = archive_entry_pathname(entry);
    if (!name || !*name)
        name = archive_entry_pathname_utf8(entry);
    if (!name || !*name)
        return std::nullopt;
    return std::string(name);
}

// The archive as messages name it: STANDARD_STREAM for "-".
inline std::string label_of(const std::string &archive, const char *standard_stream)
{
    return archive == "-" ? standard_stream : archive;
}
