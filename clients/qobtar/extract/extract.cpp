#include "extract/extract.h"

#include "core/errors.h"
#include "core/handle.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/signals.h"
#include "extract/disk_writer.h"
#include "formats/listing.h"
#include "formats/reader.h"
#include "formats/selection.h"

#include <algorithm>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// "LABEL: member N (after 'NAME')", where a member is named by its position
// because its own name is missing or was never read.
std::string position(const std::string &label, int64_t number, const std::string &previous)
{
    std::string where = label + ": member " + std::to_string(number);
    if (!previous.empty())
        where += " (after '" + previous + "')";
    return where;
}

int64_t size_of(archive_entry *entry)
{
    return archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
}

// Where extracted members go: the -C directory in effect where the name
// that selected them stood (the last -C when no name is given), as tar's.
// Each is opened when its first member comes, as tar changes into it only
// then (an earlier member may make it), and has a disk writer of its own
// rooted there, which makes every member below it and sets its
// directories' times and permissions at its close. So no member leaves
// the directory it is extracted into.
class Places
{
  public:
    explicit Places(const Settings &settings)
        : start_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), start_errno_(errno)
    {
        std::vector<std::string> directories;
        for (const Operand &operand : settings.operands)
            directories.push_back(operand.directory);
        if (directories.empty())
            directories.push_back(settings.directory);
        for (const std::string &directory : directories) {
            bool known = false;
            for (const auto &place : places_)
                known = known || place->directory == directory;
            if (!known)
                places_.push_back(std::make_unique<Place>(directory, settings));
        }
    }

    // DIRECTORY (empty: the one qobtar started in) made the current
    // directory; its writer, or none when it cannot be entered (said).
    DiskWriter *enter(const std::string &directory)
    {
        if (current_ && current_->directory == directory)
            return &current_->disk;
        Place *place = nullptr;
        for (const auto &p : places_)
            if (p->directory == directory)
                place = p.get();
        if (!place->entered) {
            if (!start_) {
                say(with_reason("Cannot open the current directory", start_errno_));
                return nullptr;
            }
            // Relative to where qobtar started; a -C through a symbolic
            // link is the user's to give, as with tar.
            Fd root(openat(start_.get(), directory.empty() ? "." : directory.c_str(),
                           O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!root) {
                say(with_reason(directory + ": Cannot open", errno));
                return nullptr;
            }
            place->disk.target(std::move(root));
            place->entered = true;
            entered_.push_back(place);
            // Descriptors may be few: the start is not needed any more.
            if (entered_.size() == places_.size())
                start_.reset();
        }
        if (fchdir(place->disk.root()) != 0) {
            say(with_reason(directory + ": Cannot chdir", errno));
            return nullptr;
        }
        current_ = place;
        return &place->disk;
    }

    // Each writer closed in its own directory, the last entered first.
    Status close(const std::string &label)
    {
        Status status = Status::ok;
        for (auto place = entered_.rbegin(); place != entered_.rend(); ++place) {
            if (fchdir((*place)->disk.root()) != 0) {
                say(with_reason((*place)->directory + ": Cannot chdir", errno));
                status = Status::cannot_open;
                continue;
            }
            current_ = *place;
            if (Result closed = (*place)->disk.close(); !closed) {
                say(label + ": " + closed.text());
                status = worse(status, closed.status());
            }
        }
        return status;
    }

    // Safe from the watchdog's thread: the places are all made up front.
    void remove_partial()
    {
        for (const auto &place : places_)
            place->disk.remove_partial();
    }

  private:
    struct Place {
        Place(std::string d, const Settings &settings) : directory(std::move(d)), disk(settings) {}
        std::string directory;
        DiskWriter disk;
        bool entered = false; // its writer has its directory
    };

    Fd start_;
    int start_errno_;
    std::vector<std::unique_ptr<Place>> places_;
    std::vector<Place *> entered_; // in the order first entered
    Place *current_ = nullptr;
};

// The member loop of extracting and testing, as Creator is creation's:
// every member's data is read through, into its place's disk writer when
// there are PLACES, or to standard output with -O.
class Extractor
{
  public:
    // Without PLACES (and without -O) the members are tested and listed.
    Extractor(Reader &reader, std::string label, Places *places, const Settings &settings,
              Display &display)
        : reader_(reader), label_(std::move(label)), places_(places), settings_(settings),
          display_(display), listing_(settings.numeric_owner),
          selection_(member_names(settings), settings.wildcards),
          to_stdout_(settings.to_stdout && settings.mode == Mode::extract)
    {
        // From a file the bar is the archive's position in it; from a pipe,
        // whose size is not known, the member's.
        if (settings.progress == Progress::job && reader.input_size() > 0)
            display.job_size(reader.input_size());
    }

    // Every member from HEADER, the first, on, then the archive's end.
    void run(Reader::Header header);
    // Says which names selected nothing, as tar does.
    void report_unmatched();
    Status status() const
    {
        return worse(worst_,
                     failed_ || signals::interrupted() ? Status::member_failed : Status::ok);
    }

  private:
    // How a member's data came through.
    enum class Data { whole, incomplete, broken };

    static std::vector<std::string> member_names(const Settings &settings)
    {
        std::vector<std::string> names;
        for (const Operand &operand : settings.operands)
            names.push_back(operand.text);
        return names;
    }

    // How one member went: OK when it went through whole; the archive
    // cannot be read on when its data was BROKEN.
    struct Outcome {
        bool ok;
        Data data;
    };
    // Into DISK when there is one.
    Outcome extract_member(archive_entry *entry, const std::string &name, DiskWriter *disk);
    // Reads the current member's data through, into SINK when there is one
    // (or to standard output with TO_STDOUT).
    Data read_data(const std::string &name, DiskWriter *sink, bool show, bool to_stdout = false);
    // The name to extract NAME as: leading "/" removed, --strip-components
    // applied; empty when nothing is left of it.
    std::string extracted_name(const std::string &name, const char *what);
    // The listing's line for ENTRY, as -t, -v and -vv give it.
    void list(archive_entry *entry, const std::string &name);

    Reader &reader_;
    const std::string label_;
    Places *places_;
    const Settings &settings_;
    Display &display_;
    LongListing listing_;
    Selection selection_;
    bool to_stdout_;
    std::set<std::string> told_prefixes_; // each said once, as tar does
    bool failed_ = false;
    bool stopped_ = false; // before the archive's end, with nothing more to say
    Status worst_ = Status::ok;
};

std::string Extractor::extracted_name(const std::string &name, const char *what)
{
    std::string prefix = leading_slashes(name);
    if (!prefix.empty() && told_prefixes_.insert(std::string(what) + prefix).second)
        say("Removing leading `" + prefix + "' from " + what);
    std::string rest = name.substr(prefix.size());
    if (settings_.strip_components)
        return strip_components(rest, settings_.strip_components);
    return rest.empty() ? "." : rest;
}

void Extractor::list(archive_entry *entry, const std::string &name)
{
    bool testing = !places_ && !to_stdout_;
    int verbose = settings_.verbose + (testing ? 1 : 0);
    if (verbose == 1)
        list_name(name, settings_.listing);
    else if (verbose > 1)
        list_name(listing_.line(entry, name), settings_.listing);
}

Extractor::Data Extractor::read_data(const std::string &name, DiskWriter *sink, bool show,
                                     bool to_stdout)
{
    bool whole = true;
    const void *block;
    size_t size;
    int64_t offset;
    while (!signals::interrupted()) {
        Reader::Data r = reader_.data(block, size, offset);
        if (r == Reader::Data::end)
            return whole ? Data::whole : Data::incomplete;
        if (r != Reader::Data::block) {
            if (signals::interrupted()) {
                // Said once, by the caller.
            } else if (reader_.stream_failed()) {
                say(label_ + ": " + reader_.error());
            } else {
                say(label_ + ": " + name + ": " + reader_.error());
            }
            // The decoding program failed: the archive could not be read.
            if (reader_.program_failed())
                worst_ = Status::cannot_open;
            return r == Reader::Data::fatal ? Data::broken : Data::incomplete;
        }
        if (to_stdout && !write_all(STDOUT_FILENO, block, size)) {
            // (Its reader gone, the job ends by SIGPIPE: nothing to say.)
            if (!signals::interrupted())
                say(with_reason("standard output", errno));
            to_stdout = false;
            whole = false;
        }
        if (sink) {
            if (Result written = sink->write(block, size, offset); !written) {
                // The rest is still read, so the archive's checks are made.
                say_member(name, written.text());
                sink = nullptr;
                whole = false;
            }
        }
        if (show) {
            display_.job_at(reader_.input_position());
            display_.progress(offset + static_cast<int64_t>(size));
        }
    }
    return Data::incomplete;
}

Extractor::Outcome Extractor::extract_member(archive_entry *entry, const std::string &name,
                                             DiskWriter *disk)
{
    bool may_have_data = !archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0;
    Data data = Data::whole;
    if (!disk) {
        if (may_have_data)
            data = read_data(name, nullptr, true,
                             to_stdout_ && archive_entry_filetype(entry) == AE_IFREG);
        return {data == Data::whole, data};
    }
    if (settings_.old_files != OldFiles::replace && archive_entry_filetype(entry) != AE_IFDIR) {
        if (disk->exists(name)) {
            if (settings_.old_files == OldFiles::keep) {
                say_member(name, "Cannot open: File exists");
                worst_ = Status::cannot_open;
            }
            // The data is still read through: the archive's checks cover it.
            if (may_have_data)
                data = read_data(name, nullptr, true);
            return {data == Data::whole, data};
        }
    }
    bool ok = true;
    Result begun = disk->begin(entry);
    if (!begun.text().empty()) {
        say_member(name, begun.text());
        ok = false;
    }
    if (may_have_data)
        data = read_data(name, begun ? disk : nullptr, true);
    bool whole = data == Data::whole && begun && !signals::interrupted();
    if (Result ended = disk->end(whole); !ended) {
        say_member(name, ended.text());
        ok = false;
    }
    return {ok && whole, data};
}

void Extractor::run(Reader::Header header)
{
    bool ended = false; // the archive ended as it should
    int64_t number = 0; // the members' headers seen
    std::string previous;
    // A header that fails again and again without the input moving on.
    std::string last_error;
    int64_t last_position = -1;
    int repeats = 0;
    for (; !signals::interrupted(); header = reader_.next()) {
        if (header == Reader::Header::end) {
            ended = true;
            break;
        }
        if (header == Reader::Header::fatal) {
            say((reader_.stream_failed() ? label_ : position(label_, number + 1, previous)) + ": " +
                reader_.error());
            failed_ = true;
            if (reader_.program_failed())
                worst_ = Status::cannot_open;
            break;
        }
        if (header == Reader::Header::skipped || header == Reader::Header::warning) {
            failed_ = true;
            if (reader_.error() == last_error && reader_.position() == last_position) {
                if (++repeats == 100) {
                    say(label_ + ": the same error again and again; giving up");
                    break;
                }
            } else {
                repeats = 0;
            }
            last_error = reader_.error();
            last_position = reader_.position();
            std::string what = position(label_, number + 1, previous) + ": " + reader_.error();
            if (header == Reader::Header::skipped) {
                say(what + "; a header was skipped");
                continue;
            }
            say(what);
        }
        ++number;
        archive_entry *entry = reader_.entry();
        std::optional<std::string> name = name_of(entry);
        if (!name) {
            say(position(label_, number, previous) + ": no usable name" +
                (places_ ? "; not extracted" : ""));
            failed_ = true;
            // Its data is still read: the archive's checks cover it.
            if (read_data("member " + std::to_string(number), nullptr, false) == Data::broken)
                break;
            continue;
        }
        // A member not asked for is not extracted nor listed, but its data
        // is still read: the archive's checks cover it.
        Selection::Taken taken = selection_.take(*name);
        if (!taken || excluded(settings_.excludes, *name)) {
            previous = *name;
            if (read_data(*name, nullptr, false) == Data::broken)
                break;
            continue;
        }
        // Its directory is entered before anything is said of it; one that
        // cannot be entered ends the job, as tar's.
        DiskWriter *disk = nullptr;
        if (places_) {
            disk = places_->enter(selection_.all() ? settings_.directory
                                                   : settings_.operands[taken.by].directory);
            if (!disk) {
                worst_ = Status::cannot_open;
                stopped_ = true;
                break;
            }
        }
        list(entry, *name);
        std::string target = *name;
        if (places_) {
            target = extracted_name(*name, "member names");
            const char *link = archive_entry_hardlink(entry);
            std::string link_target = link ? extracted_name(link, "hard link targets") : "";
            if (target.empty() || (link && link_target.empty())) {
                // Nothing left of the name after --strip-components.
                previous = *name;
                if (read_data(*name, nullptr, false) == Data::broken)
                    break;
                continue;
            }
            archive_entry_copy_pathname(entry, target.c_str());
            if (link)
                archive_entry_copy_hardlink(entry, link_target.c_str());
        }
        display_.job_at(reader_.input_position());
        display_.begin_member(target, size_of(entry));
        Outcome outcome = extract_member(entry, target, disk);
        display_.end_member(outcome.ok && !signals::interrupted());
        if (!outcome.ok)
            failed_ = true;
        previous = *name;
        if (outcome.data == Data::broken)
            break;
    }
    if (ended) {
        if (std::optional<std::string> damage = reader_.finish()) {
            say(label_ + ": " + *damage);
            failed_ = true;
        }
    }
    signals::watch_progress(false);
    if (places_ && reader_.stream_failed() && number > 0)
        say(label_ +
            ": its check covers every member: files extracted from it may hold the damage");
}

void Extractor::report_unmatched()
{
    if (stopped_)
        return;
    for (const std::string &name : selection_.unmatched()) {
        if (selection_.looks_like_pattern(name)) {
            say("Pattern matching characters used in file names");
            say("Use --wildcards to enable pattern matching, or --no-wildcards to suppress this "
                "warning");
        }
        say(name + ": Not found in archive");
        worst_ = Status::cannot_open;
    }
}

// An archive open for reading, and its first header.
struct Opened {
    std::unique_ptr<Reader> reader; // none when it could not be opened
    Reader::Header first = Reader::Header::fatal;
};

// Opens the archive and reads its first header: status 2 when either fails
// (a first header that cannot be read: not an archive at all).
Opened open_archive(const Settings &settings, const std::string &label)
{
    std::string error;
    Opened opened;
    // The open may loop already: libarchive tries each filter and format on
    // the first bytes, and a filter's output may be another filter's input
    // over and over. A wait for input is no stall.
    signals::watch_progress(true, label);
    opened.reader = Reader::open(settings.archive, settings, error);
    if (!opened.reader) {
        signals::watch_progress(false);
        if (!signals::interrupted())
            say(label + ": " + error);
        return opened;
    }
    opened.first = opened.reader->next();
    signals::watch_progress(false);
    if (opened.first == Reader::Header::fatal) {
        if (!signals::interrupted())
            say(label + ": " + opened.reader->error());
        opened.reader.reset();
    }
    return opened;
}

// Every member read through with nothing written to disk: -t, and -x -O.
Status read_through(Opened &opened, const std::string &label, const Settings &settings,
                    Display &display)
{
    Extractor extractor(*opened.reader, label, nullptr, settings, display);
    display.start_screen();
    signals::watch_progress(true, label);
    extractor.run(opened.first);
    extractor.report_unmatched();
    return extractor.status();
}

} // namespace

Status extract_archive(const Settings &settings, Display &display)
{
    const std::string label = label_of(settings.archive, "(standard input)");
    Opened opened = open_archive(settings, label);
    if (!opened.reader)
        return Status::cannot_open;
    if (settings.to_stdout)
        return read_through(opened, label, settings, display);
    Places places(settings);
    // Without names every member goes to one directory: a wrong one is
    // said before anything starts.
    if (settings.operands.empty() && !places.enter(settings.directory))
        return Status::cannot_open;
    signals::EmergencyCleanup cleanup([&places] { places.remove_partial(); });
    Extractor extractor(*opened.reader, label, &places, settings, display);
    display.start_screen();
    signals::watch_progress(true, label);
    extractor.run(opened.first);
    Status status = worse(extractor.status(), places.close(label));
    extractor.report_unmatched();
    return worse(status, extractor.status());
}

Status test_archive(const Settings &settings, Display &display)
{
    const std::string label = label_of(settings.archive, "(standard input)");
    Opened opened = open_archive(settings, label);
    if (!opened.reader)
        return Status::cannot_open;
    return read_through(opened, label, settings, display);
}
