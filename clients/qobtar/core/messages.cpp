#include "core/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

// --- Escaping ---------------------------------------------------------------------

namespace
{

// The length of the valid UTF-8 sequence at TEXT[AT], or 0 when the byte
// there does not start one (a stray continuation, an overlong form, a
// surrogate, beyond U+10FFFF, cut short).
size_t utf8_length(std::string_view text, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // below: overlong
        else if (lead == 0xED)
            high = 0x9F; // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // below: overlong
        else if (lead == 0xF4)
            high = 0x8F; // above: beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

void append_octal(std::string &out, unsigned char c)
{
    char octal[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7))};
    out.append(octal, sizeof octal);
}

} // namespace

std::string escape_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\')
                out += '\\';
            out += char(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t length = utf8_length(text, i);
            // U+0080-U+009F, the C1 controls, are C2 80 to C2 9F.
            bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            if (length && !c1) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
            if (c1) {
                append_octal(out, c);
                append_octal(out, static_cast<unsigned char>(text[i + 1]));
                i += 2;
                continue;
            }
            append_octal(out, c);
            ++i;
            continue;
        }
        const char *named = nullptr;
        switch (c) {
        case '\a':
            named = "\\a";
            break;
        case '\b':
            named = "\\b";
            break;
        case '\f':
            named = "\\f";
            break;
        case '\n':
            named = "\\n";
            break;
        case '\r':
            named = "\\r";
            break;
        case '\t':
            named = "\\t";
            break;
        case '\v':
            named = "\\v";
            break;
        }
        if (named)
            out += named;
        else
            append_octal(out, c);
        ++i;
    }
    return out;
}

// --- Held text --------------------------------------------------------------------

namespace
{

// Text kept for later: in memory up to a small buffer, then in an unlinked
// temporary file. Should the file fail (no temporary directory, a full
// disk), the rest stays in memory: nothing held is lost.
class Spool
{
  public:
    Spool() = default;
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;
    ~Spool()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    bool empty() const
    {
        return pending_.empty() && written_ == 0;
    }

    void add(std::string_view text)
    {
        pending_ += text;
        if (pending_.size() >= spill_size && !file_failed_)
            spill();
    }

    // Writes everything held to OUT, in order, and forgets it.
    void drain(FILE *out)
    {
        char block[64 * 1024];
        for (off_t at = 0; at < written_;) {
            ssize_t got = pread(fd_, block, sizeof block, at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // the file lost what was written to it: nothing to do now
            fwrite(block, 1, size_t(got), out);
            at += got;
        }
        fwrite(pending_.data(), 1, pending_.size(), out);
        pending_.clear();
        pending_.shrink_to_fit();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        written_ = 0;
        file_failed_ = false;
    }

  private:
    static constexpr size_t spill_size = 64 * 1024;

    void spill()
    {
        if (fd_ < 0 && !open_file()) {
            file_failed_ = true;
            return;
        }
        size_t done = 0;
        while (done < pending_.size()) {
            ssize_t wrote = write(fd_, pending_.data() + done, pending_.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                file_failed_ = true;
                break;
            }
            done += size_t(wrote);
        }
        written_ += off_t(done);
        pending_.erase(0, done);
    }

    bool open_file()
    {
        const char *tmpdir = getenv("TMPDIR");
        std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
#ifdef O_TMPFILE
        fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            return true;
#endif
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string name = dir + "/qobtar.XXXXXX";
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0)
            return false;
        unlink(name.c_str());
        return true;
    }

    std::string pending_; // not in the file (yet)
    int fd_ = -1;         // the temporary file, once opened
    off_t written_ = 0;   // bytes in the file
    bool file_failed_ = false;
};

// One lock for all of the state below: a watchdog thread may release while
// the main thread says something.
std::mutex lock;
bool holding_messages = false; // messages wait for release
bool holding_listing = false;  // the listing waits for release
Spool held_messages;
Spool held_listing;
std::string previous;  // the last message line, to count repeats of it
long long repeats = 0; // repeats of PREVIOUS not yet reported

void write_message(const std::string &line)
{
    if (holding_messages) {
        held_messages.add(line);
        return;
    }
    // Whatever the listing has so far comes first.
    fflush(stdout);
    fputs(line.c_str(), stderr);
}

void report_repeats()
{
    if (repeats == 0)
        return;
    std::string line = "qobtar: (previous message repeated " + std::to_string(repeats) +
                       (repeats == 1 ? " more time)\n" : " more times)\n");
    repeats = 0;
    write_message(line);
}

} // namespace

MessageHold::MessageHold(bool display_up) : holding_(display_up)
{
    std::lock_guard<std::mutex> guard(lock);
    holding_messages = display_up && isatty(STDERR_FILENO);
    holding_listing = display_up;
}

MessageHold::~MessageHold()
{
    if (holding_)
        release_messages(false);
}

void MessageHold::release(bool after_display)
{
    holding_ = false;
    release_messages(after_display);
}

void say(std::string_view text)
{
    auto end = text.find_last_not_of(" \t\r\n\v\f");
    text = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
    std::string line = "qobtar: " + escape_text(text) + "\n";
    std::lock_guard<std::mutex> guard(lock);
    if (line == previous) {
        ++repeats;
        return;
    }
    report_repeats();
    previous = std::move(line);
    write_message(previous);
}

void say_member(std::string_view member, std::string_view text)
{
    std::string line;
    line.reserve(member.size() + 2 + text.size());
    // The library's message may name the member already.
    if (text.size() > member.size() + 2 && text.substr(0, member.size()) == member &&
        text.substr(member.size(), 2) == ": ")
        text.remove_prefix(member.size() + 2);
    line.append(member).append(": ").append(text);
    say(line);
}

void list_name(std::string_view name, ListingTo where)
{
    std::string line = escape_text(name);
    line += '\n';
    std::lock_guard<std::mutex> guard(lock);
    if (where == ListingTo::standard_error) {
        report_repeats();
        previous.clear();
        write_message(line);
        return;
    }
    if (holding_listing)
        held_listing.add(line);
    else
        fputs(line.c_str(), stdout);
}

void release_messages(bool after_display)
{
    std::lock_guard<std::mutex> guard(lock);
    report_repeats();
    // A message after this one starts counting afresh.
    previous.clear();
    holding_messages = holding_listing = false;
    bool move_off = after_display;
    if (!held_listing.empty()) {
        if (move_off && isatty(STDOUT_FILENO)) {
            fputc('\n', stdout);
            move_off = false;
        }
        held_listing.drain(stdout);
    }
    fflush(stdout);
    if (!held_messages.empty()) {
        if (move_off)
            fputc('\n', stderr);
        held_messages.drain(stderr);
    }
    fflush(stderr);
}
