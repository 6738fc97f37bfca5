// qobtar: creates, extracts and tests archives on libarchive, and shows its
// work on the qobview display, member by member.
//
// Its command line is tar's (options.h).
#include "codecs.h"
#include "create.h"
#include "decompress.h"
#include "display.h"
#include "errors.h"
#include "extract.h"
#include "messages.h"
#include "options.h"
#include "reader.h"
#include "signals.h"
#include <archive.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Replaces each -T operand with the names its file holds, one a line (or
// NUL-terminated with --null), each read from the -C in effect where -T
// was given. False when a file cannot be read.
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
            if (c != end) {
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
        std::string text =
            options.help    ? help_text()
            : options.usage ? usage_text()
                            : std::string("qobtar " QOB_VERSION " - ") + archive_version_details() +
                                  "\nits own decoders: " + decompress::built_in() + "\n";
        fputs(text.c_str(), stdout);
        return fclose(stdout) == 0 ? 0 : static_cast<int>(Status::cannot_open);
    }
    if (!expand_files_from(options))
        return static_cast<int>(Status::cannot_open);
    bool writing = options.mode == Mode::create || options.mode == Mode::append;
    if (writing && options.operands.empty()) {
        say("Cowardly refusing to create an empty archive");
        return static_cast<int>(Status::cannot_open);
    }
    // As tar: an archive is never written to, nor read from, a terminal.
    if (options.archive == "-") {
        if (isatty(writing ? STDOUT_FILENO : STDIN_FILENO)) {
            say(writing ? "Refusing to write archive contents to terminal (missing -f option?)"
                        : "Refusing to read archive contents from terminal (missing -f option?)");
            say("Error is not recoverable: exiting now");
            return static_cast<int>(Status::cannot_open);
        }
    }
    if (options.threads_given)
        codecs::set_threads(options.threads);
    Reader::ignore_zeros(options.ignore_zeros);
    set_locale();
    signals::install();

    // As tar's, the listing goes to standard error while standard output
    // carries the archive or the members' data.
    list_on_stderr((writing && options.archive == "-") ||
                   (options.mode == Mode::extract && options.to_stdout));
    char letter = writing ? 'A' : options.mode == Mode::extract ? 'E' : 'T';
    Display display(options.archive, letter, options.start_screen);
    hold_messages(display.active());

    Status status;
    switch (options.mode) {
    case Mode::create:
        status = create_archive(options, display);
        break;
    case Mode::append:
        status = append_archive(options, display);
        break;
    case Mode::extract:
        status = extract_archive(options, display);
        break;
    default:
        status = test_archive(options, display);
        break;
    }
    if (signals::interrupted()) {
        // No end screen after a signal, and the run in flight is stopped.
        display.abandon();
        release_messages(display.active());
        signals::die_by_signal();
    }
    // The end screen always, once the archive was open.
    if (display.started())
        display.end_screen();
    else
        display.abandon();
    release_messages(display.active() && display.started());
    if (ferror(stdout) || fclose(stdout) != 0) {
        say(with_reason("standard output", errno));
        return static_cast<int>(Status::member_failed);
    }
    return static_cast<int>(status);
}
