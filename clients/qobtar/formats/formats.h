// How an archive is written, picked by the suffix of its name, and the
// writer's options for it.
#pragma once

#include "core/result.h"
#include "core/settings.h"

#include <archive.h>

#include <string>

struct WriteFormat {
    const char *suffix;
    int (*set_format)(struct archive *);
    int filter;
};

// The first tabled suffix that ends ARCHIVE; pax-restricted tar for "-" and
// for a suffix not tabled.
const WriteFormat &format_for(const std::string &archive);

// The format for ARCHIVE written with the compression FLAG: tar with that
// compression; without a flag, format_for. Fails (status 2) when the flag
// contradicts ARCHIVE's suffix, say -z for a.tar.xz, a.zip or a.tar.
Result choose_format(const std::string &archive, Compression flag, WriteFormat &format);

// Sets WRITER up for FORMAT: the format, and unless qobtar's compression
// layer codes it (OWN_FILTER), the filter with the strongest check it allows.
Result configure_writer(struct archive *writer, const WriteFormat &format, bool own_filter);
