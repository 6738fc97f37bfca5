// qobtar: creates, extracts and tests archives on libarchive, and shows its
// work on the qobview display, member by member.
//
// Its command line is tar's (options.h).
#include "codecs.h"
#include "create.h"
#include "display.h"
#include "errors.h"
#include "extract.h"
#include "messages.h"
#include "options.h"
#include "signals.h"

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

// What the command line asks for that this build does not do yet: an
// error rather than a silent difference from tar.
const char *not_yet_supported(const Options &options)
{
    if (options.mode == Mode::append)
        return "-r (--append) is not supported yet";
    for (const Operand &operand : options.operands) {
        if (operand.kind == Operand::Kind::files_from)
            return "-T (--files-from) is not supported yet";
        if (options.mode != Mode::create)
            return "selecting members by name is not supported yet";
        if (!operand.directory.empty())
            return "-C before paths to create is not supported yet";
    }
    return nullptr;
}

std::vector<std::string> paths_of(const Options &options)
{
    std::vector<std::string> paths;
    for (const Operand &operand : options.operands)
        paths.push_back(operand.text);
    return paths;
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
        std::string text = options.help    ? help_text()
                           : options.usage ? usage_text()
                                           : std::string("qobtar " QOB_VERSION "\n");
        fputs(text.c_str(), stdout);
        return fclose(stdout) == 0 ? 0 : static_cast<int>(Status::cannot_open);
    }
    if (const char *unsupported = not_yet_supported(options)) {
        say(unsupported);
        return static_cast<int>(Status::cannot_open);
    }
    // As tar: an archive is never written to, nor read from, a terminal.
    if (options.archive == "-") {
        bool writing = options.mode == Mode::create || options.mode == Mode::append;
        if (isatty(writing ? STDOUT_FILENO : STDIN_FILENO)) {
            say(writing ? "Refusing to write archive contents to terminal (missing -f option?)"
                        : "Refusing to read archive contents from terminal (missing -f option?)");
            say("Error is not recoverable: exiting now");
            return static_cast<int>(Status::cannot_open);
        }
    }
    if (options.threads_given)
        codecs::set_threads(options.threads);
    set_locale();
    signals::install();

    char letter = options.mode == Mode::create ? 'A' : options.mode == Mode::extract ? 'E' : 'T';
    Display display(options.archive, letter, options.start_screen);
    hold_messages(display.active());

    Status status;
    switch (options.mode) {
    case Mode::create:
        status = create_archive(options.archive, paths_of(options), display);
        break;
    case Mode::extract:
        status = extract_archive(options.archive, options.directory, display);
        break;
    default:
        status = test_archive(options.archive, display);
        break;
    }
    if (signals::interrupted()) {
        // No end screen after a signal, and the run in flight is stopped.
        display.abandon();
        release_messages(display.active());
        signals::die_by_signal();
    }
    // The end screen always, once the archive was open.
    if (status != Status::cannot_open)
        display.end_screen();
    else
        display.abandon();
    release_messages(display.active() && status != Status::cannot_open);
    if (ferror(stdout) || fclose(stdout) != 0) {
        say(with_reason("standard output", errno));
        return static_cast<int>(Status::member_failed);
    }
    return static_cast<int>(status);
}
