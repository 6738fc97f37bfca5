/*
 * Turns the argument words into a Parsed, and builds the usage, help and version texts. One table
 * drives both directions: the parser looks options up in it by letter or by long name, and
 * help_text() prints from it. Each option found goes through Parser::apply(), which writes into
 * the Options being built, so words take effect strictly from left to right. Parsing stops at the
 * first error, whose message travels back in the Parsed instead of being printed or thrown. Rules
 * that depend on the whole line are judged last, by check().
 */
#include "cli/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

// What an option does, apart from how it is spelled: several table entries may share one Key, as
// --extract and --get do. A new Key needs a table entry to be reachable and a case in
// Parser::apply() to have an effect.
enum class Key {
    create,
    append,
    list,
    extract,
    keep_old_files,
    skip_old_files,
    to_stdout,
    no_same_owner,
    numeric_owner,
    preserve_permissions,
    file,
    ignore_zeros,
    auto_compress,
    bzip2,
    xz,
    lzip,
    lzma,
    gzip,
    compress,
    zstd,
    directory,
    exclude,
    files_from,
    null_names,
    strip_components,
    wildcards,
    no_wildcards,
    verbose,
    no_start_screen,
    progress,
    wait,
    memory_limit,
    threads,
    help,
    usage,
    version,
};

// One option: its letter, its long name, its argument and its line in --help.
struct OptionDef {
    char letter;      // 0: long name only
    const char *name; // nullptr: letter only
    const char *arg;  // nullptr: takes no argument; else its name in --help
    // Entries with the same key are aliases: long_option() compares keys to decide whether a
    // prefix is ambiguous, and apply() switches on nothing else.
    Key key;
    const char *doc; // nullptr: an alias, left out of --help
};

// In the order of GNU tar's --help, so that a tar user finds each option
// where they expect it; qobtar's own come last.
const OptionDef table[] = {
    {'c', "create", nullptr, Key::create, "create a new archive"},
    {'r', "append", nullptr, Key::append, "append files to the end of an uncompressed tar archive"},
    {'t', "list", nullptr, Key::list,
     "list the contents of an archive, reading every member through and checking every "
     "checksum"},
    {'x', "extract", nullptr, Key::extract, "extract files from an archive"},
    {0, "get", nullptr, Key::extract, nullptr},
    {'k', "keep-old-files", nullptr, Key::keep_old_files,
     "don't replace existing files when extracting, treat them as errors"},
    {0, "skip-old-files", nullptr, Key::skip_old_files,
     "don't replace existing files when extracting, silently skip over them"},
    {'O', "to-stdout", nullptr, Key::to_stdout, "extract files to standard output"},
    {0, "no-same-owner", nullptr, Key::no_same_owner,
     "extract files as yourself (default for ordinary users)"},
    {0, "numeric-owner", nullptr, Key::numeric_owner, "always use numbers for user/group names"},
    {'p', "preserve-permissions", nullptr, Key::preserve_permissions,
     "extract information about file permissions (default for superuser)"},
    {0, "same-permissions", nullptr, Key::preserve_permissions, nullptr},
    {'f', "file", "ARCHIVE", Key::file,
     "use archive file ARCHIVE; \"-\" is standard input or output (the default)"},
    {'i', "ignore-zeros", nullptr, Key::ignore_zeros,
     "ignore zeroed blocks in archive (means EOF)"},
    {'a', "auto-compress", nullptr, Key::auto_compress,
     "use archive suffix to determine the compression program"},
    {'j', "bzip2", nullptr, Key::bzip2, "filter the archive through bzip2"},
    {'J', "xz", nullptr, Key::xz, "filter the archive through xz"},
    {0, "lzip", nullptr, Key::lzip, "filter the archive through lzip"},
    {0, "lzma", nullptr, Key::lzma, "filter the archive through lzma"},
    {'z', "gzip", nullptr, Key::gzip, "filter the archive through gzip"},
    {0, "gunzip", nullptr, Key::gzip, nullptr},
    {0, "ungzip", nullptr, Key::gzip, nullptr},
    {'Z', "compress", nullptr, Key::compress, "filter the archive through compress"},
    {0, "uncompress", nullptr, Key::compress, nullptr},
    {0, "zstd", nullptr, Key::zstd, "filter the archive through zstd"},
    {'C', "directory", "DIR", Key::directory, "change to directory DIR for the names after it"},
    {0, "exclude", "PATTERN", Key::exclude, "exclude files, given as a PATTERN"},
    {0, "null", nullptr, Key::null_names, "-T reads null-terminated names"},
    {'T', "files-from", "FILE", Key::files_from, "get names to extract or create from FILE"},
    {0, "strip-components", "NUMBER", Key::strip_components,
     "strip NUMBER leading components from file names on extraction"},
    {0, "wildcards", nullptr, Key::wildcards, "use wildcards in member names"},
    {0, "no-wildcards", nullptr, Key::no_wildcards, "verbatim string matching"},
    {'v', "verbose", nullptr, Key::verbose, "verbosely list files processed (twice: long listing)"},
    {'y', "no-start-screen", nullptr, Key::no_start_screen,
     "with --wait: skip the display's start screen (no key press needed)"},
    {0, "wait", nullptr, Key::wait,
     "show the display's start screen (waits for a key) and pause on its end screen"},
    {0, "progress", "WHAT", Key::progress,
     "the display's bar shows the whole job (WHAT=job, the default) or each member "
     "(WHAT=member)"},
    {0, "memory-limit", "SIZE", Key::memory_limit, "use at most SIZE bytes of memory (1G)"},
    {0, "threads", "N", Key::threads, "compress and decompress in N threads (0: every core)"},
    {0, "help", nullptr, Key::help, "give this help list"},
    {0, "usage", nullptr, Key::usage, "give a short usage message"},
    {0, "version", nullptr, Key::version, "print program version"},
};

// Finds the entry for a short option by a linear search, or returns null for an unknown letter.
// The first match wins, so a letter must appear only once in the table.
const OptionDef *by_letter(char letter)
{
    for (const OptionDef &s : table)
        if (s.letter == letter)
            return &s;
    return nullptr;
}

// Joins a -C to the one in effect: a relative directory is taken from there.
std::string change_directory(const std::string &current, const std::string &next)
{
    // An absolute NEXT replaces the directory in effect, and with none in effect NEXT stands as it
    // is. Otherwise they are joined with exactly one slash added if needed: "a" then "b" gives
    // "a/b", while "/" then "etc" gives "/etc".
    if (current.empty() || next.empty() || next[0] == '/')
        return next;
    return current.back() == '/' ? current + next : current + "/" + next;
}

// Reads TEXT as a plain decimal number from 0 to MAX. On failure it returns false and leaves VALUE
// untouched, so a caller must not read it then.
bool parse_count(const std::string &text, unsigned long max, unsigned long &value)
{
    // strtoull itself would skip leading spaces and take a sign, turning "-1" into a huge number.
    // Asking for a digit first refuses " 5", "+5", "-1" and the empty string.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    // Three refusals: a number too large for the type, text after the digits ("12x" stops at the
    // x), and a number above MAX.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    value = static_cast<unsigned long>(v);
    return true;
}

// TEXT broken into lines of at most WIDTH columns at spaces, each line after
// the first indented by INDENT.
std::string wrap(const std::string &text, size_t width, size_t indent)
{
    std::string out;
    // Columns used on the current line, not counting the indent. A caller must therefore keep
    // WIDTH plus INDENT within the columns it wants to fill.
    size_t line = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        size_t word = end - start;
        // The 1 is the space before the word. With width 10, "alpha beta gamma" joins the first
        // two words (5 + 1 + 4 = 10) and breaks before the third (10 + 1 + 5 = 16). A word longer
        // than WIDTH is not split, and as the test needs line > 0 it causes no empty line before
        // it.
        if (line > 0 && line + 1 + word > width) {
            out += "\n" + std::string(indent, ' ');
            line = 0;
        } else if (line > 0) {
            out += ' ';
            ++line;
        }
        out.append(text, start, word);
        line += word;
        // Steps over the space just found. After the last word this lands beyond the end of the
        // text, which ends the loop.
        start = end + 1;
    }
    return out;
}

// Parses one command line and is good for one run(), as the result is moved out at the end. The
// helpers that return bool share a contract: false means that result_.error is already set, and
// the caller has only to stop and return done().
class Parser
{
  public:
    explicit Parser(const std::vector<std::string> &args) : args_(args) {}

    Parsed run()
    {
        // Index of the next word not yet used. Options that take a following word move it on, so
        // that the word is not read again as a name.
        size_t i = 0;
        // The first word without a dash is a bundle of letters whose
        // arguments are the words after it, in order.
        if (!args_.empty() && !args_[0].empty() && args_[0][0] != '-') {
            const std::string &bundle = args_[0];
            i = 1;
            // For "cfC a.tar dir x", c takes nothing, f takes "a.tar" and C takes "dir". That
            // leaves i at 3, so the loop below starts with "x".
            for (char letter : bundle) {
                const OptionDef *option = by_letter(letter);
                if (!option)
                    return fail(std::string("invalid option -- '") + letter + "'");
                std::string value;
                if (option->arg) {
                    if (i >= args_.size())
                        return fail(std::string("Old option '") + letter +
                                    "' requires an argument.");
                    // The word is taken whatever it looks like, even if it begins with a dash.
                    value = args_[i++];
                }
                // apply() has recorded the error, so the result goes out as it is. Calling fail()
                // here would overwrite the message.
                if (!apply(*option, value))
                    return done();
            }
        }
        bool options_end = false;
        for (; i < args_.size(); ++i) {
            const std::string &arg = args_[i];
            // A lone "-" and an empty word are shorter than two characters and count as names,
            // which also makes arg[1] valid in the branches below. After "--", words that begin
            // with a dash are names too.
            if (options_end || arg.size() < 2 || arg[0] != '-') {
                add_name(arg);
            } else if (arg == "--") {
                options_end = true;
            } else if (arg[1] == '-') {
                // Both option readers get i by reference and leave it on the last word they used;
                // the ++i of the loop then moves past it.
                if (!long_option(arg, i))
                    return done();
            } else if (!short_bundle(arg, i)) {
                return done();
            }
        }
        // Waits for the whole line because the mode, the archive and the names may come in any
        // order: in "a.txt -cf b.tar" the name precedes the mode.
        if (result_.error.empty())
            check();
        return done();
    }

  private:
    // A reference, so the caller's vector must outlive the parser. parse_options() meets this by
    // using the parser within a single expression.
    const std::vector<std::string> &args_;
    Parsed result_;

    Options &o()
    {
        return result_.options;
    }

    // Hands the result over. The explicit move is needed because result_ is a member, which a
    // plain return would copy. Nothing may use result_ afterwards.
    Parsed done()
    {
        return std::move(result_);
    }

    // For errors found in run() itself, which returns a Parsed. The helpers below it use error()
    // instead.
    Parsed fail(std::string message, bool suggest_help = true)
    {
        result_.error = std::move(message);
        result_.suggest_help = suggest_help;
        return done();
    }

    // Records the message and returns false, so that a helper can write "return error(...)" and
    // pass the stop up to run().
    bool error(std::string message)
    {
        result_.error = std::move(message);
        return false;
    }

    void add_name(const std::string &text)
    {
        // Passes the directory in effect at this point of the line, so a -C applies to the names
        // after it and not to those before.
        o().operands.push_back({Operand::Kind::name, text, o().directory});
    }

    // "-czvf ARCHIVE": letters until one takes an argument, which is the
    // rest of the word or else the next word.
    bool short_bundle(const std::string &arg, size_t &i)
    {
        // Starts at 1 to pass over the dash.
        for (size_t k = 1; k < arg.size(); ++k) {
            const OptionDef *option = by_letter(arg[k]);
            if (!option)
                return error(std::string("invalid option -- '") + arg[k] + "'");
            if (!option->arg) {
                // Letters before a bad one have already been applied when the error comes; the
                // caller must look at the error before it uses the options.
                if (!apply(*option, {}))
                    return false;
                continue;
            }
            // In "-fa.tar" the value is "a.tar". In "-fv" it is "v", not the verbose option, so a
            // letter with an argument has to end its bundle.
            if (k + 1 < arg.size())
                return apply(*option, arg.substr(k + 1));
            if (i + 1 >= args_.size())
                return error(std::string("option requires an argument -- '") + arg[k] + "'");
            // ++i claims the next word, and returning here ends the bundle, as nothing is left of
            // it.
            return apply(*option, args_[++i]);
        }
        return true;
    }

    // "--name", "--name=VALUE", "--name VALUE", or a prefix that names one
    // option (aliases of one option count as one).
    bool long_option(const std::string &arg, size_t &i)
    {
        size_t eq = arg.find('=');
        // For "--file=a.tar" the equals sign is at 6, so the name is the 4 characters from
        // position 2, "file", and the value starts at 7. Without an equals sign the name runs to
        // the end.
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionDef *found = nullptr;
        std::vector<const OptionDef *> candidates;
        for (const OptionDef &s : table) {
            if (!s.name)
                continue;
            // An exact name beats any prefix. Without this "--file" would be ambiguous, because
            // "files-from" begins with it too.
            if (name == s.name) {
                found = &s;
                break;
            }
            // An empty name, as in "--=x", would be a prefix of every option, so it is kept from
            // matching and ends as unrecognized.
            if (!name.empty() && strncmp(s.name, name.c_str(), name.size()) == 0)
                candidates.push_back(&s);
        }
        if (!found && !candidates.empty()) {
            // Compares keys, not names, so aliases do not conflict with each other. "--ver" fits
            // verbose and version, whose keys differ, and is refused; "--verb" fits only verbose.
            bool one = true;
            for (const OptionDef *c : candidates)
                one = one && c->key == candidates[0]->key;
            if (!one) {
                std::string message = "option '" + arg + "' is ambiguous; possibilities:";
                for (const OptionDef *c : candidates)
                    message += std::string(" '--") + c->name + "'";
                return error(message);
            }
            // With a single key among the candidates, any of them would do the same; the first in
            // table order is taken, and its full name appears in later messages.
            found = candidates[0];
        }
        if (!found)
            return error("unrecognized option '" + arg + "'");
        if (!found->arg) {
            // Even an empty value is refused here: "--list=" has an equals sign and fails.
            if (eq != std::string::npos)
                return error(std::string("option '--") + found->name +
                             "' doesn't allow an argument");
            return apply(*found, {});
        }
        // What follows the first equals sign is the value, further equals signs included. It may
        // be empty, and apply() decides whether that is allowed.
        if (eq != std::string::npos)
            return apply(*found, arg.substr(eq + 1));
        if (i + 1 >= args_.size())
            return error(std::string("option '--") + found->name + "' requires an argument");
        return apply(*found, args_[++i]);
    }

    // Repeating the same mode is accepted, so "-x --get" works, while "-c -x" is an error.
    bool set_mode(Mode mode)
    {
        if (o().mode != Mode::none && o().mode != mode)
            return error("You may not specify more than one '-crtx' option");
        o().mode = mode;
        return true;
    }

    // Works as set_mode() does: "-z --gunzip" names one compression twice and passes, "-z -j" is a
    // conflict. --auto-compress only sets a flag of its own and so never conflicts here.
    bool set_compression(Compression c)
    {
        if (o().compression != Compression::none && o().compression != c)
            return error("Conflicting compression options");
        o().compression = c;
        return true;
    }

    // Carries out one option found in the table. VALUE is empty for options that take no argument.
    // For settings that simply overwrite, the last one on the line wins, as with --keep-old-files
    // and --skip-old-files.
    bool apply(const OptionDef &option, const std::string &value)
    {
        Options &opt = o();
        switch (option.key) {
        case Key::create:
            return set_mode(Mode::create);
        case Key::append:
            return set_mode(Mode::append);
        case Key::list:
            return set_mode(Mode::list);
        case Key::extract:
            return set_mode(Mode::extract);
        case Key::keep_old_files:
            opt.old_files = OldFiles::keep;
            return true;
        case Key::skip_old_files:
            opt.old_files = OldFiles::skip;
            return true;
        case Key::to_stdout:
            opt.to_stdout = true;
            return true;
        case Key::no_same_owner:
            opt.no_same_owner = true;
            return true;
        case Key::numeric_owner:
            opt.numeric_owner = true;
            return true;
        case Key::preserve_permissions:
            opt.preserve_permissions = true;
            return true;
        case Key::file:
            if (value.empty())
                return error("Invalid value for --file: the archive name is empty");
            opt.archive = value;
            opt.archive_given = true;
            return true;
        case Key::ignore_zeros:
            opt.ignore_zeros = true;
            return true;
        case Key::auto_compress:
            opt.auto_compress = true;
            return true;
        case Key::bzip2:
            return set_compression(Compression::bzip2);
        case Key::xz:
            return set_compression(Compression::xz);
        case Key::lzip:
            return set_compression(Compression::lzip);
        case Key::lzma:
            return set_compression(Compression::lzma);
        case Key::gzip:
            return set_compression(Compression::gzip);
        case Key::compress:
            return set_compression(Compression::compress);
        case Key::zstd:
            return set_compression(Compression::zstd);
        case Key::directory:
            if (value.empty())
                return error("Invalid value for -C: the directory name is empty");
            // Builds on the directory so far: "-C a -C b" ends in "a/b", and a later "-C /x"
            // starts afresh.
            opt.directory = change_directory(opt.directory, value);
            return true;
        case Key::exclude:
            opt.excludes.push_back(value);
            return true;
        case Key::files_from:
            // The list takes its place among the names, in command line order and with the
            // directory in effect here. It is not opened during parsing.
            opt.operands.push_back({Operand::Kind::files_from, value, opt.directory});
            return true;
        case Key::null_names:
            // One flag for the whole line, so it does not matter whether --null stands before or
            // after a -T.
            opt.null_names = true;
            return true;
        case Key::strip_components: {
            unsigned long n;
            // Accepts 0 to 1048576, which also keeps the cast to unsigned below from losing
            // anything.
            if (!parse_count(value, 1u << 20, n))
                return error(value + ": Invalid number of elements");
            opt.strip_components = static_cast<unsigned>(n);
            return true;
        }
        case Key::wildcards:
            opt.wildcards = true;
            return true;
        case Key::no_wildcards:
            opt.wildcards = false;
            return true;
        case Key::verbose:
            // Counts instead of setting a flag, so "-vv" and "-v -v" both give 2.
            ++opt.verbose;
            return true;
        case Key::no_start_screen:
            opt.start_screen = false;
            return true;
        case Key::progress:
            if (value == "job")
                opt.progress = Progress::job;
            else if (value == "member")
                opt.progress = Progress::member;
            else
                return error(value + ": Invalid progress (job or member)");
            return true;
        case Key::wait:
            opt.wait = true;
            return true;
        case Key::memory_limit:
            // Any text passes at this point, so a size that makes no sense is not reported by the
            // parser.
            opt.memory_limit_text = value;
            opt.memory_limit_given = true;
            return true;
        case Key::threads: {
            unsigned long n;
            // 0 is a valid answer here, so threads_given is what tells an explicit "--threads=0"
            // from no option at all.
            if (!parse_count(value, 4096, n))
                return error(value + ": Invalid number of threads");
            opt.threads_asked = static_cast<unsigned>(n);
            opt.threads_given = true;
            return true;
        }
        case Key::help:
            opt.help = true;
            return true;
        case Key::usage:
            opt.usage = true;
            return true;
        case Key::version:
            opt.version = true;
            return true;
        }
        // Each Key has a case that returns. A Key added without one would end up here and be
        // accepted without any effect.
        return true;
    }

    // What can only be judged once the whole line is read.
    void check()
    {
        Options &opt = o();
        // These requests need no mode or names, so "qobtar --help" passes. An error met earlier in
        // the line still wins, since run() then never gets here.
        if (opt.help || opt.usage || opt.version)
            return;
        if (opt.mode == Mode::none) {
            error("You must specify one of the '-crtx' options");
            return;
        }
        // As tar: -r writes plain tar only, so a compression asked for is
        // refused before anything is opened or made.
        if (opt.mode == Mode::append && opt.compression != Compression::none) {
            error("Cannot update compressed archives");
            return;
        }
        // A -T counts as an operand, so "-cf a.tar -T list" passes even though no name stands on
        // the line.
        if ((opt.mode == Mode::create || opt.mode == Mode::append) && opt.operands.empty()) {
            error("Cowardly refusing to create an empty archive");
            return;
        }
        // Only the name is filled in; archive_given stays false, so the default can still be told
        // from an explicit "-f -".
        if (!opt.archive_given)
            opt.archive = "-";
    }
};

} // namespace

Parsed parse_options(const std::vector<std::string> &args)
{
    return Parser(args).run();
}

std::string usage_text()
{
    return "Usage: qobtar [OPTION...] [FILE]...\n"
           "  qobtar -cf ARCHIVE [-C DIR] PATH...   create ARCHIVE from PATHs\n"
           "  qobtar -rf ARCHIVE PATH...            append PATHs to a tar ARCHIVE\n"
           "  qobtar -tvf ARCHIVE [MEMBER...]       list (and check) ARCHIVE\n"
           "  qobtar -xf ARCHIVE [-C DIR] [MEMBER...]  extract ARCHIVE\n";
}

// Puts three facts on a line each and folds the long ones. The first line has no indent and may
// fill 78 columns; a continuation has 2 of indent and up to 78 of text, which makes 80.
std::string version_text(const std::string &version, const std::string &library,
                         const std::string &decoders, bool limit_counts_parsers)
{
    // The first line begins as bsdtar's does; the libraries libarchive names
    // run on over indented lines.
    std::string lines[] = {"qobtar " + version + " - " + library, "its own decoders: " + decoders,
                           std::string("memory limit counts: ") +
                               (limit_counts_parsers
                                    ? "every allocation"
                                    : "the codecs' streams only, not libarchive's parsers")};
    std::string text;
    for (const std::string &line : lines)
        text += wrap(line, 78, 2) + "\n";
    return text;
}

// Lays out two columns, with the option in the first 30 and its description in the 50 after them.
// The text comes from the table, so a new entry shows up here without further work.
std::string help_text()
{
    std::string text = usage_text();
    text += "qobtar creates, extracts and lists archives as tar does, and shows its work\n"
            "on the qobview display while it runs on a terminal.\n\n";
    for (const OptionDef &s : table) {
        if (!s.doc)
            continue;
        std::string left = "  ";
        // An option without a letter gets four spaces, the width of "-c, ", so that the long names
        // line up.
        left += s.letter ? std::string("-") + s.letter + (s.name ? ", " : "") : "    ";
        if (s.name) {
            left += std::string("--") + s.name;
            if (s.arg)
                left += std::string("=") + s.arg;
        } else if (s.arg) {
            left += std::string(" ") + s.arg;
        }
        // A left side of 30 or more would touch the description, which then moves to the next
        // line. "--strip-components=NUMBER" comes to 31 with its margin and does so; "-p,
        // --preserve-permissions" comes to 28 and is padded.
        if (left.size() < 30)
            left.resize(30, ' ');
        else
            left += "\n" + std::string(30, ' ');
        text += left + wrap(s.doc, 50, 30) + "\n";
    }
    text += "\n"
            "Without -f, the archive is read from standard input and written to standard\n"
            "output (never to a terminal). -t reads every member's data through and checks\n"
            "every checksum the format has, so a damaged archive shows as one.\n"
            "Reading recognises the compression by content, whatever the flag says;\n"
            "writing follows the flag, or else the suffix of ARCHIVE (.tar.gz, .tgz,\n"
            ".tar.bz2, .tar.xz, .tar.zst, .zip, .7z, ...).\n"
            "On extract, a leading \"/\" is removed from member names and a member whose\n"
            "name holds \"..\" is refused; on create, a leading \"/\" and \"../\" are removed\n"
            "from the names stored.\n"
            "Exit status: 0 all went well, 1 some file changed while read or a damaged\n"
            "member was skipped, 2 a fatal error, bad usage or a named member not found.\n";
    return text;
}
