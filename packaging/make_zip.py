#!/usr/bin/env python3
"""Writes a zip whose every local header holds the entry's CRC-32 and sizes.

    make_zip.py OUTPUT LIST

LIST holds one entry a line: its name in the zip, a tab, the file it comes
from. The entries go in sorted by name, each directory (NAME/) before what
it holds, files deflated, directories stored. Nothing else the format
allows appears: no data descriptors (general-purpose flag bit 3 clear), no
extra fields, no zip64, no comments.

That is what FreeDOS's package tools need: FDINST and FDNPKG walk the local
headers one after another, taking each entry's length from its own header,
so an entry whose sizes follow its data in a descriptor (as CPack's and
libarchive's zip writers make them) leaves them inside compressed data.
Python's zipfile writes the sizes into the local header whenever the output
can be seeked, as here; the program checks the result all the same before
it puts OUTPUT in place.

The times are SOURCE_DATE_EPOCH's (UTC) when it is set, so that the same
files give the same zip, else each file's modification time (local time,
as DOS keeps it). Exit status 0, or 1 with a message naming the file.
"""

import os
import struct
import sys
import time
import zipfile
import zlib

LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")
LOCAL_SIGNATURE = 0x04034B50
DATA_DESCRIPTOR_FLAG = 0x0008
# A zip's times start in 1980 and count seconds in twos.
EARLIEST = (1980, 1, 1, 0, 0, 0)


def read_list(path):
    """[(name, source)]: the LIST file's entries."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            name, tab, source = line.partition("\t")
            if not tab or not name or name.startswith("/") or name.endswith("/") or \
                    ".." in name.split("/"):
                raise ValueError("%s:%d: not NAME<tab>FILE: %r" % (path, number, line))
            entries.append((name, source))
    names = [name for name, _ in entries]
    if len(set(names)) != len(names):
        raise ValueError("%s: a name appears twice" % path)
    return entries


def entry_time(source):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    stamp = time.gmtime(int(epoch)) if epoch else time.localtime(os.stat(source).st_mtime)
    return max(EARLIEST, tuple(stamp[:6]))


def directories(names):
    """Every directory the names lie in, as NAME/."""
    found = set()
    for name in names:
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            found.add("/".join(parts[:depth]) + "/")
    return found


def write_zip(path, entries):
    sources = dict(entries)
    latest = max((entry_time(source) for source in sources.values()), default=EARLIEST)
    with zipfile.ZipFile(path, "w") as archive:
        for name in sorted(set(sources) | directories(sources)):
            if name.endswith("/"):
                info = zipfile.ZipInfo(name, latest)
                info.external_attr = (0o40755 << 16) | 0x10  # and MS-DOS's directory bit
                archive.writestr(info, b"", zipfile.ZIP_STORED)
                continue
            info = zipfile.ZipInfo(name, entry_time(sources[name]))
            executable = os.stat(sources[name]).st_mode & 0o111
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            with open(sources[name], "rb") as f:
                archive.writestr(info, f.read(), zipfile.ZIP_DEFLATED, 9)


def check_local_headers(path):
    """Walks the local headers in order, as FDINST does: every entry's header
    must hold its sizes and CRC, and its data must match them."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while data[at:at + 4] == struct.pack("<I", LOCAL_SIGNATURE):
        (_, _, flags, method, _, _, crc, packed, size, name_length,
         extra_length) = LOCAL_HEADER.unpack_from(data, at)
        name = data[at + LOCAL_HEADER.size:at + LOCAL_HEADER.size + name_length]
        start = at + LOCAL_HEADER.size + name_length + extra_length
        body = data[start:start + packed]
        if flags & DATA_DESCRIPTOR_FLAG or extra_length or len(body) != packed:
            raise ValueError("%s: entry %r: flags %#x, extra %d, %d of %d bytes" %
                             (path, name, flags, extra_length, len(body), packed))
        plain = zlib.decompress(body, -15) if method == zipfile.ZIP_DEFLATED else body
        if len(plain) != size or zlib.crc32(plain) != crc:
            raise ValueError("%s: entry %r: size or CRC differ from its header" % (path, name))
        at = start + packed
    if data[at:at + 4] != b"PK\x01\x02":
        raise ValueError("%s: no central directory after the local entries" % path)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: make_zip.py OUTPUT LIST\n")
        return 1
    output, listing = sys.argv[1:]
    partial = output + ".part"
    try:
        write_zip(partial, read_list(listing))
        check_local_headers(partial)
        os.replace(partial, output)
    except (OSError, ValueError, zlib.error) as e:
        sys.stderr.write("make_zip.py: %s\n" % e)
        if os.path.exists(partial):
            os.remove(partial)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
