#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: loops.

  qobtar_trust_loops.py QOBTAR
      archives on which the library makes no progress: an end with a
      message and status 1, and no flood on stderr.

Run as qobtar_trust_loops on the system's libarchive and as
qobtar_trust_loops-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import gzip
import os
import sys

sys.dont_write_bytecode = True

from qobtar_support import (both32, check, finish, interrupt_when_stuck, iso_image,  # noqa: E402
                            main, open_writer, read_refused, says, start, tar_bytes,
                            write_bytes)


def test_loops(top):
    """Each archive: -t and -x end with status 1 and a message naming the
    archive, stderr stays small; and a run signalled while the library is
    stuck ends by the signal at once. (A libarchive that sees the loop in the
    first header fails the open instead: status 2, which says as much.)"""
    work = os.path.join(top, "work")
    outside = os.path.join(top, "outside")
    os.makedirs(work)
    os.makedirs(outside)
    for name, data, stderr_limit in LOOPS:
        path = os.path.join(work, name)
        write_bytes(path, data())
        for mode, _, err in read_refused(name, path, work):
            check(len(err) <= stderr_limit,
                  f"{mode} {name}: {len(err)} bytes on stderr, over {stderr_limit}")
        interrupt_when_stuck(f"-t {name} signalled", ["-y", "-tf", path], work)
    # Compressed, from a pipe that stays open: the decoding thread waits
    # for input while the library loops on what it has; that is a stall.
    what = "-t ce-loop.iso.gz from a stalled pipe"
    fifo = os.path.join(work, "stalled.iso.gz")
    os.mkfifo(fifo)
    process = start(["-y", "-tf", fifo], work)
    feed = open_writer(fifo, process)
    try:
        if check(feed is not None, f"{what}: qobtar never opened the FIFO"):
            os.write(feed, gzip.compress(iso_ce_loop(), mtime=0))
            status, _, err = finish(what, process)
            check(status in (1, 2) and says(err, "stalled.iso.gz"),
                  f"{what}: status {status}: {err[:300]!r}")
        else:
            finish(what, process)
    finally:
        if feed is not None:
            os.close(feed)
    check(os.listdir(outside) == [], f"loops: written outside the target: {os.listdir(outside)}")


def repeated_damage():
    """Two thousand damaged headers in a row between two good members: one
    message with a count, not two thousand."""
    good = tar_bytes([(b"first.txt", b"1\n")])[:1024]
    last = tar_bytes([(b"third.txt", b"3\n")])
    return good + b"\x55" * 512 * 2000 + last


def iso_ce_loop():
    """An ISO 9660 image whose Rock Ridge continuation area continues in
    itself: libarchive reads the same block for ever inside one call."""
    root, area, data = 20, 21, 22
    continue_here = b"CE\x1c\x01" + both32(area) + both32(0) + both32(28)
    return iso_image(24, root, b"LOOP.;1", b"loop\n", data,
                     root_use=b"SP\x07\x01\xbe\xef\x00RR\x05\x01\x81", file_use=continue_here,
                     areas={area: continue_here})


# name, bytes, the most that stderr may hold
LOOPS = [("ce-loop.iso", iso_ce_loop, 64 * 1024), ("repeated-damage.tar", repeated_damage, 4096)]


if __name__ == "__main__":
    sys.exit(main(__doc__, test_loops, prefix="qobtar-trust-loops."))
