/*
 * Decides by name which members are taken, and works out the parts to cut from the front of names.
 * Selection keeps the requested names, each with a found mark that take() sets and unmatched()
 * reads, so unmatched() is meaningful only once the members have gone through take(). The free
 * functions work on their arguments alone and keep no state.
 */
#include "formats/selection.h"

#include <fnmatch.h>

namespace
{

// Trailing "/"s mean nothing to a name ("dir/" is "dir").
std::string without_trailing_slashes(std::string name)
{
    // A name of slashes alone keeps one, so the root does not become an empty name.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name;
}

// PATTERN against NAME or a directory above it (fnmatch's FNM_LEADING_DIR).
bool matches(const std::string &pattern, const std::string &name, bool wildcards)
{
    if (wildcards)
        return fnmatch(pattern.c_str(), name.c_str(), FNM_LEADING_DIR) == 0;
    // The character after the prefix must be a slash: "dir" takes "dir/a" but not "dirt".
    return name.compare(0, pattern.size(), pattern) == 0 &&
           (name.size() == pattern.size() || name[pattern.size()] == '/');
}

} // namespace

Selection::Selection(std::vector<std::string> names, bool wildcards) : wildcards_(wildcards)
{
    for (std::string &name : names)
        names_.push_back({without_trailing_slashes(std::move(name))});
}

Selection::Taken Selection::take(const std::string &member)
{
    if (names_.empty())
        return {true, 0};
    std::string name = without_trailing_slashes(member);
    for (size_t i = 0; i < names_.size(); ++i) {
        // The search stops at the first match: with "dir" and "dir/a" given, member "dir/a" marks
        // only "dir", and unmatched() may still report "dir/a".
        if (matches(names_[i].text, name, wildcards_)) {
            names_[i].found = true;
            return {true, i};
        }
    }
    return {};
}

std::vector<std::string> Selection::unmatched() const
{
    std::vector<std::string> out;
    for (const Name &n : names_)
        if (!n.found)
            out.push_back(n.text);
    return out;
}

bool Selection::looks_like_pattern(const std::string &name) const
{
    return !wildcards_ && name.find_first_of("*?[") != std::string::npos;
}

bool excluded(const std::vector<std::string> &patterns, const std::string &name)
{
    if (patterns.empty())
        return false;
    std::string whole = without_trailing_slashes(name);
    for (const std::string &pattern : patterns) {
        std::string p = without_trailing_slashes(pattern);
        // For "a/b/c" this tries "a/b/c", "b/c" and "c", so the pattern "b" excludes it on the
        // second try.
        for (size_t start = 0; start < whole.size();) {
            if (fnmatch(p.c_str(), whole.c_str() + start, FNM_LEADING_DIR) == 0)
                return true;
            size_t slash = whole.find('/', start);
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
    }
    return false;
}

std::string strip_components(const std::string &name, unsigned count)
{
    size_t start = 0;
    for (unsigned i = 0; i < count; ++i) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            return {};
        start = slash + 1;
        // "a//b" is two components, as the file system sees it.
        while (start < name.size() && name[start] == '/')
            ++start;
    }
    return name.substr(start);
}

std::string unsafe_prefix(const std::string &name)
{
    size_t prefix = 0;
    for (size_t p = 0; p < name.size();) {
        // Only a whole component counts, so "..b" does not. For "a/../b" prefix becomes 4 here,
        // and the loop at the end moves it to 5, past the slash.
        if (name.compare(p, 2, "..") == 0 && (p + 2 == name.size() || name[p + 2] == '/'))
            prefix = p + 2;
        size_t slash = name.find('/', p);
        if (slash == std::string::npos)
            break;
        p = slash + 1;
    }
    while (prefix < name.size() && name[prefix] == '/')
        ++prefix;
    return name.substr(0, prefix);
}

std::string leading_slashes(const std::string &name)
{
    // A name of slashes alone has no other character and is returned whole.
    size_t n = name.find_first_not_of('/');
    return name.substr(0, n == std::string::npos ? name.size() : n);
}
