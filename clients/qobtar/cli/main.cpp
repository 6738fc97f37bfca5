// qobtar: creates, extracts and tests archives on libarchive, and shows its
// work on the qobview display, member by member.
//
// Its command line is tar's (options.h).
#include "cli/options.h"
#include "codecs/codecs.h"
#include "codecs/stream.h"
#include "core/descriptors.h"
#include "core/errors.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/signals.h"
#include "create/create.h"
#include "display/display.h"
#include "extract/extract.h"
#include "formats/reader.h"
#include "memory/memory.h"
#include <archive.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace
{

// Replaces each -T operand with the names its file holds, one a line (or
// NUL-terminated with --null), each read from the -C in effect where -T
// was given; empty names are passed over. A NUL in a file of lines ends
// its name too, and from there on the file is read as NUL-terminated, as
// tar reads it (with a warning): no name is cut short or lost. False when
// a file cannot be read.
bool expand_files_from(Options &options)
{
    std::vector<Operand> expanded;
    for (Operand &operand : options.operands) {
        if (operand.kind != Operand::Kind::files_from) {
            expanded.push_back(std::move(operand));
            continue;
        }
        bool standard_input = operand.text == "-";
        FILE *file = standard_input ? stdin : fopen(operand.text.c_str(), "rb");
        if (!file) {
            say(with_reason(operand.text + ": Cannot open", errno));
            return false;
        }
        char end = options.null_names ? '\0' : '\n';
        std::string name;
        int c;
        while ((c = getc(file)) != EOF) {
            if (c == '\0' && end != '\0') {
                say(operand.text + ": file name read contains nul character");
                end = '\0';
            } else if (c != end) {
                name += static_cast<char>(c);
                continue;
            }
            if (!name.empty())
                expanded.push_back({Operand::Kind::name, name, operand.directory});
            name.clear();
        }
        if (!name.empty())
            expanded.push_back({Operand::Kind::name, name, operand.directory});
        bool failed = ferror(file);
        if (!standard_input)
            fclose(file);
        if (failed) {
            say(with_reason(operand.text + ": Read error", errno));
            return false;
        }
    }
    options.operands = std::move(expanded);
    return true;
}

// The job's settings: the command line's, with the thread count and the
// memory limit resolved. None when one of them is wrong (said).
std::optional<Settings> settings_from(const Options &options)
{
    Settings settings = options;
    unsigned threads = options.threads_asked;
    if (threads == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        threads = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    settings.threads = threads;
    // A -C holds the directory qobtar started in, to come back to.
    size_t spare = descriptors::spare();
    bool moves = std::any_of(options.operands.begin(), options.operands.end(),
                             [](const Operand &path) { return !path.directory.empty(); });
    settings.descriptors = descriptors::share(moves && spare > 0 ? spare - 1 : spare);
    settings.memory_limit = memory::default_limit;
    if (options.memory_limit_given) {
        std::string error;
        std::optional<uint64_t> limit = memory::parse_limit(options.memory_limit_text, error);
        if (!limit) {
            say(error);
            return std::nullopt;
        }
        settings.memory_limit = *limit;
    }
    // As tar's, the listing goes to standard error while standard output
    // carries the archive or the members' data.
    bool writing = options.mode == Mode::create || options.mode == Mode::append;
    if ((writing && options.archive == "-") || (options.mode == Mode::extract && options.to_stdout))
        settings.listing = ListingTo::standard_error;
    return settings;
}

// Names are bytes, mostly UTF-8; in the C locale libarchive could not
// convert them for formats that store UTF-8 (pax, zip, 7z).
void set_locale()
{
    setlocale(LC_ALL, "");
    if (strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0)
        setlocale(LC_CTYPE, "C.UTF-8");
}

} // namespace

int main(int argc, char **argv)
{
    Parsed parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        say(parsed.error);
        if (parsed.suggest_help)
            fputs("Try 'qobtar --help' or 'qobtar --usage' for more information.\n", stderr);
        return static_cast<int>(Status::cannot_open);
    }
    Options &options = parsed.options;
    if (options.help || options.usage || options.version) {
        std::string text = options.help ? help_text()
                           : options.usage
                               ? usage_text()
                               : version_text(QOB_VERSION, archive_version_details(),
                                              decompress::built_in(), memory::limits_parsers());
        fputs(text.c_str(), stdout);
        return fclose(stdout) == 0 ? 0 : static_cast<int>(Status::cannot_open);
    }
    // Lists that hold no name make an empty archive, as with tar: only a
    // command line without any path or -T is refused (parse_options).
    if (!expand_files_from(options))
        return static_cast<int>(Status::cannot_open);
    bool writing = options.mode == Mode::create || options.mode == Mode::append;
    // As tar: an archive is never written to, nor read from, a terminal.
    if (options.archive == "-") {
        if (isatty(writing ? STDOUT_FILENO : STDIN_FILENO)) {
            say(writing ? "Refusing to write archive contents to terminal (missing -f option?)"
                        : "Refusing to read archive contents from terminal (missing -f option?)");
            say("Error is not recoverable: exiting now");
            return static_cast<int>(Status::cannot_open);
        }
    }
    std::optional<Settings> made = settings_from(options);
    if (!made)
        return static_cast<int>(Status::cannot_open);
    const Settings &settings = *made;
    // The one limit, for the codecs' hooks and, where it is built in, the
    // malloc replacement (memory.h).
    memory::set_limit(settings.memory_limit);
    set_locale();
    signals::install();

    char letter = writing ? 'A' : settings.mode == Mode::extract ? 'E' : 'T';
    // The display only where nothing else of qobtar's competes for the
    // terminal: data on standard output (-O) would write over it, and a
    // listing piped goes where a pager or tee takes the terminal for
    // itself. Into a file either is no competitor.
    bool listing_out = settings.mode == Mode::list ||
                       (settings.verbose > 0 && settings.listing == ListingTo::standard_output);
    struct stat out;
    bool piped =
        fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode));
    bool free =
        !(settings.to_stdout && (piped || isatty(STDOUT_FILENO))) && !(listing_out && piped);
    Display display(settings.archive, letter, settings.wait && settings.start_screen, settings.wait,
                    settings.descriptors.display, free);
    MessageHold held(display.active() || display.terminal_busy());

    // Whatever ends the job, its status stands: an error a job returns (a
    // thread that could not be started, a worker out of memory) is 2, and
    // no later step makes it milder.
    Status status;
    try {
        switch (settings.mode) {
        case Mode::create:
            status = create_archive(settings, display);
            break;
        case Mode::append:
            status = append_archive(settings, display);
            break;
        case Mode::extract:
            status = extract_archive(settings, display);
            break;
        default:
            status = test_archive(settings, display);
            break;
        }
    } catch (const std::bad_alloc &) {
        // qobtar's own memory, past the limit or the system's: what was
        // begun is undone on the way here, as for any failure.
        bool writing = settings.mode == Mode::create || settings.mode == Mode::append;
        say(label_of(settings.archive, writing ? "(standard output)" : "(standard input)") + ": " +
            (memory::refused_since_last_asked() ? memory::exhausted() : strerror(ENOMEM)));
        status = Status::cannot_open;
    } catch (const std::system_error &e) {
        // A thread that could not be started, thrown where no error value
        // could carry it: the job's clean-up ran on the way here.
        bool writing = settings.mode == Mode::create || settings.mode == Mode::append;
        say(label_of(settings.archive, writing ? "(standard output)" : "(standard input)") + ": " +
            e.what());
        status = Status::cannot_open;
    }
    if (signals::interrupted()) {
        // No end screen after a signal, and the run in flight is stopped.
        display.abandon();
        held.release(false);
        signals::die_by_signal();
    }
    // The end screen (with --wait) once the archive was open; either way
    // the user's screen is back before what was held comes out on it.
    if (display.started())
        display.end_screen();
    else
        display.abandon();
    // With another qobtar's display on the terminal, what was held waits
    // for it to end; an archive on standard output is closed first, since
    // that qobtar may be reading it to its end.
    int output_error = -1; // -1: not closed yet
    auto close_output = [&] {
        output_error = 0;
        if (ferror(stdout) || fclose(stdout) != 0)
            output_error = errno ? errno : EIO;
    };
    if (display.terminal_busy() && !isatty(STDOUT_FILENO))
        close_output();
    display.wait_for_terminal();
    held.release(false);
    if (output_error < 0)
        close_output();
    if (output_error != 0) {
        say(with_reason("standard output", output_error));
        return static_cast<int>(worse(status, Status::member_failed));
    }
    return static_cast<int>(status);
}
