// Owners for libarchive's objects and for file descriptors: each is freed
// once, by whoever holds it last, on every path.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <unistd.h>

// Frees with FREE; which function that is follows from how the object was
// made, not from its C type (readers and writers are both `archive *`).
template <auto Free> struct HandleFree {
    template <typename T> void operator()(T *object) const
    {
        Free(object);
    }
};

template <typename T, auto Free> using Handle = std::unique_ptr<T, HandleFree<Free>>;

using ArchiveReader = Handle<struct archive, archive_read_free>;
using ArchiveWriter = Handle<struct archive, archive_write_free>;
using Entry = Handle<archive_entry, archive_entry_free>;
using LinkResolver = Handle<archive_entry_linkresolver, archive_entry_linkresolver_free>;

// A descriptor closed when it goes; the standard streams are never closed.
class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        reset();
    }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const
    {
        return fd_;
    }
    explicit operator bool() const
    {
        return fd_ >= 0;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ > STDERR_FILENO)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes it and says whether the close went well: for a file written
    // to, a late write error shows here. -1 with errno set, else 0.
    int close()
    {
        int fd = release();
        return fd > STDERR_FILENO ? ::close(fd) : 0;
    }

  private:
    int fd_ = -1;
};

// Writes all of DATA to FD, through interrupted and short writes. False
// with errno set when it cannot (EIO for a write that took nothing).
inline bool write_all(int fd, const void *data, size_t size)
{
    auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return false;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// The same at offset AT, through pwrite.
inline bool write_all_at(int fd, const void *data, size_t size, off_t at)
{
    auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t put = ::pwrite(fd, bytes, size, at);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return false;
        }
        bytes += put;
        at += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}
