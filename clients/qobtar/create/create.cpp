#include "create/create.h"

#include "codecs/compress.h"
#include "core/errors.h"
#include "core/handle.h"
#include "core/messages.h"
#include "core/names.h"
#include "core/signals.h"
#include "create/creator.h"
#include "create/output.h"
#include "formats/formats.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// ARCHIVE as its target opens it: absolute when -C may change the directory
// while it is open.
std::string target_path(const Settings &settings)
{
    for (const Operand &path : settings.operands)
        if (!path.directory.empty() && settings.archive != "-")
            return std::filesystem::absolute(settings.archive).string();
    return settings.archive;
}

} // namespace

Status create_archive(const Settings &settings, Display &display)
{
    const std::string &archive = settings.archive;
    const std::string label = label_of(archive, "(standard output)");
    WriteFormat format;
    if (Result r = choose_format(archive, settings.compression, format); !r) {
        say(label + ": " + r.text());
        return r.status();
    }
    // Declared in the order they are needed, so freed in the reverse: the
    // writer may still write through the output to the target's file.
    ArchiveTarget target;
    Output output;
    ArchiveWriter writer(archive_write_new());
    // The compressor is the compression layer's to choose (codecs::attach).
    if (Result r = configure_writer(writer.get(), format, true); !r) {
        say(label + ": " + r.text());
        return r.status();
    }
    if (Result r = target.open(target_path(settings), settings.descriptors.hold_earlier); !r) {
        say(label + ": " + r.text());
        return r.status();
    }
    signals::EmergencyCleanup cleanup([&target] { target.discard(); });
    // A FIFO or a device: its reader gone ends the job as standard output's.
    signals::ArchiveOutput watched(target.regular() ? -1 : target.fd());
    std::string error;
    std::unique_ptr<codecs::Encoder> encoder = codecs::attach(
        writer.get(),
        {format.filter, target.fd(), target.regular(), settings.threads, settings.memory_limit},
        error);
    if (!error.empty()) {
        say(label + ": " + error);
        return Status::cannot_open;
    }
    if (output.open(writer.get(), target.fd(), std::move(encoder)) != ARCHIVE_OK) {
        say(label + ": " + library_error(writer.get()));
        return Status::cannot_open;
    }

    bool broken = false;
    Status status =
        add_paths(writer.get(), settings, label, target.own_files(), display, broken, &output);
    bool whole = !signals::interrupted() && !broken;
    // The archive's own failure, said against its name.
    std::string failure = output.failure();
    if (whole) {
        if (Result closed = output.close(writer.get()); !closed) {
            failure = closed.text();
            whole = false;
        }
    }
    // An interrupt while the close compressed the rest: the archive may be
    // cut short, and is not put in place.
    whole = whole && !signals::interrupted();
    if (!whole) {
        // Nothing more reaches the output, not even the end-of-archive
        // marker, and the earlier file stays as it was.
        // No closing either (7z would compress everything at close).
        archive_write_fail(writer.get());
        output.abandon();
        target.discard();
        if (!signals::interrupted()) {
            if (!failure.empty())
                say(label + ": " + target.write_failure(failure));
            if (target.regular())
                say(label + ": " + target.not_written());
        }
        // No archive: as tar, that is 2 whatever the members were.
        return Status::cannot_open;
    }
    if (Result r = target.commit(); !r) {
        say(label + ": " + r.text());
        target.discard();
        return Status::cannot_open;
    }
    return status;
}

Status append_archive(const Settings &settings, Display &display)
{
    const std::string &archive = settings.archive;
    if (archive == "-") {
        say("Cannot append to standard output: -r needs an archive file (-f)");
        return Status::cannot_open;
    }
    Fd fd(::open(archive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
        say(with_reason(archive + ": Cannot open", errno));
        return Status::cannot_open;
    }
    // Where the members end: the end-of-archive marker, overwritten by the
    // new members and written again after them.
    int64_t end = 0;
    int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        ArchiveReader reader(archive_read_new());
        archive_read_support_filter_all(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
        if (archive_read_open_fd(reader.get(), fd.get(), 10240) != ARCHIVE_OK) {
            say(archive + ": " + library_error(reader.get()));
            return Status::cannot_open;
        }
        archive_entry *entry;
        int r;
        while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK ||
               r == ARCHIVE_WARN) {
            if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
                r = ARCHIVE_FATAL;
                break;
            }
        }
        if (r != ARCHIVE_EOF) {
            say(archive + ": " + library_error(reader.get()) + "; nothing appended");
            return Status::cannot_open;
        }
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_NONE) {
            say(archive + ": Cannot update compressed archives");
            return Status::cannot_open;
        }
        end = archive_read_header_position(reader.get());
        // The new members in the format of the old ones, where libarchive
        // writes it; pax otherwise.
        int old = archive_format(reader.get());
        if (old == ARCHIVE_FORMAT_TAR_USTAR || old == ARCHIVE_FORMAT_TAR_GNUTAR)
            format = old;
    }
    if (lseek(fd.get(), end, SEEK_SET) != end) {
        say(with_reason(archive + ": Cannot seek", errno));
        return Status::cannot_open;
    }
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format(writer.get(), format);
    archive_write_add_filter_none(writer.get());
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open_fd(writer.get(), fd.get()) != ARCHIVE_OK) {
        say(archive + ": " + library_error(writer.get()));
        return Status::cannot_open;
    }
    bool broken = false;
    Status status = add_paths(writer.get(), settings, archive, {}, display, broken);
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        say(archive + ": " + library_error(writer.get()));
        status = worse(status, Status::member_failed);
    }
    return status;
}
