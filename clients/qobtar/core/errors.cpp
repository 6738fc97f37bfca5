#include "core/errors.h"

#include "memory/memory.h"

#include <cerrno>
#include <cstring>

std::string with_reason(std::string text, int errno_value)
{
    // libarchive records a damaged archive as EILSEQ and its own misuse as
    // EINVAL (-1 for anything else): none of them is the system's reason.
    if (errno_value <= 0 || errno_value == EILSEQ || errno_value == EINVAL)
        return text;
    std::string reason = strerror(errno_value);
    if (text.find(reason) != std::string::npos)
        return text;
    return text.empty() ? reason : text + ": " + reason;
}

std::string library_error(struct archive *a)
{
    // When the limit refused the library an allocation on this thread (the
    // one that ran it), whatever it says then ("Damaged 7-Zip archive",
    // "Can't allocate memory") the limit is the reason.
    if (memory::refused_since_last_asked())
        return memory::exhausted();
    const char *text = archive_error_string(a);
    std::string message = text ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    message = with_reason(std::move(message), archive_errno(a));
    return message.empty() ? "unknown error" : message;
}
