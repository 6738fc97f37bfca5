// What a job is asked to do and how: one struct, built once by main from
// the command line and passed down to every layer that needs a part of it.
// Nothing below main reads a setting from anywhere else.
#pragma once

#include <cstddef>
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

// Where the listing (-t, -v) goes: standard output, or standard error with
// the messages while standard output carries the archive or the members'
// data, as tar's does.
enum class ListingTo { standard_output, standard_error };

// What the display's bar measures: the whole job (bytes of the files to
// archive, or the archive's position in its file), or each member alone.
enum class Progress { job, member };

// What a job may hold open beside what it cannot do without, from the
// descriptors spare below the limit (ulimit -n) when qobtar started: what
// only makes it faster, or shows it, gives way where they are few.
struct DescriptorShares {
    bool hold_walk = true;    // libarchive's walk, which holds four; else by name
    bool hold_earlier = true; // the earlier archive, open from the start to the end
    bool display = true;      // the terminal, /dev/null, a run's pidfd, held messages
    bool read_ahead = true;   // the read-ahead's directory and file
    bool count = true;        // the count of a create's bytes: where it starts, a directory
    size_t opened_ahead = 32; // files the opening thread holds (0: no such thread)
};

struct Settings {
    Mode mode = Mode::none;
    // --wait: the display's start screen (its key) and end screen (its
    // pause); without it the display shows progress alone.
    bool wait = false;
    bool start_screen = true; // with --wait; -y turns it off
    Progress progress = Progress::job;
    std::string archive; // -f; "-" is standard input or output
    bool archive_given = false;
    std::vector<Operand> operands;
    // The -C in effect at the end of the command line, where extract puts
    // every member when no name is given (a named member goes to its
    // operand's); each -C is taken relative to the one before, as tar's.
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
    // Tar's end-of-archive marker does not end an archive: zero blocks are
    // passed over to the end of the input (GNU tar's --ignore-zeros).
    bool ignore_zeros = false;

    // Resolved by main: the threads a stream may use (at least 1) and the
    // memory qobtar may hold in bytes (0: no limit).
    unsigned threads = 1;
    uint64_t memory_limit = uint64_t(1) << 30;
    ListingTo listing = ListingTo::standard_output;
    DescriptorShares descriptors;
};
