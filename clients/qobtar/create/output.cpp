#include "create/output.h"

#include "core/errors.h"
#include "core/messages.h"
#include "core/signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// A symbolic link names the file to replace; a dangling one names the
// file to create.
fs::path resolve_links(const fs::path &start)
{
    fs::path path = start;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec)))
            break;
        fs::path target = fs::read_symlink(path, ec);
        if (ec)
            break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

} // namespace

ArchiveTarget::~ArchiveTarget()
{
    discard();
    std::lock_guard<std::mutex> lock(mutex_);
    if (only_copy_)
        temporary_.forget(); // the whole new archive, named to the user
}

Result ArchiveTarget::open(const std::string &archive, bool hold_earlier)
{
    if (archive == "-") {
        if (isatty(STDOUT_FILENO))
            return Result::failure("refusing to write an archive to a terminal",
                                   Status::cannot_open);
        fd_.reset(STDOUT_FILENO);
        return {};
    }
    fs::path path = resolve_links(archive);
    struct stat st;
    existed_ = stat(path.c_str(), &st) == 0;
    if (existed_ && !S_ISREG(st.st_mode)) {
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd_)
            return Result::failure(with_reason({}, errno), Status::cannot_open);
        return {};
    }
    if (existed_) {
        // The earlier file gets the new archive copied into it at the end:
        // opened now, so that it is the file that was checked, and only
        // where it could be written at all.
        earlier_fd_.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
        if (!earlier_fd_)
            return Result::failure(with_reason({}, errno), Status::cannot_open);
        if (!hold_earlier) {
            earlier_fd_.reset();
            reopen_earlier_ = true;
        }
    }
    earlier_ = st;
    final_ = path;
    const int flags = O_RDWR | O_CLOEXEC;
    fd_.reset(temporary_.create(path, flags, 0600));
    if (!fd_ && existed_) {
        // A file we may write in a directory we may not: the temporary
        // goes where temporaries go, since it is copied in anyway (and
        // never renamed).
        int beside_error = errno;
        const char *tmpdir = getenv("TMPDIR");
        fs::path elsewhere = fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / "archive";
        fd_.reset(temporary_.create(elsewhere, flags, 0600));
        if (!fd_)
            return Result::failure(
                with_reason("cannot create a temporary file beside it", beside_error) +
                    "; nor in " + elsewhere.parent_path().string(),
                Status::cannot_open);
        elsewhere_ = elsewhere.parent_path().string();
    }
    if (!fd_)
        return Result::failure(with_reason("cannot create a temporary file beside it", errno),
                               Status::cannot_open);
    regular_ = true;
    return {};
}

std::vector<struct stat> ArchiveTarget::own_files() const
{
    std::vector<struct stat> files;
    struct stat st;
    if (regular_ && fstat(fd_.get(), &st) == 0)
        files.push_back(st);
    if (regular_ && existed_)
        files.push_back(earlier_);
    return files;
}

std::string ArchiveTarget::write_failure(const std::string &why) const
{
    if (elsewhere_.empty())
        return why;
    return why + ", in $TMPDIR (" + elsewhere_ +
           "), where the new archive is made since its own directory cannot be written";
}

std::string ArchiveTarget::not_written() const
{
    return existed_ ? "not written; the earlier archive is unchanged" : "not written";
}

Result ArchiveTarget::settle()
{
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    if (fchmod(fd_.get(), mode) != 0)
        return Result::failure(with_reason("cannot set the permissions", errno));
    if (fd_.close() != 0)
        return Result::failure(with_reason("write error", errno));
    return {};
}

// The earlier archive becomes the new one in place, as tar rewrites it, so
// that it keeps its inode and with it every name, its owner, mode,
// extended attributes and ACL; but only once the new archive is whole.
// Room for it is reserved first where the file system can, so that a
// full disk shows while the earlier archive is still untouched. From the
// first byte copied the temporary is the only whole copy: a failure then
// keeps it, and says where it is. A first signal waits for the copy, since
// stopping it would leave neither archive under the name; a second, or a
// copy stuck, ends qobtar with the temporary kept and named (discard).
Result ArchiveTarget::copy_into_earlier()
{
    struct stat st;
    if (reopen_earlier_) {
        // Let go while the archive was made: only the same file is
        // written into.
        earlier_fd_.reset(
            ::open(final_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
        if (!earlier_fd_)
            return Result::failure(with_reason("cannot open the earlier file again", errno),
                                   Status::cannot_open);
        if (fstat(earlier_fd_.get(), &st) != 0 || st.st_dev != earlier_.st_dev ||
            st.st_ino != earlier_.st_ino)
            return Result::failure("another file has taken its name since qobtar began; "
                                   "not replaced",
                                   Status::cannot_open);
    }
    if (fstat(fd_.get(), &st) != 0)
        return Result::failure(with_reason("cannot read the temporary file back", errno));
    const off_t size = st.st_size;
    if (size > earlier_.st_size &&
        fallocate(earlier_fd_.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return Result::failure(with_reason("no room for the new archive", errno));
    signals::Finishing finishing;
    if (signals::interrupted())
        return Result::failure("interrupted; the earlier file is unchanged");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return Result::failure("interrupted; the earlier file is unchanged");
        only_copy_ = true;
        size_ = size;
    }
    off_t done = 0;
    bool plain = false; // copy_file_range cannot join these two files
    std::string buffer;
    while (done < size) {
        // Steps small enough that a copy going on shows to the watchdog.
        size_t chunk = static_cast<size_t>(std::min<off_t>(size - done, 1 << 20));
        ssize_t copied = -1;
        if (!plain) {
            off_t in = done, out = done;
            copied = copy_file_range(fd_.get(), &in, earlier_fd_.get(), &out, chunk, 0);
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                               errno == EOPNOTSUPP || errno == EBADF)) {
                plain = true;
                continue;
            }
        } else {
            buffer.resize(chunk);
            copied = pread(fd_.get(), buffer.data(), buffer.size(), done);
            if (copied > 0 &&
                !write_all_at(earlier_fd_.get(), buffer.data(), static_cast<size_t>(copied), done))
                copied = -1;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            return kept("write error", copied == 0 ? EIO : errno);
        done += copied;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            copied_ = done;
        }
        signals::note_progress();
    }
    if (ftruncate(earlier_fd_.get(), size) != 0)
        return kept("write error", errno);
    if (earlier_fd_.close() != 0)
        return kept("write error", errno);
    fd_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    only_copy_ = false;
    temporary_.discard();
    return {};
}

Result ArchiveTarget::kept(const std::string &what, int error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        told_kept_ = true;
    }
    std::string text = with_reason(what + " while the new archive was copied into it", error);
    return Result::failure(text + "; it is no longer whole, and the whole new archive is " +
                               temporary_.name(),
                           Status::cannot_open);
}

std::string ArchiveTarget::left_by_copy() const
{
    std::string whole = "; the whole new archive is " + temporary_.name();
    if (copied_ == 0)
        return "stopped as the new archive began to be copied into it, before any of it was "
               "known to be written: it may no longer be whole" +
               whole;
    if (copied_ >= size_)
        return "stopped with the whole new archive copied into it, but its length not yet "
               "set to the new archive's " +
               std::to_string(size_) + " bytes" + whole;
    return "stopped after " + std::to_string(copied_) + " of the new archive's " +
           std::to_string(size_) + " bytes were copied into it: it is no longer whole" + whole;
}

Result ArchiveTarget::commit()
{
    if (regular_ && fd_) {
        if (existed_)
            return copy_into_earlier();
        if (Result r = settle(); !r)
            return r;
    }
    return temporary_.place(false);
}

void ArchiveTarget::discard()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (only_copy_) {
        // The earlier file may be half overwritten: the temporary is all
        // there is of either archive.
        if (!told_kept_)
            say(final_.string() + ": " + left_by_copy());
        told_kept_ = true;
        return;
    }
    stopped_ = true;
    temporary_.discard();
}

int Output::open(struct archive *a, int fd, std::unique_ptr<codecs::Encoder> encoder)
{
    fd_ = fd;
    encoder_ = std::move(encoder);
    return archive_write_open(a, this, nullptr, write_callback, nullptr);
}

// The encoder's stream ends after libarchive's last block, here rather than
// in a close callback, whose failure libarchive does not pass on: one
// route for either failure.
Result Output::close(struct archive *a)
{
    if (archive_write_close(a) != ARCHIVE_OK)
        return Result::failure(library_error(a));
    if (abandoned_ || !encoder_ || encoder_->finish())
        return {};
    return Result::failure(with_reason(encoder_->error_text(), encoder_->error_number()));
}

void Output::abandon()
{
    abandoned_ = true;
    if (encoder_)
        encoder_->abandon();
}

la_ssize_t Output::write_callback(struct archive *a, void *self, const void *data, size_t size)
{
    Output &out = *static_cast<Output *>(self);
    if (out.abandoned_)
        return static_cast<la_ssize_t>(size);
    if (out.failed()) {
        archive_set_error(a, EIO, "%s", out.failure_.c_str());
        return -1;
    }
    bool ok = out.encoder_ ? out.encoder_->write(data, size) : write_all(out.fd_, data, size);
    if (!ok) {
        out.fail(a);
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

void Output::fail(struct archive *a)
{
    int reason = errno;
    if (encoder_) {
        if (encoder_->error_number())
            reason = encoder_->error_number();
        archive_set_error(a, reason, "%s", encoder_->error_text().c_str());
        failure_ = with_reason(encoder_->error_text(), reason);
    } else {
        archive_set_error(a, reason, "Write error");
        failure_ = with_reason("Write error", reason);
    }
}
