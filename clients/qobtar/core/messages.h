// Everything qobtar writes: its messages on standard error and the -t
// listing on standard output. All of it passes escape_text, so nothing from
// an archive, the command line or the library can act on a terminal.
//
// While the display draws on the terminal, text would land in the middle of
// its picture: the listing and messages bound for a terminal are held in an
// unlinked temporary file (memory stays flat whatever the number of members)
// and come out once the user's screen is back. Without a display they come
// out at once.
//
// Safe to call from two threads: a watchdog may release what is held while
// the main thread is stuck in the library.
#pragma once

#include "core/settings.h"

#include <string>
#include <string_view>

// TEXT as it may reach a terminal: valid UTF-8 kept as it is; C0 controls,
// DEL, C1 controls (U+0080-U+009F) and bytes that are not valid UTF-8
// escaped as bsdtar does: \a \b \f \n \r \t \v \\, and \ooo for each byte
// otherwise (ESC -> \033, U+009B -> \302\233, 0xFF -> \377).
std::string escape_text(std::string_view text);

// While it lives, and the display is up, the listing and the messages
// bound for a terminal are held; they come out when it goes, on every
// path, or at release(). One at a time, owned by main.
class MessageHold
{
  public:
    // DISPLAY_UP: the display draws on the terminal; false holds nothing.
    explicit MessageHold(bool display_up);
    // Releases what is still held, after the display.
    ~MessageHold();
    MessageHold(const MessageHold &) = delete;
    MessageHold &operator=(const MessageHold &) = delete;

    // Releases now, as release_messages(AFTER_DISPLAY); nothing is held
    // from then on.
    void release(bool after_display);

  private:
    bool holding_;
};

// "qobtar: TEXT" on standard error, trailing line breaks and blanks of TEXT
// dropped. A message that repeats the previous one is counted instead, and
// the count comes out before the next different message or at release.
void say(std::string_view text);

// say("MEMBER: TEXT"), where TEXT (a library's message) may start with
// "MEMBER: " already.
void say_member(std::string_view member, std::string_view text);

// One line of the listing (-t, -v), where the job's settings send it.
void list_name(std::string_view name, ListingTo where);

// Writes the held listing to standard output, then the held messages to
// standard error; from then on everything goes out at once. AFTER_DISPLAY:
// a line break first moves off the display's last line. For whoever ends
// qobtar early (the watchdog); main releases through its MessageHold.
void release_messages(bool after_display);
