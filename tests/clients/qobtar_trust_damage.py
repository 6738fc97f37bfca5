#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: damage.

  qobtar_trust_damage.py QOBTAR
      a damaged header in the middle, a member without a usable name, a
      warning, a flipped bit, a cut or a wrong gzip trailer: each is said,
      naming the archive, with status 1 in -t and -x alike.

Run as qobtar_trust_damage on the system's libarchive and as
qobtar_trust_damage-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import gzip
import os
import struct
import sys
import tarfile

sys.dont_write_bytecode = True

from qobtar_support import (check, check_no_fake, main, read_args, run, says,  # noqa: E402
                            tar_bytes, write_bytes)


def damaged_header():
    data = bytearray(tar_bytes([(b"first.txt", b"1\n"), (b"second.txt", b"2" * 100),
                                (b"third.txt", b"3\n")]))
    data[1024 + 148] ^= 1  # the second header's checksum
    return bytes(data)


def empty_name():
    return tar_bytes([(b"first.txt", b"1\n"), (b"", b"nameless\n"), (b"third.txt", b"3\n")])


def unconvertible_name():
    """A pax header whose path is not UTF-8 (and says it is): libarchive
    warns that it cannot convert it."""
    data = tar_bytes([(b"first.txt", b"1\n"), ("second-\u00e9.txt".encode(), b"2\n"),
                      (b"third.txt", b"3\n")], format=tarfile.PAX_FORMAT)
    record = b"path=second-\xc3\xa9.txt\n"
    return data.replace(record, b"path=second-\xff\xfe.txt\n", 1)


# The gzip fixtures: stored deflate blocks, so a flipped bit in the member
# changes one byte of the data and nothing but the CRC-32 can tell.
GZ_DATA = bytes(range(256)) * 1024


def gz_tar():
    return gzip.compress(tar_bytes([(b"first.txt", b"1\n"), (b"data.bin", GZ_DATA),
                                    (b"third.txt", b"3\n")]), compresslevel=0, mtime=0)


def gz_flipped():
    data = bytearray(gz_tar())
    data[data.index(GZ_DATA[:256]) + 1000] ^= 0x10
    return bytes(data)


def gz_cut(keep):
    data = gz_tar()
    return data[:keep(len(data))]


def gz_trailer(offset, delta):
    data = bytearray(gz_tar())
    struct.pack_into("<I", data, len(data) - offset,
                     (struct.unpack_from("<I", data, len(data) - offset)[0] + delta) & 0xFFFFFFFF)
    return bytes(data)


# name, bytes, what a message must hold besides the archive's name (any one
# of them: the name before the member or its number), members that must
# still be listed and extracted.
DAMAGE = [
    ("bad-header.tar", damaged_header, ("first.txt", 2), ["first.txt", "third.txt"]),
    ("empty-name.tar", empty_name, ("first.txt", 2), ["first.txt", "third.txt"]),
    ("unconvertible-name.tar", unconvertible_name, ("first.txt", 2, "second-"),
     ["first.txt", "third.txt"]),
    ("flipped-bit.tar.gz", gz_flipped, ("",), ["first.txt", "third.txt"]),
    ("cut-in-member.tar.gz", lambda: gz_tar()[:gz_tar().index(GZ_DATA[:256]) + len(GZ_DATA) // 2], ("",),
     ["first.txt"]),
    ("cut-trailer.tar.gz", lambda: gz_cut(lambda n: n - 4), ("",), ["first.txt"]),
    ("no-trailer.tar.gz", lambda: gz_cut(lambda n: n - 8), ("",), ["first.txt"]),
    ("bad-length.tar.gz", lambda: gz_trailer(4, 1), ("",), ["first.txt", "data.bin", "third.txt"]),
    ("bad-crc.tar.gz", lambda: gz_trailer(8, 1), ("",), ["first.txt", "data.bin", "third.txt"]),
]


def test_damage(top):
    work = os.path.join(top, "work")
    outside = os.path.join(top, "outside")
    os.makedirs(work)
    os.makedirs(outside)
    for name, make, position, survivors in DAMAGE:
        path = os.path.join(work, name)
        write_bytes(path, make())
        into = os.path.join(work, name + "-into")
        os.makedirs(into)
        for mode in ("-t", "-x"):
            what = f"{mode} {name}"
            status, out, err = run(what, read_args(mode, path, into), work)
            check(status == 1, f"{what}: status {status}, not 1: {err!r}")
            check(any(says(err, name, part) for part in position),
                  f"{what}: no message names the archive"
                  + (f" and the member's position ({' or '.join(map(str, position))})"
                     if position != ("",) else "")
                  + f": {err!r}")
            if mode == "-t":
                listed = out.decode("utf-8", "replace").split("\n")
                for member in survivors:
                    check(member in listed, f"{what}: {member} not listed: {listed}")
        for member in survivors:
            check(os.path.isfile(os.path.join(into, member)), f"-x {name}: {member} not extracted")
        if name.startswith("cut-in-member"):
            check_no_fake(f"-x {name}", into, {"data.bin": GZ_DATA})
    check(os.listdir(outside) == [], f"damage: written outside the target: {os.listdir(outside)}")


if __name__ == "__main__":
    sys.exit(main(__doc__, test_damage, prefix="qobtar-trust-damage."))
