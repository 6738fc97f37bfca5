"""Whole 80x25 screens: the expected pictures of tests/fixtures, and the
comparison of a screen read back from a terminal with one of them.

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


def with_cells(picture, changes):
    """The picture with text put in at (column, row), 1-based, same colours."""
    cells = list(picture.cells)
    for (column, row), text in changes.items():
        line = cells[row - 1]
        cells[row - 1] = line[:column - 1] + text + line[column - 1 + len(text):]
    return picture._replace(cells=cells)


def render(picture):
    """The picture as text in the fixture format; '?' marks unknown colours."""
    out = ["|%s|" % row for row in picture.cells]
    out.append("cursor %d %d" % picture.cursor)
    values = sorted({value for row in picture.attributes for value in row if value is not None})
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
