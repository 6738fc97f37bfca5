#include "messages.h"

#include <cstdio>
#include <unistd.h>

// Messages that wait for the end screen, and whether to keep holding them.
static std::string held;
static bool holding = false;

void hold_messages(bool hold)
{
    holding = hold && isatty(STDERR_FILENO);
}

void say(const std::string &text)
{
    std::string line = "qobtar: " + text + "\n";
    if (holding) {
        held += line;
        return;
    }
    fflush(stdout);
    fputs(line.c_str(), stderr);
}

void say_member(const std::string &member, const std::string &text)
{
    say(printable(member) + ": " + text);
}

void release_messages(bool after_display)
{
    holding = false;
    if (held.empty())
        return;
    if (after_display)
        held.insert(0, "\n");
    fflush(stdout);
    fputs(held.c_str(), stderr);
    held.clear();
}

std::string printable(const std::string &name)
{
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        const char *escape = nullptr;
        switch (c) {
        case '\\':
            escape = "\\\\";
            break;
        case '\a':
            escape = "\\a";
            break;
        case '\b':
            escape = "\\b";
            break;
        case '\f':
            escape = "\\f";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\v':
            escape = "\\v";
            break;
        }
        if (escape) {
            out += escape;
        } else if (c < 0x20 || c == 0x7f) {
            char octal[5];
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
