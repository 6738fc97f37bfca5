// qobtar's command line: tar's, with tar's meaning. One table holds every
// option (short letter, long names, argument, one line of help) and one
// parser reads the three forms tar users type:
//
//   qobtar czvf ARCHIVE PATH...            the first word, a bundle without a dash
//   qobtar -czvf ARCHIVE PATH...           dash bundles and separate letters
//   qobtar --create --gzip --file=ARCHIVE  long options (--file ARCHIVE, or any
//                                          prefix that names one option)
//
// In the bundle without a dash, each letter that takes an argument takes the
// next word, in order (`cfC ARCHIVE DIR`); in a dash bundle it takes the rest
// of the bundle, or the next word when nothing is left (`-cf ARCHIVE`). As
// in GNU tar, options and operands may come in any order and "--" ends the
// options.
#pragma once

#include "core/settings.h"

#include <cstdint>
#include <string>
#include <vector>

// The command line as parsed: the job's settings as given, and what only
// the command line itself acts on. main turns it into the Settings that
// the jobs take.
struct Options : Settings {
    // --memory-limit=SIZE as given; read by the limit's own code.
    std::string memory_limit_text;
    bool memory_limit_given = false;
    unsigned threads_asked = 0; // --threads=N; 0: every online core
    bool threads_given = false;
    bool help = false;
    bool usage = false;
    bool version = false;
};

// The outcome of parsing: OPTIONS when ERROR is empty; otherwise ERROR is
// the message (without "qobtar: ") for a usage error, which ends with
// status 2.
struct Parsed {
    Options options;
    std::string error;
    // The error is followed by "Try 'qobtar --help' ..." as tar's are.
    bool suggest_help = true;
};

Parsed parse_options(const std::vector<std::string> &args);

// The synopsis and every option of the table, for --help.
std::string help_text();

// The synopsis alone, for --usage.
std::string usage_text();

// --version: qobtar's VERSION and libarchive's (LIBRARY, as
// archive_version_details gives it), the decoders qobtar has of its own and
// what the memory limit counts, in lines that fit 80 columns.
std::string version_text(const std::string &version, const std::string &library,
                         const std::string &decoders, bool limit_counts_parsers);
