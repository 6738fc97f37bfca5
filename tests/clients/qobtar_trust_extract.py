#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: extract.

  qobtar_trust_extract.py QOBTAR
      an extract interrupted mid-member (from a FIFO: qobtar blocked in a
      read) and on a full disk: the earlier file untouched or nothing,
      never a file that looks whole; qobtar ends soon after the signal.
      An earlier entry of another kind than the member, and names as long
      as a name can be: the tree GNU tar leaves; a member that cannot be
      made leaves the earlier entry.

Run as qobtar_trust_extract on the system's libarchive and as
qobtar_trust_extract-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import gzip
import lzma
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time

sys.dont_write_bytecode = True

from qobtar_support import (EARLIER_MTIME, MTIME, check, check_no_fake, check_tree,  # noqa: E402
                            disk_reason, env, file_entry, finish, main, member, open_writer,
                            random_bytes, remount_read_only, run, says, small_disk, snapshot,
                            start, tar_bytes, wait_signalled, write_bytes)


MEMBER_SIZE = 1 << 20


def extract_interrupted(top, signals, earlier, compressor=None):
    """qobtar -x from a FIFO fed a member's first half, then SIGNALS: the
    earlier file untouched (EARLIER) or nothing. COMPRESSOR: the archive is
    compressed, and its decoding thread waits for input when the signal
    comes."""
    what = "extract interrupted by " + "+".join(signal.Signals(n).name for n in signals) \
        + (" over an earlier file" if earlier else "") + (f" ({compressor})" if compressor else "")
    work = os.path.join(top, "extract-" + "-".join(str(n) for n in signals) + ("-earlier" if earlier else "")
                        + (compressor or ""))
    into = os.path.join(work, "into")
    os.makedirs(into)
    data = random_bytes(MEMBER_SIZE, 5)
    archive = tar_bytes([(b"done.txt", b"complete\n"), (b"member.bin", data)])
    if compressor == "gzip":
        archive = gzip.compress(archive, compresslevel=1, mtime=0)
    elif compressor == "xz":
        archive = lzma.compress(archive, preset=0)
    if earlier:
        write_bytes(os.path.join(into, "member.bin"), b"earlier\n", mode=0o600, mtime=EARLIER_MTIME)
    fifo = os.path.join(work, "in.tar")
    os.mkfifo(fifo)
    process = start(["-y", "-xf", fifo, "-C", into], work)
    feed = open_writer(fifo, process)
    if feed is None:
        check(False, f"{what}: qobtar never opened the FIFO (status {process.poll()})")
        finish(what, process)
        return None
    try:
        try:
            os.write(feed, archive[:1024 + 512 + MEMBER_SIZE // 2])
        except BrokenPipeError:
            check(False, f"{what}: qobtar stopped reading before the member's middle")
        time.sleep(0.5)  # qobtar has read what it was given and waits for more
        for i, number in enumerate(signals):
            if i:
                time.sleep(0.05)
            process.send_signal(number)
        took = wait_signalled(what, process, signals[-1], time.monotonic())
    finally:
        os.close(feed)  # lets a qobtar that ignored the signal go on
    finish(what, process)
    after = snapshot(into)
    if len(signals) > 1:
        # A second signal ends it at once, after the same clean-up.
        left = [n for n in after if n not in ("done.txt", "member.bin")]
        check(not left, f"{what}: left behind: {left}")
        check_no_fake(what, into, {"member.bin": data})
        return took
    expected = {"done.txt": file_entry(b"complete\n", 0o644, MTIME)}
    if earlier:
        expected["member.bin"] = file_entry(b"earlier\n", 0o600, EARLIER_MTIME)
    check_tree(what, expected, after)
    check_no_fake(what, into, {"member.bin": data})
    return took


def extract_on_small_disk(top, read_only):
    what = "extract into a read-only directory" if read_only else "extract on a full disk"
    work = os.path.join(top, "extract-ro" if read_only else "extract-full")
    with small_disk(work) as disk:
        if disk is None:
            return
        big = random_bytes(2 << 20, 11)
        archive = os.path.join(work, "big.tar")
        write_bytes(archive, tar_bytes([(b"member.bin", big), (b"fresh.bin", big[::-1])]))
        write_bytes(os.path.join(disk, "member.bin"), b"earlier\n", mode=0o600, mtime=EARLIER_MTIME)
        if read_only:
            remount_read_only(disk)
        before = snapshot(disk)
        status, _, err = run(what, ["-y", "-xf", archive, "-C", disk], work)
        check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
        reason = disk_reason(read_only)
        check(says(err, reason), f"{what}: the reason ({reason}) not said: {err!r}")
        check(says(err, "member.bin"), f"{what}: the member not named: {err!r}")
        after = snapshot(disk)
        check_tree(what, before, after, theirs="before")
        check_no_fake(what, disk, {"member.bin": big, "fresh.bin": big[::-1]})


def earlier_file(d):
    write_bytes(os.path.join(d, "x"), b"earlier\n", mode=0o600, mtime=EARLIER_MTIME)


def earlier_directory(d, full=False):
    os.mkdir(os.path.join(d, "x"))
    if full:
        write_bytes(os.path.join(d, "x", "inside"), b"kept\n")


def earlier_link(d):
    os.mkdir(os.path.join(d, "real"))
    os.symlink("real", os.path.join(d, "x"))


def earlier_special(kind):
    def make(d):
        if kind == stat.S_IFIFO:
            os.mkfifo(os.path.join(d, "x"))
        else:
            os.mknod(os.path.join(d, "x"), 0o644 | kind, os.makedev(1, 3))
    return make


# An earlier entry named x, and what the archive has there.
KIND_CHANGES = [
    ("a file where the archive has a directory", earlier_file,
     [member(b"x", tarfile.DIRTYPE), member(b"x/f", tarfile.REGTYPE, b"inside\n")]),
    ("a file where the archive has an empty directory", earlier_file,
     [member(b"x", tarfile.DIRTYPE)]),
    ("a file where the archive has a FIFO", earlier_file, [member(b"x", tarfile.FIFOTYPE)]),
    ("a file where the archive has a device", earlier_file, [member(b"x", tarfile.CHRTYPE)]),
    ("a file where the archive has a symlink", earlier_file,
     [member(b"x", tarfile.SYMTYPE, b"elsewhere")]),
    ("a file where the archive has a hard link", earlier_file,
     [member(b"y", tarfile.REGTYPE, b"linked\n"), member(b"x", tarfile.LNKTYPE, b"y")]),
    ("an empty directory where the archive has a file", earlier_directory,
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("an empty directory where the archive has a symlink", earlier_directory,
     [member(b"x", tarfile.SYMTYPE, b"elsewhere")]),
    ("a full directory where the archive has a file", lambda d: earlier_directory(d, True),
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a full directory where the archive has a FIFO", lambda d: earlier_directory(d, True),
     [member(b"x", tarfile.FIFOTYPE)]),
    ("a symlink to a directory where the archive has a directory", earlier_link,
     [member(b"x", tarfile.DIRTYPE), member(b"x/f", tarfile.REGTYPE, b"inside\n")]),
    ("a symlink where the archive has a file", earlier_link,
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a FIFO where the archive has a file", earlier_special(stat.S_IFIFO),
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a device where the archive has a file", earlier_special(stat.S_IFCHR),
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a device where the archive has a directory", earlier_special(stat.S_IFCHR),
     [member(b"x", tarfile.DIRTYPE)]),
]


def extract_over_other_kinds(top):
    """Each change of kind: qobtar leaves the tree GNU tar leaves, and fails
    where GNU tar fails."""
    if not shutil.which("tar"):
        print("  skipped: no GNU tar to compare changes of kind with")
        return
    for number, (what, make_earlier, members) in enumerate(KIND_CHANGES):
        if os.geteuid() != 0 and any(m[2:3] == (tarfile.CHRTYPE,) for m in members) \
                or os.geteuid() != 0 and "device" in what:
            continue  # devices are root's to make
        what = "extract over " + what
        work = os.path.join(top, f"kinds-{number}")
        archive = os.path.join(work, "a.tar")
        os.makedirs(work)
        write_bytes(archive, tar_bytes(members, format=tarfile.GNU_FORMAT))
        trees = {}
        for tool in ("gnu", "qobtar"):
            into = os.path.join(work, tool)
            os.mkdir(into)
            make_earlier(into)
            for directory, dirs, files in os.walk(into):  # the same times in both trees
                for name in dirs + files:
                    os.utime(os.path.join(directory, name), (EARLIER_MTIME, EARLIER_MTIME),
                             follow_symlinks=False)
            if tool == "gnu":
                done = subprocess.run(["tar", "-xf", archive, "-C", into], env=env(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                status, err = done.returncode, done.stderr
            else:
                status, _, err = run(what, ["-y", "-xf", archive, "-C", into], work)
            trees[tool] = (status, snapshot(into, links=True))
            if tool == "qobtar":
                check(status in (0, 1), f"{what}: status {status}: {err!r}")
                check(status == 0 or says(err, "x"), f"{what}: the member not named: {err!r}")
        (gnu_status, gnu_tree), (status, found) = trees["gnu"], trees["qobtar"]
        check((status == 0) == (gnu_status == 0),
              f"{what}: status {status} where GNU tar's is {gnu_status}")
        check_tree(what, gnu_tree, found, theirs="GNU tar")


def extract_cannot_make(top):
    """A member that cannot be made (no inode left) leaves the entry of
    another kind it would replace, where GNU tar removes it first."""
    what = "extract with no inode left"
    work = os.path.join(top, "extract-inodes")
    with small_disk(work, inodes=8) as disk:
        if disk is None:
            return
        for name in ("x", "y", "z"):
            write_bytes(os.path.join(disk, name), b"earlier " + name.encode() + b"\n",
                        mode=0o600, mtime=EARLIER_MTIME)
        filler = 0
        while True:  # every inode taken
            try:
                write_bytes(os.path.join(disk, f"fill{filler}"), b"")
            except OSError:
                break
            filler += 1
        archive = os.path.join(work, "a.tar")
        write_bytes(archive, tar_bytes([member(b"x", tarfile.DIRTYPE),
                                        member(b"y", tarfile.FIFOTYPE),
                                        member(b"z", tarfile.SYMTYPE, b"elsewhere")],
                                       format=tarfile.GNU_FORMAT))
        before = snapshot(disk)
        status, _, err = run(what, ["-y", "-xf", archive, "-C", disk], work)
        check(status == 1, f"{what}: status {status}, not 1")
        for name in ("x", "y", "z"):
            check(says(err, name, "No space left on device"),
                  f"{what}: {name} and the reason not said: {err!r}")
        after = snapshot(disk)
        check_tree(what, before, after, theirs="before")


def extract_long_names(top):
    """A member whose name is as long as a name can be replaces an earlier
    file, as with GNU tar."""
    what = "extract of a 255-byte name over an earlier file"
    work = os.path.join(top, "extract-long")
    name = b"n" * 255
    archive = os.path.join(work, "a.tar")
    os.makedirs(work)
    write_bytes(archive, tar_bytes([(name, b"new\n"), (b"d/" + name, b"deeper\n")],
                                   format=tarfile.PAX_FORMAT))
    trees = {}
    for tool in ("gnu", "qobtar"):
        if tool == "gnu" and not shutil.which("tar"):
            continue
        into = os.path.join(work, tool)
        os.makedirs(os.path.join(into, "d"))
        write_bytes(os.path.join(into, name.decode()), b"stale\n", mtime=EARLIER_MTIME)
        write_bytes(os.path.join(into, "d", name.decode()), b"stale\n", mtime=EARLIER_MTIME)
        if tool == "gnu":
            subprocess.run(["tar", "-xf", archive, "-C", into], env=env(), check=True)
        else:
            status, _, err = run(what, ["-y", "-xf", archive, "-C", into], work)
            check(status == 0 and not err, f"{what}: status {status}: {err!r}")
        trees[tool] = {k: v for k, v in snapshot(into, links=True).items() if k != "d"}
    found = trees["qobtar"]
    check(found.get(name.decode(), ("absent",))[:2] == ("file", b"new\n")
          and found.get("d/" + name.decode(), ("absent",))[:2] == ("file", b"deeper\n"),
          f"{what}: on disk: {sorted((k[:10], str(v)[:40]) for k, v in found.items())}")
    if "gnu" in trees:
        check(found == trees["gnu"], f"{what}: the tree differs from GNU tar's")


def test_extract(top):
    for signals, earlier in (((signal.SIGINT,), True), ((signal.SIGINT,), False),
                             ((signal.SIGTERM,), True), ((signal.SIGHUP,), True),
                             ((signal.SIGINT, signal.SIGINT), True)):
        extract_interrupted(top, signals, earlier)
    # The random member hardly compresses: half the bytes stop in its middle.
    extract_interrupted(top, (signal.SIGINT,), True, "gzip")
    extract_interrupted(top, (signal.SIGTERM,), False, "xz")
    for read_only in (False, True):
        extract_on_small_disk(top, read_only)
    extract_over_other_kinds(top)
    extract_cannot_make(top)
    extract_long_names(top)


if __name__ == "__main__":
    sys.exit(main(__doc__, test_extract, prefix="qobtar-trust-extract."))
