"""Whole 80x25 screens: the expected pictures of tests/fixtures, and the
comparison of a screen read back from a terminal or from video memory with
one of them.

A picture is a Picture(cells, cursor, attributes):
  cells       25 strings of 80 characters, each cell as its code page 437
              glyph (as the fixture files write them);
  cursor      (column, row), 1-based;
  attributes  25 lists of 80 PC attribute bytes. A terminal that cannot
              report a cell's colours gives None there.
"""

import collections

ROWS = 25
COLUMNS = 80

Picture = collections.namedtuple("Picture", "cells cursor attributes")

# Code page 437's glyphs for 00h-1Fh and 7Fh as the PC shows them (00h a
# blank); Python's cp437 codec maps those bytes to control characters.
_LOW_GLYPHS = (" \u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640"
               "\u266a\u266b\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191"
               "\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc")
_DEL_GLYPH = "\u2302"


def _row(line, where):
    if len(line) != COLUMNS + 2 or line[0] != "|" or line[-1] != "|":
        raise ValueError("%s: not a row of %d cells between bars: %r" % (where, COLUMNS, line))
    return line[1:-1]


def parse(text, where="picture"):
    """The picture in the fixture format (see tests/fixtures/README.md)."""
    lines = text.split("\n")
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    cells = [_row(line, where) for line in lines[:ROWS]]
    at = ROWS
    word, column, row = lines[at].split()
    if word != "cursor":
        raise ValueError("%s: expected the cursor line, found %r" % (where, lines[at]))
    cursor = (int(column), int(row))
    at += 1
    words = lines[at].split()
    if words[0] != "attributes":
        raise ValueError("%s: expected the attributes line, found %r" % (where, lines[at]))
    if len(words) == 2 and "=" not in words[1]:
        attributes = [[int(words[1], 16)] * COLUMNS for _ in range(ROWS)]
    else:
        legend = {}
        for entry in words[1:]:
            symbol, value = entry.split("=")
            legend[symbol] = int(value, 16)
        rows = [_row(line, where) for line in lines[at + 1:at + 1 + ROWS]]
        attributes = [[legend[symbol] for symbol in row] for row in rows]
    return Picture(cells, cursor, attributes)


def load(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)


def glyph(byte):
    """A character byte as the PC shows it."""
    if byte < 0x20:
        return _LOW_GLYPHS[byte]
    if byte == 0x7F:
        return _DEL_GLYPH
    return bytes([byte]).decode("cp437")


def from_video(video, column, row):
    """The picture of text mode video memory (character and attribute byte
    per cell, row by row) with the cursor at 0-based (column, row)."""
    cells = ["".join(glyph(video[2 * (r * COLUMNS + c)]) for c in range(COLUMNS))
             for r in range(ROWS)]
    attributes = [[video[2 * (r * COLUMNS + c) + 1] for c in range(COLUMNS)]
                  for r in range(ROWS)]
    return Picture(cells, (column + 1, row + 1), attributes)


def with_cells(picture, changes):
    """The picture with text put in at (column, row), 1-based, same colours."""
    cells = list(picture.cells)
    for (column, row), text in changes.items():
        line = cells[row - 1]
        cells[row - 1] = line[:column - 1] + text + line[column - 1 + len(text):]
    return picture._replace(cells=cells)


def with_name(picture, name, placeholder="ARCH.EXT"):
    """The picture with a name where the placeholder stands; the name runs
    on over the blanks that follow it."""
    changes = {}
    for row, line in enumerate(picture.cells, 1):
        at = line.find(placeholder)
        if at >= 0:
            changes[(at + 1, row)] = name.ljust(len(placeholder))
    return with_cells(picture, changes)


def render(picture):
    """The picture as text in the fixture format; '?' marks unknown colours."""
    out = ["|%s|" % row for row in picture.cells]
    out.append("cursor %d %d" % picture.cursor)
    values = sorted({value for row in picture.attributes for value in row if value is not None})
    if len(values) == 1 and all(None not in row for row in picture.attributes):
        out.append("attributes %02X" % values[0])
        return "\n".join(out)
    symbols = {value: ".#+*@=%&"[i] if i < 8 else "!" for i, value in enumerate(values)}
    symbols[None] = "?"
    out.append("attributes " + " ".join("%s=%02X" % (symbols[v], v) for v in values))
    out += ["|%s|" % "".join(symbols[v] for v in row) for row in picture.attributes]
    return "\n".join(out)


def differences(expected, actual):
    """What differs, as readable lines; empty when the screens agree.
    Cells whose colours the terminal did not report are compared by
    character only."""
    found = []
    for row in range(ROWS):
        if expected.cells[row] != actual.cells[row]:
            found.append("row %d: expected |%s|" % (row + 1, expected.cells[row]))
            found.append("        actual   |%s|" % actual.cells[row])
        for column in range(COLUMNS):
            seen = actual.attributes[row][column]
            wanted = expected.attributes[row][column]
            if seen is not None and seen != wanted:
                found.append("cell (%d, %d): attribute %02X, expected %02X"
                             % (column + 1, row + 1, seen, wanted))
    if expected.cursor != actual.cursor:
        found.append("cursor at %s, expected %s" % (actual.cursor, expected.cursor))
    return found
