// Which members a job takes, and the names it gives them: member names and
// patterns from the command line, --exclude, --strip-components, and the
// prefixes that tar removes from names (a leading "/", and on create
// everything up to a ".." component).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Member names given for extract or list, matched as GNU tar matches them:
// a name selects the member of that name and everything below it; with
// WILDCARDS it is a shell pattern whose "*" also matches "/". A member
// matched by several names is taken by the first of them on the command
// line, and only that one counts as found (so its -C is where the member
// goes).
class Selection
{
  public:
    Selection() = default;
    Selection(std::vector<std::string> names, bool wildcards);

    // No names: every member.
    bool all() const
    {
        return names_.empty();
    }
    // Whether a member is taken, and BY which name: its index among the
    // names (0 without names).
    struct Taken {
        bool taken = false;
        size_t by = 0;
        explicit operator bool() const
        {
            return taken;
        }
    };
    // Whether MEMBER is selected; marks the name that selects it as found.
    Taken take(const std::string &member);
    // The names that selected nothing, in command-line order.
    std::vector<std::string> unmatched() const;
    // Whether NAME holds a pattern character while WILDCARDS is off, which
    // tar warns about when such a name is not found.
    bool looks_like_pattern(const std::string &name) const;

  private:
    struct Name {
        std::string text;
        bool found = false;
    };
    std::vector<Name> names_;
    bool wildcards_ = false;
};

// --exclude: each pattern is matched, with "*" matching "/", against the
// whole name and against every tail of it that starts after a "/"; a match
// on a directory covers everything below it.
bool excluded(const std::vector<std::string> &patterns, const std::string &name);

// NAME without its first COUNT components; empty when it has no more.
std::string strip_components(const std::string &name, unsigned count);

// The prefix tar removes from a name before storing it: everything up to
// and including the last ".." component, then any "/" that follows; so
// "/a" loses "/", "../a" loses "../" and "a/../b" loses "a/../". Empty when
// nothing is removed.
std::string unsafe_prefix(const std::string &name);

// The leading "/"s of a name, removed before extracting it.
std::string leading_slashes(const std::string &name);
