"""The bytes qobview sends to a terminal, checked against what the
terminal build says it sends (the head comment of
src/platform/posix/screen.cpp) and against the window they land in.

check(sent, columns, rows) parses the stream as a small VT100 would and
returns the problems found, as readable lines (empty: all well):
  - anything but these sequences and code page 437 glyphs in UTF-8:
      CUP  ESC [ r ; c H (either number may be left out)
      CUF  ESC [ n C
      SGR  ESC [ ... m with parameters 0, 5, 25, 30-37, 40-47, 90-97
      ED   ESC [ 2 J
      ECH  ESC [ n X
      DECSTBM  ESC [ t ; b r, or ESC [ r
      SU   ESC [ n S
    so every other C0 byte, DEL, every C1 control (a raw byte 0x80-0x9F
    or U+0080-U+009F in UTF-8), every other sequence and every byte that
    is not UTF-8 is a problem;
  - a move, an erase or a scroll region that reaches outside the window,
    and a glyph written while the terminal holds a pending wrap (it would
    wrap, and on the last row scroll the whole screen);
  - at the end: the cursor outside the window, colours left set, or a
    scroll region left in place.
A bell is a problem too: it belongs on standard output, so the runs
checked here have standard output elsewhere.
"""

import re

# Code page 437's glyphs as the terminal build shows them: the graphic
# forms of 0x00-0x1F and 0x7F, ASCII, and the upper half.
CP437_GLYPHS = frozenset(
    " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
    + "".join(chr(c) for c in range(0x20, 0x7F)) + "⌂"
    + bytes(range(0x80, 0x100)).decode("cp437"))

_SGR_VALUES = {0, 5, 25} | set(range(30, 38)) | set(range(40, 48)) | set(range(90, 98))
_CSI = re.compile(rb"\x1b\[([0-9;]*)([\x40-\x7e])")
_NUMBER = re.compile(r"[0-9]*\Z")


def _parameters(text):
    """The numbers of a parameter string; None where one is left out."""
    if text == "":
        return []
    parts = text.split(";")
    if not all(_NUMBER.match(part) for part in parts):
        return None
    return [int(part) if part else None for part in parts]


class _Terminal:
    def __init__(self, columns, rows):
        self.columns, self.rows = columns, rows
        self.row = self.column = 0  # the cursor, 0-based
        self.pending_wrap = False
        self.region = None  # (top, bottom), 1-based, while one is set
        self.coloured = False  # an SGR other than a reset is in force
        self.problems = []

    def problem(self, at, text):
        self.problems.append("byte %d: %s" % (at, text))

    def glyph(self, at, character):
        if character not in CP437_GLYPHS:
            self.problem(at, "not a code page 437 glyph: U+%04X" % ord(character))
        if self.pending_wrap:
            self.problem(at, "glyph %r after the last column: the terminal wraps" % character)
        if self.column == self.columns - 1:
            self.pending_wrap = True
        else:
            self.column += 1

    def sequence(self, at, text, final):
        numbers = _parameters(text)
        if numbers is None:
            self.problem(at, "parameters %r" % text)
            return
        one = numbers[0] if len(numbers) == 1 and numbers[0] is not None else None
        if final == "H" and len(numbers) <= 2:
            row, column = (numbers + [None, None])[:2]
            row, column = row or 1, column or 1
            if not (1 <= row <= self.rows and 1 <= column <= self.columns):
                self.problem(at, "cursor moved to (%d, %d), outside the window" % (column, row))
            self.row, self.column = row - 1, column - 1
            self.pending_wrap = False
        elif final == "C" and len(numbers) <= 1:
            count = one or 1
            if self.column + count >= self.columns:
                self.problem(at, "cursor forward %d from column %d, past the edge"
                             % (count, self.column + 1))
            self.column = min(self.column + count, self.columns - 1)
            self.pending_wrap = False
        elif final == "m":
            if not all(n is None or n in _SGR_VALUES for n in numbers):
                self.problem(at, "SGR parameters %r" % text)
            # Parameters apply in order; ESC [ m alone is a reset.
            for n in numbers or [None]:
                self.coloured = n not in (0, None)
        elif final == "J" and numbers == [2]:
            pass
        elif final == "X" and one is not None:
            if self.column + one > self.columns:
                self.problem(at, "erase of %d cells from column %d, past the edge"
                             % (one, self.column + 1))
        elif final == "r" and (numbers == [] or len(numbers) == 2 and None not in numbers):
            if numbers:
                top, bottom = numbers
                if not 1 <= top < bottom <= self.rows:
                    self.problem(at, "scroll region %d to %d in %d rows" % (top, bottom, self.rows))
                self.region = (top, bottom)
            else:
                self.region = None
            self.row = self.column = 0
            self.pending_wrap = False
        elif final == "S" and one is not None and one >= 1:
            top, bottom = self.region or (1, self.rows)
            if one > bottom - top:
                self.problem(at, "scroll by %d in a region of %d rows" % (one, bottom - top + 1))
        else:
            self.problem(at, "sequence ESC [ %s %s" % (text, final))


def check(sent, columns, rows):
    terminal = _Terminal(columns, rows)
    at = 0
    while at < len(sent):
        byte = sent[at]
        if byte == 0x1B:
            match = _CSI.match(sent, at)
            if not match:
                terminal.problem(at, "escape not followed by a known sequence: %r"
                                 % sent[at:at + 8])
                at += 1
                continue
            terminal.sequence(at, match.group(1).decode("ascii"), match.group(2).decode("ascii"))
            at = match.end()
        elif byte < 0x20 or byte == 0x7F:
            terminal.problem(at, "control byte 0x%02X" % byte)
            at += 1
        else:
            length = 1 if byte < 0x80 else 2 if 0xC2 <= byte <= 0xDF else \
                3 if 0xE0 <= byte <= 0xEF else 4 if 0xF0 <= byte <= 0xF4 else 0
            try:
                character = sent[at:at + length].decode("utf-8") if length else ""
            except UnicodeDecodeError:
                character = ""
            if len(character) != 1:
                terminal.problem(at, "not UTF-8: %r" % sent[at:at + 4])
                at += 1
                continue
            if 0x80 <= ord(character) <= 0x9F:
                terminal.problem(at, "C1 control U+%04X in UTF-8" % ord(character))
            else:
                terminal.glyph(at, character)
            at += length
    if not (0 <= terminal.row < rows and 0 <= terminal.column < columns):
        terminal.problem(at, "cursor left at (%d, %d), outside the window"
                         % (terminal.column + 1, terminal.row + 1))
    if terminal.coloured:
        terminal.problem(at, "colours left set at the end")
    if terminal.region:
        terminal.problem(at, "scroll region %d to %d left set at the end" % terminal.region)
    return terminal.problems
