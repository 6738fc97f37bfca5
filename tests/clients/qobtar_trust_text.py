#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: text.

  qobtar_trust_text.py QOBTAR
      names, link targets and library messages with terminal controls,
      C1 controls and bytes that are not UTF-8: what is listed, what is
      said, what lands on disk inside and outside the target.

Run as qobtar_trust_text on the system's libarchive and as
qobtar_trust_text-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import os
import struct
import sys
import tarfile
import zipfile

sys.dont_write_bytecode = True

from qobtar_support import (check, main, octal_escapes, read_args, read_bytes, run,  # noqa: E402
                            says, tar_bytes, write_bytes)


NAMES = [
    (b"\x1b]0;pwned\x07\x1b[2J", r"\033]0;pwned\007\033[2J"),  # retitle, clear
    ("csi-\u009b2J".encode(), r"csi-\302\2332J"),  # C1 CSI
    (b"caf\xff", r"caf\377"),  # not UTF-8
    (b"two\nlines", r"two\012lines"),
    (b"del\x7f", r"del\177"),
    ("d\u00e9j\u00e0 \u263a".encode(), "d\u00e9j\u00e0 \u263a"),  # UTF-8 as it is
]
EVIL_TARGET = b"\x1b]0;pwned\x07gone"


def test_text(top):
    work = os.path.join(top, "work")
    outside = os.path.join(top, "outside")
    os.makedirs(work)
    os.makedirs(outside)

    # Names: listed escaped, extracted as they are.
    names = os.path.join(work, "names.tar")
    members = [(raw, b"content of %d\n" % i) for i, (raw, _) in enumerate(NAMES)]
    members.append((b"esc-link", b"", tarfile.SYMTYPE, EVIL_TARGET))
    write_bytes(names, tar_bytes(members))
    status, out, err = run("-t names", ["-y", "-tf", names], work)
    check(status == 0, f"-t names: status {status}, not 0: {err!r}")
    lines = octal_escapes(out.decode("utf-8", "replace")).split("\n")
    for raw, shown in NAMES:
        check(shown in lines, f"-t names: {raw!r} not listed as {shown!r}: {lines}")
    into = os.path.join(work, "names-into")
    os.makedirs(into)
    status, out, err = run("-x names", ["-y", "-xf", names, "-C", into], work)
    check(status == 0, f"-x names: status {status}, not 0: {err!r}")
    for i, (raw, _) in enumerate(NAMES):
        path = os.path.join(into.encode(), raw)
        check(os.path.isfile(path) and read_bytes(path) == b"content of %d\n" % i,
              f"-x names: {raw!r} not extracted as it is")
    link = os.path.join(into.encode(), b"esc-link")
    check(os.path.islink(link) and os.readlink(link) == EVIL_TARGET,
          "-x names: the link with escapes in its target not made as it is")

    # Library messages quoting an archive's text; an archive's own name.
    quoted = os.path.join(work, "quoted.tar")
    write_bytes(quoted, tar_bytes([(b"ok.txt", b"ok\n"),
                                   (b"hard", b"", tarfile.LNKTYPE, EVIL_TARGET)]))
    into = os.path.join(work, "quoted-into")
    os.makedirs(into)
    status, _, err = run("-x hard link to an escaped target", ["-y", "-xf", quoted, "-C", into], work)
    check(status == 1, f"-x hard link to an escaped target: status {status}, not 1")
    check(says(err, r"\033]0;pwned\007gone"),
          f"-x hard link to an escaped target: the target is not named, escaped: {err!r}")

    missing = os.path.join(work.encode(), b"\x1b[2Jmissing\xff.tar")
    for mode in ("-t", "-x"):
        status, _, err = run(f"{mode} of a missing archive with escapes in its name",
                             ["-y", mode + "f", missing.decode("utf-8", "surrogateescape")], work)
        check(status == 2, f"{mode} missing archive: status {status}, not 2")
        check(says(err, r"\033[2Jmissing\377.tar", "No such file or directory"),
              f"{mode} missing archive: its escaped name and the reason not said: {err!r}")

    # A library message that ends with a line feed: "ZIP uncompressed data
    # is wrong size (...)\n".
    wrong = os.path.join(work, "wrong-size.zip")
    with zipfile.ZipFile(wrong, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("sized.txt", b"hello" * 100)
        z.writestr("after.txt", b"after\n")
    data = bytearray(read_bytes(wrong))
    struct.pack_into("<I", data, 22, 499)  # the local header's size
    central = data.index(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 499)
    write_bytes(wrong, data)
    for mode in ("-t", "-x"):
        status, _, err = run(f"{mode} wrong-size.zip", read_args(mode, wrong, into), work)
        check(status == 1, f"{mode} wrong-size.zip: status {status}, not 1")
        check(says(err, "sized.txt"), f"{mode} wrong-size.zip: the member not named: {err!r}")

    check(os.listdir(outside) == [], f"text: written outside the target: {os.listdir(outside)}")


if __name__ == "__main__":
    sys.exit(main(__doc__, test_text, prefix="qobtar-trust-text."))
