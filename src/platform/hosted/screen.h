// What the hosted builds' screens promise the rest of their platform: the
// program draws into the process, and the real screen (a terminal, a
// console) sees it only when flushed.
#pragma once

// Sends what the run has drawn and not yet sent, at once, and leaves the
// screen's cursor where the program put it (on a terminal, with the colours
// reset). Called before anything that waits or lets another process at the
// screen, and at the end.
void screen_flush();

// Something else wrote to the screen: what the process knew of its cursor,
// colours or cells no longer holds.
void screen_forget();
