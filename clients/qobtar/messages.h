// What qobtar says on standard error. While the display draws on the
// terminal, a message would land in the middle of its picture, so messages
// for a terminal wait until the end screen has been shown.
#pragma once

#include <string>

// From now on, hold messages bound for a terminal (true) or write them at
// once (false).
void hold_messages(bool hold);

// "qobtar: TEXT" on standard error, held or not.
void say(const std::string &text);

// "qobtar: MEMBER: TEXT", the member's name made printable.
void say_member(const std::string &member, const std::string &text);

// Writes what was held; afterwards messages go out at once. A line break
// first moves off the display's last line when anything follows on the
// terminal.
void release_messages(bool after_display);

// NAME with control characters and backslashes escaped as C does ("\n",
// "\\", "\033"), so a name can neither act on a terminal nor pass for two
// lines of a listing.
std::string printable(const std::string &name);
