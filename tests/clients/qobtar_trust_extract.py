#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: extract.

  qobtar_trust_extract.py QOBTAR
      an extract interrupted mid-member (from a FIFO: qobtar blocked in a
      read) and on a full disk: the earlier file untouched or nothing,
      never a file that looks whole; qobtar ends soon after the signal.
      An earlier entry of another kind than the member, and names as long
      as a name can be: the tree GNU tar leaves; a member that cannot be
      made leaves the earlier entry. A directory swapped for a symbolic
      link to elsewhere and back by a second process while thousands of
      members are written into it, and every kind of member below a
      symbolic link in the archive or in the target: nothing written
      outside, each member not extracted named.

Run as qobtar_trust_extract on the system's libarchive and as
qobtar_trust_extract-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import gzip
import io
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
                            start, start_command, tar_bytes, wait_signalled, write_bytes)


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


# Swaps two names, atomically, over and over until the file STOP is there:
# a directory and a symbolic link to elsewhere trade places.
RACER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b, stop = (os.fsencode(arg) for arg in sys.argv[1:4])
while not os.path.exists(stop):
    for _ in range(200):
        libc.renameat2(-100, a, -100, b, 2)  # AT_FDCWD, RENAME_EXCHANGE
"""

RACE_SECONDS = 12  # for all the runs together
RACE_DIRECTORIES = 7


def race_archive(count):
    """d/, then COUNT members of every kind spread over d/s0 ... d/s6 in
    turn, so that each is named from a directory other than the last."""
    buffer = io.BytesIO()
    names = []
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, kind, data=b"", link="", pax=None):
            info = tarfile.TarInfo(name)
            info.type, info.linkname, info.mtime = kind, link, MTIME
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            info.pax_headers = pax or {}
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
            names.append(name)

        add("d", tarfile.DIRTYPE)
        for i in range(count):
            sub = f"d/s{i % RACE_DIRECTORIES}"
            kind = i % 10
            if kind == 5:
                add(f"{sub}/dir{i}", tarfile.DIRTYPE)
            elif kind == 6:
                add(f"{sub}/link{i}", tarfile.SYMTYPE, link=f"f{i - 1}")
            elif kind == 7:  # member i - 7 is a file in the same directory
                add(f"{sub}/hard{i}", tarfile.LNKTYPE, link=f"{sub}/f{i - 7}")
            elif kind == 8:
                add(f"{sub}/fifo{i}", tarfile.FIFOTYPE)
            elif kind == 9:  # metadata only libarchive sets
                add(f"{sub}/f{i}", tarfile.REGTYPE, b"noted %d\n" % i,
                    pax={"SCHILY.xattr.user.note": f"n{i}"})
            else:
                add(f"{sub}/f{i}", tarfile.REGTYPE, b"file %d\n" % i)
    return buffer.getvalue(), names


def exchange(a, b):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) == 0


def extract_while_swapped(top):
    """A second process swaps the directory being extracted into for a
    symbolic link to a directory outside, and back, again and again, while
    qobtar writes thousands of members into it; run after run for a while.
    Nothing at all appears outside (no file, no temporary); a member not
    extracted is named, and the status says so."""
    what = "extract into a directory swapped for a link"
    work = os.path.join(top, "race")
    os.makedirs(work)
    data, names = race_archive(2000)
    archive = os.path.join(work, "a.tar")
    write_bytes(archive, data)
    started = time.monotonic()
    runs = leaking = refused = 0
    while runs == 0 or time.monotonic() - started < RACE_SECONDS:
        into = os.path.join(work, f"into{runs}")
        outside = os.path.join(work, f"outside{runs}")
        os.makedirs(os.path.join(into, "d"))
        # The same directories outside, so that a path followed through
        # the link leads somewhere.
        for k in range(RACE_DIRECTORIES):
            os.makedirs(os.path.join(outside, "d", f"s{k}"))
        os.symlink(os.path.join(outside, "d"), os.path.join(into, "swap"))
        before = snapshot(outside)
        stop = os.path.join(work, f"stop{runs}")
        racer = start_command([sys.executable, "-c", RACER, os.path.join(into, "d"),
                               os.path.join(into, "swap"), stop], work)
        status, _, err = run(what, ["-y", "-xf", archive, "-C", into], work)
        write_bytes(stop, b"")
        finish(what + ": the racer", racer, printed=False)
        if os.path.islink(os.path.join(into, "d")):
            exchange(os.path.join(into, "d"), os.path.join(into, "swap"))
        after = snapshot(outside)
        written = sorted(set(after) - set(before))
        leaking += bool(written)
        check(not written, f"{what}: run {runs}: written outside: {written[:5]}")
        left = [os.path.join(d, n) for d, _, files in os.walk(into) for n in files
                if n.startswith(".qobtar-")]
        check(not left, f"{what}: run {runs}: temporaries left: {left[:5]}")
        # Where the member d/ replaced the link, the racer swaps two
        # directories of the target: a member is in either.
        swap = os.path.join(into, "swap")
        missing = [n for n in names if not os.path.lexists(os.path.join(into, n))
                   and not (os.path.isdir(swap) and not os.path.islink(swap)
                            and os.path.lexists(os.path.join(swap, n[len("d/"):])))]
        refused += len(missing)
        unsaid = [n for n in missing if not says(err, n)]
        check(not unsaid, f"{what}: run {runs}: not extracted, and not said: {unsaid[:5]}")
        check(status == 1 if missing else status in (0, 1),
              f"{what}: run {runs}: status {status} with {len(missing)} members not extracted")
        runs += 1
        shutil.rmtree(into)
        shutil.rmtree(outside)
    print(f"  {what}: {runs} runs, {leaking} writing outside, {refused} members refused")


def write_kinds(here, hard_to):
    """One entry of every kind in HERE (a directory), the hard link to
    HARD_TO."""
    write_bytes(os.path.join(here, "file"), b"plain\n")
    write_bytes(os.path.join(here, "setid"), b"set-id\n", mode=0o4755)
    write_bytes(os.path.join(here, "noted"), b"noted\n")
    os.setxattr(os.path.join(here, "noted"), "user.note", b"note")
    with open(os.path.join(here, "holes"), "wb") as f:
        f.seek(1 << 20)
        f.write(b"end")
    os.makedirs(os.path.join(here, "dir"))
    write_bytes(os.path.join(here, "dir", "inner"), b"inner\n")
    os.symlink("file", os.path.join(here, "link"))
    os.link(hard_to, os.path.join(here, "hard"))
    os.mkfifo(os.path.join(here, "fifo"))
    if os.geteuid() == 0:
        os.mknod(os.path.join(here, "null"), 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    os.setxattr(os.path.join(here, "dir"), "user.note", b"directory")
    if shutil.which("setfacl"):
        for acl, name in ((["-m", "u:nobody:r"], "noted"), (["-m", "u:nobody:rw"], "fifo"),
                          (["-d", "-m", "u:nobody:rx"], "dir")):
            subprocess.run(["setfacl"] + acl + [name], cwd=here, check=True,
                           capture_output=True)


def metadata_of(root):
    """Relative path -> (extended attributes, ACLs, whether it has holes) of
    everything below ROOT but symbolic links."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                continue
            attributes = {a: os.getxattr(path, a) for a in os.listxattr(path)
                          if a.startswith("user.")}
            acl = subprocess.run(["getfacl", "-cp", path], capture_output=True).stdout \
                if shutil.which("getfacl") else b""
            holes = stat.S_ISREG(st.st_mode) and st.st_blocks * 512 < st.st_size
            found[os.path.relpath(path, root)] = (attributes, acl, holes)
    return found


def extract_below_links(top):
    """Members of every kind (a file, with set-id bits, extended attributes,
    holes; a directory and what is in it, a symbolic link, a hard link, a
    FIFO, a device; a hard link elsewhere to one of them) below p, where p
    is a symbolic link to a directory outside: one the archive makes first
    (with GNU tar: its tree, and a failure), or one already in the target
    (with bsdtar: its tree, and a failure). Nothing is written outside;
    each member below p is named. Without the link, the members as bsdtar
    extracts them, with their attributes, ACLs and holes."""
    if not shutil.which("tar"):
        print("  skipped: no GNU tar to make the archives")
        return
    work = os.path.join(top, "below-links")
    outside = os.path.join(work, "outside")
    stage = os.path.join(work, "stage")
    os.makedirs(os.path.join(stage, "p"))
    os.makedirs(outside)
    # What a member through the link would replace or link to.
    write_bytes(os.path.join(outside, "file"), b"outside\n")
    write_bytes(os.path.join(stage, "top-file"), b"top\n")
    try:
        write_kinds(os.path.join(stage, "p"), os.path.join(stage, "top-file"))
    except OSError as e:
        print(f"  skipped: this file system does not keep them: {e}")
        return
    os.link(os.path.join(stage, "p", "file"), os.path.join(stage, "top-hard"))
    below = sorted("p/" + n for n in os.listdir(os.path.join(stage, "p"))) + ["p/dir/inner"]
    # The members below p without p itself, then the hard link to p/file.
    body = os.path.join(work, "body.tar")
    subprocess.run(["tar", "--xattrs", "--acls", "-S", "--format=pax", "--no-recursion", "-cf", body,
                    "top-file", *below, "top-hard"], cwd=stage, check=True, env=env())
    link_stage = os.path.join(work, "link-stage")
    os.makedirs(link_stage)
    os.symlink(outside, os.path.join(link_stage, "p"))
    with_link = os.path.join(work, "with-link.tar")
    subprocess.run(["tar", "--format=pax", "-cf", with_link, "p"], cwd=link_stage, check=True,
                   env=env())
    subprocess.run(["tar", "-Af", with_link, body], cwd=work, check=True, env=env())
    cases = [("a link the archive makes", with_link, "tar", False),
             ("a link in the target", body, "bsdtar", True),
             ("no link", body, "bsdtar", None)]
    for what, archive, peer, earlier_link in cases:
        what = "extract below " + what
        if not shutil.which(peer):
            print(f"  {what}: skipped: no {peer}")
            continue
        trees = {}
        for tool in (peer, "qobtar"):
            into = os.path.join(work, f"{tool}-{earlier_link}")
            os.makedirs(into)
            if earlier_link:
                os.symlink(outside, os.path.join(into, "p"))
            before = snapshot(outside)
            if tool == "qobtar":
                status, _, err = run(what, ["-y", "-xf", archive, "-C", into], work)
                for name in below + ["top-hard"] if earlier_link is not None else []:
                    check(says(err, name), f"{what}: {name} not said: {err[:600]!r}")
            else:
                done = subprocess.run([tool, "-xf", archive, "-C", into], env=env(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                status, err = done.returncode, done.stderr
            after = snapshot(outside)
            check_tree(f"{what} ({tool})", before, after, where="outside", theirs="before")
            # (p is made as it is needed: its time is the run's.)
            trees[tool] = (status, snapshot(into, dir_times=False, links=True),
                           metadata_of(into))
        (peer_status, peer_tree, peer_more), (status, found, more) = trees[peer], trees["qobtar"]
        print(f"  {what}: status {status}, {peer}'s {peer_status}; {len(found)} entries")
        if earlier_link is None:
            check(status == 0 and peer_status == 0,
                  f"{what}: status {status} where {peer}'s is {peer_status}")
            check_tree(what + ": metadata", peer_more, more, theirs=peer)
        else:
            check(status == 1 and peer_status != 0,
                  f"{what}: status {status} where {peer}'s is {peer_status}")
        check_tree(what, peer_tree, found, theirs=peer)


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
    extract_below_links(top)
    extract_while_swapped(top)


if __name__ == "__main__":
    sys.exit(main(__doc__, test_extract, prefix="qobtar-trust-extract."))
