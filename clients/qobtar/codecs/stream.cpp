#include "codecs/stream.h"

#include "codecs/libraries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace decompress
{

namespace
{

// Plain data goes on in blocks of this size, and this many are in flight:
// large enough that the threads rarely wait on each other, small beside
// the memory limit.
constexpr size_t block_size = 256 * 1024;
constexpr size_t blocks_in_flight = 8;
// Raw input is read in pieces of this size.
constexpr size_t input_size = 128 * 1024;

bool starts(const unsigned char *data, size_t size, const char *magic, size_t length)
{
    return size >= length && memcmp(data, magic, length) == 0;
}

bool gzip_magic(const unsigned char *data)
{
    return data[0] == 0x1f && data[1] == 0x8b;
}

std::unique_ptr<Codec> codec_for(const std::string &kind, const codecs::Budget &budget = {})
{
    if (kind == "gzip")
        return gzip_decoder();
    if (kind == "xz" || kind == "lzip")
        return xz_decoder(kind == "lzip", budget);
    if (kind == "zstd")
        return zstd_decoder(budget);
    if (kind == "bzip2")
        return bzip2_decoder();
    if (kind == "lz4")
        return lz4_decoder();
    return nullptr;
}

} // namespace

std::string recognise(const unsigned char *data, size_t size)
{
    std::string kind;
    if (size >= 2 && gzip_magic(data))
        kind = "gzip";
    else if (starts(data, size,
                    "\xfd"
                    "7zXZ\0",
                    6))
        kind = "xz";
    else if (starts(data, size, "\x28\xb5\x2f\xfd", 4))
        kind = "zstd";
    else if (starts(data, size, "\x04\x22\x4d\x18", 4))
        kind = "lz4";
    else if (starts(data, size, "LZIP", 4) && size >= 5 && (data[4] == 0 || data[4] == 1))
        kind = "lzip";
    // A block's or the empty stream's magic after "BZh" and the block size.
    else if (starts(data, size, "BZh", 3) && size >= 10 && data[3] >= '1' && data[3] <= '9' &&
             (memcmp(data + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
              memcmp(data + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0))
        kind = "bzip2";
    return kind.empty() || !codec_for(kind) ? std::string() : kind;
}

std::string built_in()
{
    std::string list;
    for (const char *kind : {"gzip", "xz", "zstd", "bzip2", "lz4", "lzip"})
        if (codec_for(kind))
            list += std::string(list.empty() ? "" : " ") + kind;
    list += std::string(" (gzip: ") + gzip_decoder_name() + ")";
    return list;
}

// Raw input in, plain blocks out, member after member: what the thread
// runs, or the caller when there is one thread.
class Stream::Decoder
{
  public:
    Decoder(std::unique_ptr<Codec> codec, std::vector<unsigned char> first, Source source)
        : codec_(std::move(codec)), source_(std::move(source)),
          input_(new unsigned char[input_size])
    {
        // The bytes read to recognise the stream come first.
        first_ = std::move(first);
    }

    const std::string &name() const
    {
        return codec_->name();
    }

    // Fills BLOCK with the next plain data; marks it last at the end or on
    // a failure.
    void fill(Block &block, Control &control)
    {
        unsigned char *out = block.data.get();
        size_t room = block_size;
        block.size = 0;
        block.last = block.interrupted = false;
        block.failure.clear();
        // More input, unless what was decoded goes on first: a read may
        // wait, and the parser may need these bytes to ask for no more.
        auto more = [&] {
            if (room < block_size && first_.empty())
                return false;
            return read_more(block, control);
        };
        while (room > 0 && !block.last) {
            if (control.cancelled()) {
                end(block, "interrupted", true);
                break;
            }
            if (in_size_ == 0 && !input_end_ && !more())
                break;
            if (!in_member_) {
                // Between members: zeros that pad the last block are
                // allowed; anything else must be the next member.
                while (in_size_ && *in_ == 0) {
                    ++in_;
                    --in_size_;
                }
                if (in_size_ == 0) {
                    if (input_end_) {
                        block.last = true;
                        break;
                    }
                    continue;
                }
                if (in_size_ < codec_->magic_size() && !input_end_) {
                    if (!more())
                        break;
                    continue;
                }
                if (in_size_ < codec_->magic_size() || !codec_->begins_member(in_)) {
                    end(block, codec_->name() + ": data after the end of the compressed stream");
                    break;
                }
                // A codec whose member ended starts afresh: libbz2, for one,
                // takes nothing after its stream's end.
                if (member_ended_ && !codec_->restart()) {
                    end(block, codec_->out_of_memory());
                    break;
                }
                in_member_ = true;
                member_ended_ = false;
            }
            const unsigned char *before_in = in_;
            size_t before_room = room;
            Codec::Result r = codec_->run(in_, in_size_, out, room, input_end_);
            if (r == Codec::Result::failed) {
                end(block, codec_->error());
                break;
            }
            if (r == Codec::Result::member_end) {
                in_member_ = false;
                member_ended_ = true;
                continue;
            }
            if (r == Codec::Result::waiting || in_ != before_in || room != before_room)
                continue;
            // No progress: more input is needed, and there is none.
            if (input_end_) {
                end(block, codec_->name() + ": the compressed stream is cut short");
                break;
            }
            if (!more())
                break;
        }
        block.size = block_size - room;
    }

  private:
    void end(Block &block, const std::string &why, bool interrupted = false)
    {
        block.last = true;
        block.failure = why;
        block.interrupted = interrupted;
    }

    // Reads more raw input after what is left; false when the block ended.
    bool read_more(Block &block, Control &control)
    {
        if (in_size_ && in_ != input_.get())
            memmove(input_.get(), in_, in_size_);
        in_ = input_.get();
        if (!first_.empty()) {
            size_t n = std::min(first_.size() - first_used_, input_size - in_size_);
            memcpy(input_.get() + in_size_, first_.data() + first_used_, n);
            in_size_ += n;
            first_used_ += n;
            if (first_used_ == first_.size())
                first_.clear();
            return true;
        }
        if (in_size_ == input_size) {
            end(block, codec_->name() + ": damaged data");
            return false;
        }
        ssize_t got = source_(input_.get() + in_size_, input_size - in_size_, control);
        if (got < 0) {
            bool interrupted = errno == EINTR;
            end(block, interrupted ? "interrupted" : strerror(errno), interrupted);
            return false;
        }
        if (got == 0)
            input_end_ = true;
        in_size_ += static_cast<size_t>(got);
        return true;
    }

    std::unique_ptr<Codec> codec_;
    Source source_;
    std::vector<unsigned char> first_;
    size_t first_used_ = 0;
    std::unique_ptr<unsigned char[]> input_;
    const unsigned char *in_ = nullptr;
    size_t in_size_ = 0;
    bool input_end_ = false;
    bool in_member_ = true; // the input begins with a member
    bool member_ended_ = false;
};

Stream::Stream(size_t blocks) : blocks_(blocks), free_(crew_, blocks), ready_(crew_, blocks) {}

std::unique_ptr<Stream> Stream::open(const std::string &kind, std::vector<unsigned char> first,
                                     Source source, const codecs::Budget &budget)
{
    std::unique_ptr<Codec> codec = codec_for(kind, budget);
    if (!codec)
        return nullptr;
    const bool threaded = budget.threads > 1;
    std::unique_ptr<Stream> stream(new Stream(threaded ? blocks_in_flight : 1));
    stream->decoder_ =
        std::make_unique<Decoder>(std::move(codec), std::move(first), std::move(source));
    for (size_t i = 0; i < stream->blocks_.size(); ++i) {
        stream->blocks_[i].data.reset(new unsigned char[block_size]);
        stream->free_.put(i);
    }
    if (threaded) {
        stream->control_.crew = &stream->crew_;
        stream->threaded_ = !stream->crew_.start([s = stream.get()] { s->produce(); });
        // No thread to be had: the caller's own decodes, block by block.
        if (!stream->threaded_)
            stream->control_.crew = nullptr;
    }
    return stream;
}

Stream::~Stream()
{
    crew_.stop(); // the thread uses everything else
}

void Stream::produce()
{
    while (std::optional<size_t> slot = free_.take()) {
        if (crew_.cancelled())
            return;
        Block &block = blocks_[*slot];
        decoder_->fill(block, control_);
        if (!ready_.put(*slot) || block.last)
            return;
    }
}

bool Stream::take(size_t &slot)
{
    if (!threaded_) {
        slot = 0;
        decoder_->fill(blocks_[0], control_);
        return true;
    }
    std::optional<size_t> ready = ready_.take();
    if (!ready)
        return false;
    slot = *ready;
    return true;
}

ssize_t Stream::next(const void **block)
{
    if (held_ != SIZE_MAX) {
        Block &previous = blocks_[held_];
        if (previous.last) {
            // Its data went on first; now what ended it.
            ended_ = true;
            error_ = previous.failure;
            interrupted_ = previous.interrupted;
        } else if (threaded_) {
            free_.put(held_);
        }
        held_ = SIZE_MAX;
    }
    if (ended_)
        return error_.empty() ? 0 : -1;
    size_t slot;
    if (!take(slot)) {
        // The thread failed (its allocation refused), or an interrupt came.
        ended_ = true;
        pipeline::Error failure = crew_.error();
        interrupted_ = !failure;
        error_ = failure ? decoder_->name() + ": " + failure.text : "interrupted";
        return -1;
    }
    Block &got = blocks_[slot];
    if (got.size == 0) {
        ended_ = got.last;
        error_ = got.failure;
        interrupted_ = got.interrupted;
        if (!got.last) {
            // (Cannot happen: a block is full or the last one.)
            error_ = "damaged data";
            ended_ = true;
        }
        return error_.empty() ? 0 : -1;
    }
    held_ = slot;
    position_ += static_cast<int64_t>(got.size);
    *block = got.data.get();
    return static_cast<ssize_t>(got.size);
}

std::string Stream::drain()
{
    const void *ignored;
    for (;;) {
        ssize_t got = next(&ignored);
        if (got < 0)
            return error_;
        if (got == 0)
            return {};
    }
}

} // namespace decompress
