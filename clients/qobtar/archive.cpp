/*
 * Creates, extracts and tests archives through libarchive, telling the display of each member and
 * its progress. Creating pairs a disk reader with an archive writer: Creator walks each path and
 * passes entries and data blocks from one to the other. Extracting and testing share open_reader,
 * next_member and read_member_data; the test gives no disk writer, so the data is read and
 * dropped. The archive is opened before the start screen, so a failure to open it returns
 * status_cannot_open with no screen shown. A failed member sets a flag and the work goes on, while
 * a fatal error in the archive ends it; the loops also poll interrupted between members and data
 * blocks.
 */
#include "archive.h"

#include "messages.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// volatile sig_atomic_t is what the language lets a signal handler write while the main flow reads
// it; each loop check fetches it anew.
volatile sig_atomic_t interrupted = 0;

namespace
{

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive *)>;

// A deleter type, so EntryPtr carries no function pointer. ArchivePtr does carry one, because
// readers and writers are freed by different functions.
struct EntryFree {
    void operator()(archive_entry *entry) const
    {
        archive_entry_free(entry);
    }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

struct ResolverFree {
    void operator()(archive_entry_linkresolver *resolver) const
    {
        archive_entry_linkresolver_free(resolver);
    }
};
using ResolverPtr = std::unique_ptr<archive_entry_linkresolver, ResolverFree>;

// Large reads: fewer system calls, and a big member still gets several
// display updates a second.
constexpr size_t read_block_size = 128 * 1024;

std::string error_of(struct archive *a)
{
    // Null when the handle has no message set; building a std::string from null would be
    // undefined.
    const char *text = archive_error_string(a);
    return text ? text : "unknown error";
}

// "MEMBER: ERROR", where libarchive's message may already name the member.
void say_failure(const std::string &member, const std::string &error)
{
    // For member "a/b" the first four characters are compared with "a/b:", so "a/b: Permission
    // denied" is said as it is and the name does not appear twice.
    if (error.compare(0, member.size() + 1, member + ":") == 0)
        say(error);
    else
        say_member(member, error);
}

std::string name_of(archive_entry *entry)
{
    // Null also when the stored name cannot be converted to the current locale, hence the second
    // try as UTF-8 and then a fixed text.
    const char *name = archive_entry_pathname(entry);
    if (!name)
        name = archive_entry_pathname_utf8(entry);
    return name ? name : "(member without a name)";
}

// How messages name the archive.
std::string label_of(const std::string &archive, const char *standard_stream)
{
    return archive == "-" ? standard_stream : archive;
}

// --- Creating ------------------------------------------------------------------

struct WriteFormat {
    const char *suffix;
    int (*set_format)(struct archive *);
    // Wraps the whole output of the format. Zip and 7z compress inside the format itself, so they
    // take none.
    int filter;
};

// Tried in order; the first suffix that ends the archive's name wins.
const WriteFormat write_formats[] = {
    {".tar", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE},
    {".tar.gz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_GZIP},
    {".tgz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_GZIP},
    {".tar.bz2", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_BZIP2},
    {".tbz2", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_BZIP2},
    {".tar.xz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_XZ},
    {".txz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_XZ},
    {".tar.zst", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_ZSTD},
    {".tzst", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_ZSTD},
    {".tar.lzma", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZMA},
    {".tar.lz", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZIP},
    {".tar.lz4", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_LZ4},
    {".tar.Z", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_COMPRESS},
    {".zip", archive_write_set_format_zip, ARCHIVE_FILTER_NONE},
    {".7z", archive_write_set_format_7zip, ARCHIVE_FILTER_NONE},
    {".cpio", archive_write_set_format_cpio, ARCHIVE_FILTER_NONE},
};

// Plain pax-restricted tar for standard output and for a suffix not tabled.
const WriteFormat plain_tar = {"", archive_write_set_format_pax_restricted, ARCHIVE_FILTER_NONE};

bool ends_with(const std::string &name, const char *suffix)
{
    size_t length = strlen(suffix);
    // A name that is nothing but the suffix, such as ".tar", does not count as ending in it.
    if (name.size() <= length)
        return false;
    // ".Z" is the one suffix whose case means something.
    bool exact_case = strcmp(suffix, ".tar.Z") == 0;
    // Compares the tails: for "a.TGZ" and ".tgz", size 5 less length 4 starts at index 1, and each
    // pair matches once lowered. "a.tar.z" does not match ".tar.Z" and so falls to plain tar.
    for (size_t i = 0; i < length; ++i) {
        char have = name[name.size() - length + i];
        char want = suffix[i];
        if (exact_case ? have != want : tolower(static_cast<unsigned char>(have)) != tolower(want))
            return false;
    }
    return true;
}

const WriteFormat &format_for(const std::string &archive)
{
    if (archive == "-")
        return plain_tar;
    for (const WriteFormat &format : write_formats)
        if (ends_with(archive, format.suffix))
            return format;
    return plain_tar;
}

// The member's name without leading "/" and "../", as tar stores it: the
// archive unpacks wherever it is extracted. Sets STRIPPED when it changed.
std::string relative_name(const std::string &name, bool &stripped)
{
    // Index of the first character kept. Each branch steps over characters it has just matched, so
    // it cannot pass the end of the name, where compare would throw.
    size_t start = 0;
    for (;;) {
        if (name.compare(start, 1, "/") == 0) {
            start += 1;
        } else if (name.compare(start, 3, "../") == 0) {
            // Prefixes may be mixed: "/../a" moves start to 1, then to 4, and leaves "a". A "../"
            // further in, as in "a/../b", is kept.
            start += 3;
        } else if (name.size() - start == 2 && name.compare(start, 2, "..") == 0) {
            // A bare ".." at the end has no slash to match above; "/.." is used up whole here.
            start += 2;
        } else {
            break;
        }
    }
    if (start == 0)
        return name;
    // Set but not cleared, so the caller must start it at false.
    stripped = true;
    // Nothing is left of "/" or "..", and a member needs a name, so it becomes ".".
    return start == name.size() ? "." : name.substr(start);
}

// Moves file trees from the disk reader to the archive writer. It owns none of the handles it is
// given; create_archive keeps them alive while it works. failed collects losses that let the job
// go on, and fatal stops both the walk and the caller's loop over the paths.
class Creator
{
  public:
    Creator(struct archive *writer, struct archive *disk, Display &display)
        : writer_(writer), disk_(disk), display_(display), zeros_(64 * 1024, '\0')
    {
    }

    // Writes PATH and everything below it.
    void add_tree(const std::string &path);
    void set_self(const struct stat &st)
    {
        // Device and inode are what add_member compares, so the archive is recognised under
        // whatever path the walk reaches it.
        self_ = st;
        have_self_ = true;
    }
    void set_resolver(archive_entry_linkresolver *resolver)
    {
        // Left null for formats other than tar and cpio; add_member then stores every name of a
        // file as a file of its own.
        resolver_ = resolver;
    }
    bool failed = false;
    bool fatal = false; // the archive can take no more

  private:
    void add_member(archive_entry *entry);
    bool copy_data(const std::string &name);

    struct archive *writer_;
    struct archive *disk_;
    Display &display_;
    std::string zeros_; // what a hole in a sparse file reads as
    archive_entry_linkresolver *resolver_ = nullptr;
    // Holds a real file's data only while have_self_ is true.
    struct stat self_ {
    };
    bool have_self_ = false;
    // Keeps the notice about stripped names to one for the whole job, not one per member.
    bool told_stripped_ = false;
};

void Creator::add_tree(const std::string &path)
{
    // The one disk reader serves every path in turn, so each walk opens it here and closes it at
    // the end.
    if (archive_read_disk_open(disk_, path.c_str()) != ARCHIVE_OK) {
        say_failure(path, error_of(disk_));
        failed = true;
        return;
    }
    EntryPtr entry(archive_entry_new());
    while (!interrupted && !fatal) {
        // One entry is reused for the whole walk; without clearing, fields of the previous file
        // could stay in it.
        archive_entry_clear(entry.get());
        int r = archive_read_next_header2(disk_, entry.get());
        if (r == ARCHIVE_EOF)
            break;
        // libarchive's codes fall with severity: warn is -20, failed -25, fatal -30. A warning is
        // said and the entry still added; the two below it are handled here.
        if (r != ARCHIVE_OK) {
            // The disk reader's messages name the file.
            say(error_of(disk_));
            if (r == ARCHIVE_FATAL) {
                // The walk cannot go on below this path.
                failed = true;
                break;
            }
            if (r < ARCHIVE_WARN) {
                // This entry is lost; the walk goes on with the next.
                failed = true;
                continue;
            }
        }
        // The walk enters a directory only when asked while that directory is the current entry;
        // without this call, nothing below the path would be added.
        archive_read_disk_descend(disk_);
        add_member(entry.get());
    }
    archive_read_close(disk_);
}

void Creator::add_member(archive_entry *entry)
{
    bool stripped = false;
    // Done before the self check and the header, so messages, display and archive all use the
    // stripped name.
    std::string name = relative_name(name_of(entry), stripped);
    if (stripped) {
        archive_entry_copy_pathname(entry, name.c_str());
        if (!told_stripped_)
            say("removing leading '/' and '../' from member names");
        told_stripped_ = true;
    }
    // Adding the archive to itself would read a file that grows as it is written.
    if (have_self_ && archive_entry_dev(entry) == self_.st_dev &&
        archive_entry_ino64(entry) == static_cast<la_int64_t>(self_.st_ino)) {
        say_member(name, "is the archive itself; not added");
        return;
    }
    if (resolver_) {
        // Tar and cpio: a second name of a file becomes a hard link. These
        // strategies never hold an entry back.
        archive_entry *spare = nullptr;
        archive_entry_linkify(resolver_, &entry, &spare);
        if (!entry)
            return;
    }

    // Worked out after the linking step: for tar that step unsets the size of a repeated name,
    // which then goes in as a link without data.
    bool has_data = archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0;
    // From here on there is no early return, so each begin_member gets its end_member.
    display_.begin_member(name, has_data ? archive_entry_size(entry) : 0);
    bool ok = true;
    int r = archive_write_header(writer_, entry);
    // A warning is said but the member's data still follows; anything worse leaves the data out
    // and fails the member.
    if (r != ARCHIVE_OK) {
        say_member(name, error_of(writer_));
        if (r == ARCHIVE_FATAL)
            fatal = true;
        if (r < ARCHIVE_WARN)
            ok = false;
    }
    if (ok && has_data)
        ok = copy_data(name);
    display_.end_member(ok);
    if (!ok)
        failed = true;
}

// Copies the data of the disk reader's current entry, whose header must already be written. A
// write error sets fatal, while a read error fails this member alone.
bool Creator::copy_data(const std::string &name)
{
    const void *block;
    size_t size;
    la_int64_t offset;
    // Bytes of the member written so far, holes included; a block whose offset lies beyond it
    // shows a hole.
    int64_t progress = 0;
    int r;
    while ((r = archive_read_data_block(disk_, &block, &size, &offset)) == ARCHIVE_OK) {
        if (interrupted)
            return false;
        // A hole: zeros, which a sparse-aware format leaves out again.
        while (offset > progress) {
            // At most one buffer of zeros a turn: a hole of 200000 bytes goes out as three pieces
            // of 65536 and one of 3392.
            size_t gap = static_cast<size_t>(std::min<int64_t>(offset - progress, zeros_.size()));
            if (archive_write_data(writer_, zeros_.data(), gap) < 0) {
                say_member(name, error_of(writer_));
                fatal = true;
                return false;
            }
            progress += gap;
        }
        if (archive_write_data(writer_, block, size) < 0) {
            say_member(name, error_of(writer_));
            fatal = true;
            return false;
        }
        progress += size;
        display_.progress(progress);
    }
    if (r != ARCHIVE_EOF) {
        // What was not read is padded with zeros in the archive.
        say_failure(name, error_of(disk_));
        return false;
    }
    return true;
}

// --- Reading ---------------------------------------------------------------------

// The next member's header. Returns false at the end or when the archive
// cannot be read on; FAILED then tells which.
bool next_member(struct archive *reader, archive_entry *&entry, const std::string &label,
                 bool &failed)
{
    // Goes round again after a retry, and after a header that failed without being fatal, so one
    // bad header costs that member and not the rest. ENTRY belongs to the reader and holds until
    // the next header is read.
    for (;;) {
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF)
            return false;
        if (r == ARCHIVE_OK)
            return true;
        if (r == ARCHIVE_RETRY)
            continue;
        if (r == ARCHIVE_WARN) {
            say_member(name_of(entry), error_of(reader));
            return true;
        }
        say(label + ": " + error_of(reader));
        // Stays set when a later header reads well, so the job's status still reports the loss.
        failed = true;
        if (r == ARCHIVE_FATAL)
            return false;
    }
}

// Whether a member's data is worth reading: a known size of 0 has none.
bool may_have_data(archive_entry *entry)
{
    return !archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0;
}

int64_t size_of(archive_entry *entry)
{
    // -1 marks an unknown size, which archive_entry_size alone would give as 0, the same as an
    // empty member.
    return archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
}

// Opens ARCHIVE for reading, every format and filter, recognised by
// content, and reads the first member's header into ENTRY (MORE: there is
// one; FAILED: a header could not be read). False when the archive cannot
// be opened, which includes a first header that cannot be read.
bool open_reader(struct archive *reader, const std::string &archive, const std::string &label,
                 archive_entry *&entry, bool &more, bool &failed)
{
    // Filters and formats must be registered before the open, since recognition tries just those
    // that are registered.
    archive_read_support_filter_all(reader);
    archive_read_support_format_all(reader);
    // libarchive takes a null file name as standard input.
    const char *path = archive == "-" ? nullptr : archive.c_str();
    if (archive_read_open_filename(reader, path, read_block_size) != ARCHIVE_OK) {
        say(label + ": " + error_of(reader));
        return false;
    }
    // The format is recognised while the first header is read, so a file that is no archive fails
    // here and not at the open.
    more = next_member(reader, entry, label, failed);
    // An empty archive passes, with MORE false and FAILED false. So does one whose first header
    // was bad but a later one good; FAILED then stays true for the final status.
    return more || !failed;
}

// Reads the current member's data through, to DISK when there is one.
// False when the member failed; BROKEN then tells whether the archive
// cannot be read on.
bool read_member_data(struct archive *reader, struct archive *disk, const std::string &name,
                      Display &display, bool &broken)
{
    const void *block;
    size_t size;
    la_int64_t offset;
    // An interruption leaves the loop and returns true, so the callers test interrupted again
    // before they report the member as good.
    while (!interrupted) {
        int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            say_member(name, error_of(reader));
            // Set for read errors alone. After a failed write to disk the reader is still usable,
            // and the next header call skips the rest of this member.
            broken = r == ARCHIVE_FATAL;
            return false;
        }
        if (disk && archive_write_data_block(disk, block, size, offset) != ARCHIVE_OK) {
            say_member(name, error_of(disk));
            return false;
        }
        // The position in the member, not a count of bytes read, so holes count too: a block of
        // 65536 at offset 1048576 reports 1114112.
        display.progress(offset + size);
    }
    return true;
}

} // namespace

Status create_archive(const std::string &archive, const std::vector<std::string> &paths,
                      Display &display)
{
    const std::string label = label_of(archive, "(standard output)");
    ArchivePtr writer(archive_write_new(), archive_write_free);
    const WriteFormat &format = format_for(archive);
    // A warning from the filter is accepted: libarchive gives it when an outside program will do
    // the compression.
    if (format.set_format(writer.get()) != ARCHIVE_OK ||
        archive_write_add_filter(writer.get(), format.filter) < ARCHIVE_WARN) {
        say(label + ": " + error_of(writer.get()));
        return status_cannot_open;
    }
    struct stat before;
    // Must come before the open, which creates the file. lstat makes a dangling symbolic link
    // count as existing too.
    bool existed = archive != "-" && lstat(archive.c_str(), &before) == 0;
    if (archive == "-" && isatty(STDOUT_FILENO)) {
        say("refusing to write an archive to a terminal");
        return status_cannot_open;
    }
    if (archive_write_open_filename(writer.get(), archive == "-" ? nullptr : archive.c_str()) !=
        ARCHIVE_OK) {
        say(label + ": " + error_of(writer.get()));
        return status_cannot_open;
    }

    ArchivePtr disk(archive_read_disk_new(), archive_read_free);
    archive_read_disk_set_standard_lookup(disk.get());
    // Symbolic links are stored as links and not followed.
    archive_read_disk_set_symlink_physical(disk.get());
    Creator creator(writer.get(), disk.get(), display);
    struct stat self;
    // Asked after the open, when the file is sure to exist, and with stat, so a link leads to the
    // file really written. Devices and pipes are not marked as the archive.
    if (archive != "-" && stat(archive.c_str(), &self) == 0 && S_ISREG(self.st_mode))
        creator.set_self(self);
    ResolverPtr resolver;
    // The mask drops the variant: pax-restricted tar is 0x30003 and its family 0x30000.
    int family = archive_format(writer.get()) & ARCHIVE_FORMAT_BASE_MASK;
    if (family == ARCHIVE_FORMAT_TAR || family == ARCHIVE_FORMAT_CPIO) {
        resolver.reset(archive_entry_linkresolver_new());
        archive_entry_linkresolver_set_strategy(resolver.get(), archive_format(writer.get()));
        creator.set_resolver(resolver.get());
    }

    display.start_screen();
    if (interrupted) {
        // Nothing written yet: leave no empty archive behind.
        if (archive != "-" && !existed)
            unlink(archive.c_str());
        return status_member_failed;
    }
    for (const std::string &path : paths) {
        if (interrupted || creator.fatal)
            break;
        creator.add_tree(path);
    }
    // Writes what is still buffered and the archive's end, so an error such as a full disk may
    // first show here. Freeing the writer alone would lose it.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        say(label + ": " + error_of(writer.get()));
        creator.failed = true;
    }
    return creator.failed || interrupted ? status_member_failed : status_ok;
}

Status extract_archive(const std::string &archive, const std::string &directory, Display &display)
{
    const std::string label = label_of(archive, "(standard input)");
    ArchivePtr reader(archive_read_new(), archive_read_free);
    archive_entry *entry = nullptr;
    bool more = false, failed = false;
    if (!open_reader(reader.get(), archive, label, entry, more, failed))
        return status_cannot_open;
    // Comes after the open, so a relative archive name is resolved from the starting directory and
    // not from DIRECTORY.
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
        say(directory + ": " + strerror(errno));
        return status_cannot_open;
    }

    ArchivePtr disk(archive_write_disk_new(), archive_write_free);
    // The first three make libarchive refuse member names with "..", paths through symbolic links
    // and absolute names; the others restore attributes.
    int options = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                  ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME |
                  ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS |
                  ARCHIVE_EXTRACT_XATTR;
    // Giving files to other owners takes root's rights; for other users the files stay their own.
    if (geteuid() == 0)
        options |= ARCHIVE_EXTRACT_OWNER;
    archive_write_disk_set_options(disk.get(), options);
    archive_write_disk_set_standard_lookup(disk.get());

    display.start_screen();
    bool reader_broken = false;
    // open_reader has already read the first header, so the step to the next one comes after the
    // body.
    for (; more && !interrupted; more = next_member(reader.get(), entry, label, failed)) {
        std::string name = name_of(entry);
        display.begin_member(name, size_of(entry));
        bool ok = true;
        int r = archive_write_header(disk.get(), entry);
        // Even a warning fails the member, but its data is still written below. After a worse
        // result the data is passed over when the next header is read.
        if (r != ARCHIVE_OK) {
            say_member(name, error_of(disk.get()));
            ok = false;
        }
        if (r >= ARCHIVE_WARN && may_have_data(entry) &&
            !read_member_data(reader.get(), disk.get(), name, display, reader_broken))
            ok = false;
        // Times and permissions, set once the data is in place.
        if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK && ok) {
            // Said only when nothing failed before, so that one fault does not bring a second
            // message for the same member.
            say_member(name, error_of(disk.get()));
            ok = false;
        }
        display.end_member(ok && !interrupted);
        if (!ok)
            failed = true;
        // Leaves without asking for another header, which a broken reader could not give.
        if (reader_broken)
            break;
    }
    // Directories get their times and permissions last, once nothing more
    // is written into them.
    if (archive_write_close(disk.get()) != ARCHIVE_OK) {
        say(error_of(disk.get()));
        failed = true;
    }
    return failed || interrupted ? status_member_failed : status_ok;
}

Status test_archive(const std::string &archive, Display &display)
{
    const std::string label = label_of(archive, "(standard input)");
    ArchivePtr reader(archive_read_new(), archive_read_free);
    archive_entry *entry = nullptr;
    bool more = false, failed = false;
    if (!open_reader(reader.get(), archive, label, entry, more, failed))
        return status_cannot_open;

    display.start_screen();
    bool reader_broken = false;
    // The same walk as in extracting, with nothing written: reading the data through is the test,
    // as it makes libarchive decompress it and run the checks the format has.
    for (; more && !interrupted; more = next_member(reader.get(), entry, label, failed)) {
        std::string name = name_of(entry);
        list_name(name);
        display.begin_member(name, size_of(entry));
        bool ok = true;
        if (may_have_data(entry) &&
            !read_member_data(reader.get(), nullptr, name, display, reader_broken))
            ok = false;
        display.end_member(ok && !interrupted);
        if (!ok)
            failed = true;
        if (reader_broken)
            break;
    }
    // An interrupted test counts as failed, since the remaining members were not read.
    return failed || interrupted ? status_member_failed : status_ok;
}
