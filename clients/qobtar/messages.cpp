/*
 * Turns each message or name into one escaped line, then writes it or adds it to a held string,
 * one for messages and one for the listing. The same mutex covers both strings, so lines from
 * different threads do not mix. release_messages ends the holding and writes the listing before
 * the messages.
 */
#include "messages.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

static std::mutex lock;
static std::string held, held_list;
static bool holding = false;

void hold_messages(bool hold)
{
    holding = hold && isatty(STDERR_FILENO);
}

void say(std::string_view text)
{
    // Stripped before escaping, or a trailing newline would show as a literal \012.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::string line = "qobtar: " + escape_text(text) + "\n";
    std::lock_guard<std::mutex> guard(lock);
    if (holding) {
        held += line;
        return;
    }
    fflush(stdout);
    fputs(line.c_str(), stderr);
}

void say_member(std::string_view member, std::string_view text)
{
    say(std::string(member) + ": " + std::string(text));
}

void list_name(std::string_view name)
{
    std::lock_guard<std::mutex> guard(lock);
    if (holding) {
        held_list += escape_text(name) + "\n";
        return;
    }
    fputs((escape_text(name) + "\n").c_str(), stdout);
}

void release_messages(bool after_display)
{
    std::lock_guard<std::mutex> guard(lock);
    holding = false;
    if (!held_list.empty()) {
        if (after_display && isatty(STDOUT_FILENO)) {
            fputc('\n', stdout);
            // The blank line is spent here, so the messages below do not add a second.
            after_display = false;
        }
        fputs(held_list.c_str(), stdout);
        held_list.clear();
    }
    fflush(stdout);
    if (held.empty())
        return;
    if (after_display)
        held.insert(0, "\n");
    fputs(held.c_str(), stderr);
    held.clear();
}

std::string escape_text(std::string_view text)
{
    // Bytes 0x20 to 0x7e pass, except that a backslash is doubled; the rest become three octal
    // digits, so 0xff gives \377.
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char octal[5];
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
