// An archive opened for reading: every format and filter libarchive knows,
// recognised by content, from a file or standard input.
//
// The input is read here, not by libarchive, for three reasons: a read
// waits in poll() so an interrupt is seen within a tenth of a second even
// on a pipe that never delivers; the watchdog learns when input is taken;
// and a compressed input is decoded by qobtar's own layer (codecs/stream.h),
// in a thread of its own, which checks what each compressor carries and
// reads the stream to its very end. This is the one place that tells the
// watchdog input is awaited or taken. libarchive sees the plain stream.
// Tar is read as tar: the archive ends at its end-of-archive marker
// unless the caller asks to read on past it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "codecs/stream.h"
#include "core/settings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Reader
{
  public:
    enum class Header {
        member,  // the entry is there
        warning, // the entry is there, and something about it is wrong
        skipped, // a header that could not be read was passed over
        end,     // the archive ended as it should
        fatal,   // the archive cannot be read on
    };
    enum class Data { block, end, failed, fatal };

    // Opens ARCHIVE ("-": standard input) for a job with SETTINGS (its
    // threads, memory limit and --ignore-zeros). Empty with ERROR set when
    // it cannot be opened.
    static std::unique_ptr<Reader> open(const std::string &archive, const Settings &settings,
                                        std::string &error);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The next header; entry() holds it for member and warning, error()
    // says what went wrong for the others.
    Header next();
    archive_entry *entry() const
    {
        return entry_;
    }
    // The current member's next block of data.
    Data data(const void *&block, size_t &size, int64_t &offset);
    // Reads what is left of a compressed input after the archive's end,
    // discarding it, so that the checks at the end of the stream are made.
    // The error, if any.
    std::optional<std::string> finish();

    // libarchive's message for the last failure, with the system's reason.
    const std::string &error() const
    {
        return error_;
    }
    // Whether the last failure was the compressed stream's own (a check
    // that failed, a stream cut short): it concerns the whole archive, not
    // the member being read when it showed.
    bool stream_failed() const
    {
        return stream_failed_;
    }
    // Whether the last failure was the program's that libarchive runs to
    // decode the input (lrzip, grzip): it could not be run, or it failed.
    bool program_failed() const
    {
        return program_failed_;
    }
    // Where the input is (in the plain stream where it is compressed):
    // whether a failing call moved on.
    int64_t position() const
    {
        return stream_ ? stream_->position() : offset_;
    }

    // Where the input itself is, compressed or not (read on the decoding
    // thread, a little ahead of the parser); from any thread.
    int64_t input_position() const
    {
        return input_at_.load(std::memory_order_relaxed);
    }
    // The input's size: a regular file's, else -1.
    int64_t input_size() const
    {
        return input_size_;
    }

  private:
    Reader() = default;
    static la_ssize_t read_callback(struct archive *, void *self, const void **buffer);
    static la_int64_t skip_callback(struct archive *, void *self, la_int64_t request);
    static la_int64_t seek_callback(struct archive *, void *self, la_int64_t offset, int whence);
    // Raw input into BUFFER; 0 at the end, -1 with errno set (EINTR once
    // interrupted or cancelled). Called by one thread at a time: the
    // decoding thread where the input is compressed, with its CONTROL.
    ssize_t read_input(unsigned char *buffer, size_t size, decompress::Control *control);
    // The input's position is now OFFSET.
    void moved_to(int64_t offset);
    // The parser waits for input (PARSER), or the read for the input
    // itself: the watchdog counts no stall while both do. (With a decoding
    // thread, a parser that loops on what it has is still a stall.)
    void waiting(bool parser, bool on);
    class ParserWaits;
    // libarchive's message for the failure on A, naming the program that
    // failed where that was the reason.
    std::string failure(struct archive *a);
    // The message for a fatal failure: the program's end as well, where one
    // runs.
    std::string fatal_failure();

    struct archive *archive_ = nullptr;
    archive_entry *entry_ = nullptr;
    int fd_ = -1;
    bool own_fd_ = false;
    bool seekable_ = false; // a regular file: skips and seeks are lseek
    std::unique_ptr<unsigned char[]> input_;
    size_t pending_ = 0;               // bytes read ahead at open, not yet handed on
    int64_t offset_ = 0;               // where the input is
    int64_t furthest_ = 0;             // the furthest it has been
    std::atomic<int64_t> input_at_{0}; // offset_, for other threads
    int64_t input_size_ = -1;
    std::string error_;
    // The decoded stream of a compressed input; its thread reads the
    // input, so it goes first when the reader does.
    std::unique_ptr<decompress::Stream> stream_;
    bool stream_failed_ = false;
    // The command libarchive runs to decode the input, if it runs one.
    std::string program_;
    bool program_failed_ = false;
    std::mutex waits_mutex_;     // orders what the watchdog is told
    bool parser_waits_ = false;  // under waits_mutex_
    bool input_awaited_ = false; // under waits_mutex_
};
