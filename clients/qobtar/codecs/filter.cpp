// libarchive's own filter on a thread of its own, for the compressors that
// have no encoder of the layer's: bzip2, lz4, lzip, lzma, compress.
#include "codecs/libraries.h"

#include "core/errors.h"
#include "core/handle.h"

#include <algorithm>
#include <archive_entry.h>

namespace codecs
{

namespace
{

struct WriterFree {
    void operator()(struct archive *a) const
    {
        archive_write_free(a);
    }
};

// libarchive's filter, unchanged, run by a second writer (raw format, one
// member) on a thread of the crew's; the tar stream reaches it through a
// bounded queue of blocks that go back to a pool. The output is what the
// filter makes on the calling thread.
class FilterThread final : public Encoder
{
  public:
    static constexpr size_t blocks = 8;

    explicit FilterThread(int fd) : fd_(fd) {}
    ~FilterThread() override
    {
        abandon(); // its thread uses what follows
    }

    // Sets up the filter for SETUP and starts the thread; false when it
    // could not.
    bool start(const EncoderSetup &setup)
    {
        raw_.reset(archive_write_new());
        struct archive *a = raw_.get();
        if (!a || archive_write_set_format_raw(a) != ARCHIVE_OK ||
            archive_write_add_filter(a, setup.filter) < ARCHIVE_WARN)
            return false;
        // The strongest check lz4 allows: each block's as well as the stream's.
        if (setup.filter == ARCHIVE_FILTER_LZ4)
            archive_write_set_filter_option(a, "lz4", "block-checksum", "1");
        if (setup.regular)
            archive_write_set_bytes_in_last_block(a, 1);
        if (archive_write_open(a, this, nullptr, output, nullptr) != ARCHIVE_OK)
            return false;
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_pathname(entry, "data");
        int r = archive_write_header(a, entry);
        archive_entry_free(entry);
        if (r != ARCHIVE_OK)
            return false;
        for (size_t i = 0; i < blocks; ++i) {
            std::string block;
            block.reserve(stream_block);
            free_.put(std::move(block));
        }
        return !crew_.start([this] { run(); });
    }

    bool write(const void *data, size_t size) override
    {
        auto *bytes = static_cast<const char *>(data);
        while (size > 0) {
            if (!filling_) {
                filling_ = free_.take();
                if (!filling_)
                    return dropped(crew_);
                filling_->clear();
            }
            size_t part = std::min(size, stream_block - filling_->size());
            filling_->append(bytes, part);
            bytes += part;
            size -= part;
            if (filling_->size() == stream_block)
                submit();
        }
        return true;
    }

    bool finish() override
    {
        if (!finished_) {
            finished_ = true;
            if (filling_ && !filling_->empty())
                submit();
            queue_.close();
            // The filter's close may take long (all of lzma's last block).
            crew_.join();
        }
        return ended(crew_);
    }

    void abandon() override
    {
        crew_.stop();
        // Closing would flush the filter: nothing more may reach the output.
        if (raw_)
            archive_write_fail(raw_.get());
    }

    pipeline::Error error() const override
    {
        pipeline::Error e = crew_.error();
        return e ? e : error_;
    }

  private:
    static la_ssize_t output(struct archive *a, void *self, const void *data, size_t size)
    {
        auto &me = *static_cast<FilterThread *>(self);
        // Once cancelled, nothing more reaches the output.
        if (me.crew_.cancelled())
            return static_cast<la_ssize_t>(size);
        if (!write_all(me.fd_, data, size)) {
            archive_set_error(a, errno, "Write error");
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }

    void submit()
    {
        queue_.put(std::move(*filling_));
        filling_.reset();
    }

    void run()
    {
        struct archive *a = raw_.get();
        while (std::optional<std::string> block = queue_.take()) {
            if (crew_.cancelled())
                return;
            bool ok = archive_write_data(a, block->data(), block->size()) >= 0;
            free_.put(std::move(*block));
            if (!ok)
                return crew_.fail(error_of(a));
        }
        if (!crew_.cancelled() && archive_write_close(a) != ARCHIVE_OK)
            crew_.fail(error_of(a));
    }

    static pipeline::Error error_of(struct archive *a)
    {
        const char *text = archive_error_string(a);
        return pipeline::error_of(archive_errno(a) > 0 ? archive_errno(a) : EIO,
                                  text ? text : "Write error");
    }

    const int fd_;
    std::unique_ptr<struct archive, WriterFree> raw_;

    // The caller's own.
    std::optional<std::string> filling_;
    bool finished_ = false;

    pipeline::Crew crew_;
    pipeline::Queue<std::string> free_{crew_, blocks};  // the pool
    pipeline::Queue<std::string> queue_{crew_, blocks}; // for the filter
};

} // namespace

std::unique_ptr<Encoder> filter_encoder(const EncoderSetup &setup)
{
    auto filter = std::make_unique<FilterThread>(setup.fd);
    if (!filter->start(setup))
        return nullptr;
    return filter;
}

} // namespace codecs
