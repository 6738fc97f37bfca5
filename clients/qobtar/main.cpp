// qobtar: creates, extracts and tests archives on libarchive, and shows its
// work on the qobview display, member by member.
//
//   qobtar [-y] -c ARCHIVE PATH...
//   qobtar [-y] -x ARCHIVE [-C DIR]
//   qobtar [-y] -t ARCHIVE
#include "codecs.h"
#include "display.h"
#include "errors.h"
#include "jobs.h"
#include "messages.h"
#include "signals.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const char usage_text[] = "usage: qobtar [-y] [--threads=N] -c ARCHIVE PATH...\n"
                          "       qobtar [-y] -x ARCHIVE [-C DIR]\n"
                          "       qobtar [-y] -t ARCHIVE\n"
                          "  -y  skip the start screen (no key press needed)\n"
                          "  --threads=N  compress on N threads (0, the default: every core)\n"
                          "ARCHIVE \"-\" is standard output (-c) or standard input (-x, -t).\n";

struct Options {
    bool start_screen = true;
    char mode = 0; // 'c', 'x' or 't'
    std::string archive;
    std::string directory;          // -x -C
    std::vector<std::string> paths; // -c
};

// Fills OPTIONS; false for a command line that is not one of the three.
bool parse(int argc, char **argv, Options &options)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-y") {
            options.start_screen = false;
        } else if (arg.compare(0, 10, "--threads=") == 0) {
            char *end = nullptr;
            errno = 0;
            unsigned long count = strtoul(arg.c_str() + 10, &end, 10);
            if (arg.size() == 10 || *end || errno || count > 1024 || arg[10] == '-')
                return false;
            codecs::set_threads(static_cast<unsigned>(count));
        } else if (arg == "-c" || arg == "-x" || arg == "-t") {
            if (i + 1 >= argc)
                return false;
            options.mode = arg[1];
            options.archive = argv[i + 1];
            i += 2;
            break;
        } else {
            return false;
        }
    }
    if (!options.mode || options.archive.empty())
        return false;
    switch (options.mode) {
    case 'c':
        // Every argument after the archive is a path, even one that starts
        // with "-".
        options.paths.assign(argv + i, argv + argc);
        return !options.paths.empty();
    case 'x':
        if (argc - i == 2 && strcmp(argv[i], "-C") == 0 && argv[i + 1][0]) {
            options.directory = argv[i + 1];
            i += 2;
        }
        return i == argc;
    default:
        return i == argc;
    }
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
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(usage_text, stdout);
        return 0;
    }
    Options options;
    if (!parse(argc, argv, options)) {
        fputs(usage_text, stderr);
        return static_cast<int>(Status::cannot_open);
    }
    set_locale();
    signals::install();

    char letter = options.mode == 'c' ? 'A' : options.mode == 'x' ? 'E' : 'T';
    Display display(options.archive, letter, options.start_screen);
    hold_messages(display.active());

    Status status;
    switch (options.mode) {
    case 'c':
        status = create_archive(options.archive, options.paths, display);
        break;
    case 'x':
        status = read_archive(options.archive, ReadJob::extract, options.directory, display);
        break;
    default:
        status = read_archive(options.archive, ReadJob::test, {}, display);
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
