/*
 * Keeps one process-wide count of bytes held, checks it against a limit, and turns the limit's
 * text form into bytes and back. An allocation route calls take() before allocating, then add()
 * and give_back() to settle the difference or a free. Limit, live count and refusal count sit in
 * the shared atomic state, while two thread-local counters let a thread learn of its own refusals.
 * A limit of 0 means none throughout.
 */
#include "memory/memory.h"
#include "memory/counting.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace memory
{

State state;

namespace
{

// Each thread's count of the replacement's refusals, and how many of them
// it has been told of. Initial-exec: in the program itself, so reading it
// inside malloc never allocates.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t refused_on_thread = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t told_on_thread = 0;

bool equal_ignoring_case(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    // Both must end together, so neither "ma" nor "maxi" equals "max".
    return i == a.size() && !b[i];
}

// The machine's memory in bytes; 0 when the system does not say.
uint64_t physical_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

} // namespace

std::optional<uint64_t> parse_limit(const std::string &text, std::string &error)
{
    // Set up front so that every early nullopt return already carries a message; the successful
    // returns clear it.
    error = "invalid memory limit '" + text +
            "': give bytes with K, M or G, a percentage of memory, or 0 or max for none";
    if (equal_ignoring_case(text, "max")) {
        error.clear();
        return 0;
    }
    size_t digits = 0;
    uint64_t value = 0;
    for (; digits < text.size() && isdigit(static_cast<unsigned char>(text[digits])); ++digits) {
        unsigned digit = unsigned(text[digits] - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap: 18446744073709551615
        // passes, and a last digit of 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (digits == 0)
        return std::nullopt;
    std::string suffix = text.substr(digits);
    if (suffix == "%") {
        uint64_t memory = physical_memory();
        if (value < 1 || value > 100 || memory == 0)
            return std::nullopt;
        error.clear();
        // Dividing first keeps the product from overflowing. A small share is raised to
        // least_limit, whereas a small absolute figure is refused below.
        return std::max(memory / 100 * value, least_limit);
    }
    int shift = 0;
    if (!suffix.empty()) {
        static const char letters[] = "kmgt";
        const char *letter = nullptr;
        for (const char *l = letters; *l; ++l)
            if (tolower(static_cast<unsigned char>(suffix[0])) == *l)
                letter = l;
        std::string rest = suffix.substr(1);
        if (!letter || !(rest.empty() || rest == "i" || rest == "iB" || rest == "B"))
            return std::nullopt;
        // Units are powers of 1024 however they are spelled: in "64MB" the letter m has index 1,
        // so the shift is 20 and the result 67108864.
        shift = 10 * int(letter - letters + 1);
    }
    if (shift && value > (UINT64_MAX >> shift))
        return std::nullopt;
    value <<= shift;
    if (value != 0 && value < least_limit) {
        error = "memory limit '" + text + "' is below the " + describe(least_limit) +
                " that qobtar needs for itself";
        return std::nullopt;
    }
    error.clear();
    return value;
}

void set_limit(uint64_t bytes)
{
    state.limit.store(bytes);
}

uint64_t limit()
{
    return state.limit.load();
}

// Picks the largest unit that divides BYTES exactly, so nothing is rounded: 1536 MiB stays "1536
// MiB", not 1.5 GiB.
std::string describe(uint64_t bytes)
{
    static const char *units[] = {"TiB", "GiB", "MiB", "KiB"};
    for (int i = 0; i < 4; ++i) {
        int shift = 10 * (4 - i);
        if (bytes >= (uint64_t(1) << shift) && bytes % (uint64_t(1) << shift) == 0)
            return std::to_string(bytes >> shift) + " " + units[i];
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool limits_parsers()
{
    return state.replaced.load(std::memory_order_relaxed);
}

// Asking clears the answer: with 3 refusals and 1 told it returns true, then false until this
// thread is refused again.
bool refused_since_last_asked()
{
    bool refused = refused_on_thread != told_on_thread;
    told_on_thread = refused_on_thread;
    return refused;
}

uint64_t refused_here()
{
    return refused_on_thread;
}

void note_refused_here()
{
    ++refused_on_thread;
}

bool take(size_t bytes)
{
    uint64_t limit = state.limit.load(std::memory_order_relaxed);
    if (limit == 0) {
        add(bytes);
        return true;
    }
    // After the first counted refusal, on whichever thread, later calls get headroom on top;
    // reporting a refusal builds strings, which may allocate too.
    if (state.refused.load(std::memory_order_relaxed))
        limit += headroom;
    if (bytes <= limit) {
        int64_t before = state.live.fetch_add(int64_t(bytes), std::memory_order_relaxed);
        // (Below zero only if a block came from elsewhere: counted as
        // nothing rather than as everything.)
        uint64_t held = before > 0 ? uint64_t(before) : 0;
        // Subtracting avoids overflow in held + bytes: with limit 100, held 90 and bytes 20, 90 >
        // 80, so the 20 is returned and the refusal counted.
        if (held <= limit - bytes)
            return true;
        give_back(bytes);
    }
    state.refused.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void add(size_t bytes)
{
    state.live.fetch_add(int64_t(bytes), std::memory_order_relaxed);
}

void give_back(size_t bytes)
{
    state.live.fetch_sub(int64_t(bytes), std::memory_order_relaxed);
}

std::string exhausted()
{
    return "needs more memory than the " + describe(limit()) +
           " limit allows; --memory-limit raises it";
}

} // namespace memory
