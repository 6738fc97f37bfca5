// libarchive's error text with the system's reason, as bsdtar gives it.
#pragma once

#include <archive.h>

#include <string>

// "TEXT: REASON" where libarchive recorded a system error that its text
// does not already give; the text alone otherwise. Never empty.
std::string library_error(struct archive *a);

// TEXT with the reason for ERRNO_VALUE appended the same way.
std::string with_reason(std::string text, int errno_value);
