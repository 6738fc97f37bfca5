// Where the archive's bytes go: its target (a file put in place whole or
// not at all, a device, standard output), directly or through one of the
// compression layer's encoders.
#pragma once

#include "codecs/compress.h"
#include "core/handle.h"
#include "core/result.h"
#include "files/temporary.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

// The archive's file. A regular file (or none yet) is written through a
// temporary beside it and put in place at the end; anything else (a tape, a
// FIFO, /dev/null) directly, as is standard output ("-"). An earlier
// archive gets the new one copied into it, so that it keeps its inode;
// where its directory cannot be written, the temporary is made in $TMPDIR.
class ArchiveTarget
{
  public:
    ArchiveTarget() = default;
    ~ArchiveTarget();
    ArchiveTarget(const ArchiveTarget &) = delete;
    ArchiveTarget &operator=(const ArchiveTarget &) = delete;

    // Opens ARCHIVE. A failure is Status::cannot_open. Without
    // HOLD_EARLIER (descriptors are few) an earlier file is let go once it
    // is found writable, and opened again at the end.
    Result open(const std::string &archive, bool hold_earlier = true);
    int fd() const
    {
        return fd_.get();
    }
    // The archive is written through a temporary.
    bool regular() const
    {
        return regular_;
    }
    // The temporary's identity and the earlier file's, where there are
    // such: files the walk does not add.
    std::vector<struct stat> own_files() const;

    // WHY the archive could not be written, with where its temporary was
    // when that was not beside it.
    std::string write_failure(const std::string &why) const;
    // What became of the archive and of an earlier one, once not written.
    std::string not_written() const;

    // Puts the archive in place under its name. A new one first gets what a
    // new file would get; an earlier one gets the new one copied into it,
    // finished before a first signal ends qobtar (signals::Finishing).
    // On failure the temporary is still there: discard it.
    Result commit();
    // Removes the temporary: the earlier file stays as it was. Safe from
    // the watchdog's thread while the main thread is stuck. Once the copy
    // into the earlier archive has begun, the temporary is all there is of
    // either: it stays, and is named, with how far the copy came.
    void discard();

  private:
    Result settle();
    Result copy_into_earlier();
    // The failure of a copy into the earlier file, naming the temporary.
    Result kept(const std::string &what, int error);
    // What is left when the copy into the earlier file stops, under mutex_.
    std::string left_by_copy() const;

    Fd fd_;
    bool regular_ = false;
    bool existed_ = false;
    struct stat earlier_ {
    };
    Fd earlier_fd_; // the earlier archive, rewritten by commit
    bool reopen_earlier_ = false;
    std::filesystem::path final_;
    std::string elsewhere_; // the directory of a temporary not beside it
    Temporary temporary_;
    mutable std::mutex mutex_; // guards the five below against the watchdog
    bool only_copy_ = false;   // the earlier archive is being overwritten
    bool told_kept_ = false;
    bool stopped_ = false; // discarded before the copy began: it never does
    off_t copied_ = 0;     // of the new archive's size_, into the earlier
    off_t size_ = 0;
};

// The archive's bytes on their way to a descriptor, directly or through an
// encoder. Once abandoned, it takes everything and writes nothing, so
// libarchive cannot add the end-of-archive marker to a stream that did not
// end well. A write that fails is the archive's failure, not the member's
// whose bytes were on their way: it is kept here, for the archive's name.
class Output
{
  public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Opens A for writing through this output (and ENCODER, if any) to FD.
    int open(struct archive *a, int fd, std::unique_ptr<codecs::Encoder> encoder);
    // Closes A and ends the encoder's stream: why either failed, if one did.
    Result close(struct archive *a);
    void abandon();
    // A write failed: no more can be written.
    bool failed() const
    {
        return !failure_.empty();
    }
    // Why it failed, with the system's reason.
    const std::string &failure() const
    {
        return failure_;
    }

  private:
    static la_ssize_t write_callback(struct archive *a, void *self, const void *data, size_t size);
    void fail(struct archive *a);

    int fd_ = -1;
    std::unique_ptr<codecs::Encoder> encoder_;
    bool abandoned_ = false;
    std::string failure_;
};
