// What qobtar says. Every byte that reaches standard output or standard
// error passes escape_text. While the display draws on the terminal, a
// message or a listing line would land in the middle of its picture, so
// they wait until the end screen has been shown.
#pragma once

#include <string>
#include <string_view>

// Valid UTF-8 as it is; control characters, DEL, C1 controls and bytes that
// are not UTF-8 escaped as C does ("\n", "\\", "\033", "\302\233", "\377").
std::string escape_text(std::string_view text);

// From now on, hold messages and listing lines (true) or write them at
// once (false).
void hold_messages(bool hold);

// "qobtar: TEXT" on standard error, escaped, held or not.
void say(std::string_view text);

// "qobtar: MEMBER: TEXT".
void say_member(std::string_view member, std::string_view text);

// One line of the listing on standard output, escaped.
void list_name(std::string_view name);

// Writes what was held; afterwards everything goes out at once.
void release_messages(bool after_display);
