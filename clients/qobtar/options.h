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

#include <cstdint>
#include <string>
#include <vector>

enum class Mode { none, create, extract, list, append };

// A compression asked for on the command line; none means "by the suffix"
// when writing. Reading recognises the compression by content whatever the
// flag says.
enum class Compression { none, gzip, bzip2, xz, lzip, lzma, compress, zstd };

// What happens to a file that is already where a member would go.
enum class OldFiles { replace, keep, skip };

// An operand in its place on the command line: a path (create, append) or a
// member name (extract, list), or a file of names (-T). DIRECTORY is the
// -C in effect where it came, empty for the current directory.
struct Operand {
    enum class Kind { name, files_from };
    Kind kind = Kind::name;
    std::string text;
    std::string directory;

    bool operator==(const Operand &o) const
    {
        return kind == o.kind && text == o.text && directory == o.directory;
    }
};

struct Options {
    Mode mode = Mode::none;
    bool start_screen = true; // -y turns it off
    std::string archive;      // -f; "-" is standard input or output
    bool archive_given = false;
    std::vector<Operand> operands;
    // The -C in effect at the end of the command line (where extract puts
    // its members); each -C is taken relative to the one before, as tar's.
    std::string directory;
    int verbose = 0;
    Compression compression = Compression::none;
    bool auto_compress = false;
    bool wildcards = false;
    std::vector<std::string> excludes;
    bool null_names = false; // --null: -T files hold NUL-terminated names
    unsigned strip_components = 0;
    bool to_stdout = false;
    OldFiles old_files = OldFiles::replace;
    bool preserve_permissions = false;
    bool no_same_owner = false;
    bool numeric_owner = false;
    bool ignore_zeros = false;
    // --memory-limit=SIZE as given; read by the limit's own code.
    std::string memory_limit;
    bool memory_limit_given = false;
    unsigned threads = 0; // 0: every online core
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
