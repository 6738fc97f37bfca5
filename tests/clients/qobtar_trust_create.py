#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: create.

  qobtar_trust_create.py QOBTAR
      a create interrupted, on a full disk, in a read-only directory, to
      standard output, of a file that changes while it is read: an earlier
      archive stays byte for byte; a replaced one keeps its mode; a link
      or a FIFO as the target; an archive's name as long as a name can be.
      A signal while the new archive is copied into an earlier one (the
      copy slowed by an LD_PRELOAD shim built with cc): the copy is
      finished, then qobtar ends by the signal; a second signal ends it at
      once, and what is left is said as it is. Every create that writes no
      archive is status 2, as GNU tar's; -r with a compression flag is
      refused as GNU tar refuses it.

Run as qobtar_trust_create on the system's libarchive and as
qobtar_trust_create-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time

sys.dont_write_bytecode = True

import qobtar_support  # noqa: E402

from qobtar_support import (EARLIER_MTIME, HANG_LIMIT, Drain, build_shim, check,  # noqa: E402
                            check_printed, check_tree, compressible_bytes, disk_reason, env,
                            finish, main, random_bytes, read_bytes, read_head, remount_read_only,
                            run, says, small_disk, snapshot, start, wait_signalled, write_bytes)


EARLIER_ARCHIVE = b"the earlier archive, not to be lost\n" * 50


def wait_for_change(directory, target, before_names, before_stat, process, limit=20):
    """Waits until DIRECTORY gains an entry or TARGET changes: the create is
    under way. False when PROCESS ended first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        st = os.stat(target)
        if set(os.listdir(directory)) != before_names or (st.st_size, st.st_mtime_ns) != before_stat:
            return True
        time.sleep(0.01)
    return False


def create_interrupted(top, number):
    """A .tar.xz of a few MiB of random data (slow to compress) over an
    earlier archive; signal NUMBER once the create is under way."""
    what = f"create interrupted by signal {number}"
    work = os.path.join(top, f"create-signal-{number}")
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir)
    write_bytes(os.path.join(work, "big.bin"), random_bytes(6 << 20, number))
    target = os.path.join(out_dir, "backup.tar.xz")
    write_bytes(target, EARLIER_ARCHIVE, mode=0o640, mtime=EARLIER_MTIME)
    before = snapshot(out_dir)
    st = os.stat(target)
    process = start(["-y", "-cf", target, "big.bin"], work)
    if not wait_for_change(out_dir, target, set(before), (st.st_size, st.st_mtime_ns), process):
        check(False, f"{what}: the create ended or never started: {process.poll()}")
        finish(what, process)
        return
    time.sleep(0.3)  # into the member
    process.send_signal(number)
    wait_signalled(what, process, number, time.monotonic())
    finish(what, process)
    after = snapshot(out_dir)
    check_tree(what, before, after, "the directory changed", "before")


def create_to_stdout_interrupted(top):
    """To a pipe that qobtar fills and blocks on: the signal comes mid-member
    for certain. What it wrote must read as truncated."""
    what = "create to standard output interrupted"
    work = os.path.join(top, "create-stdout")
    os.makedirs(work)
    write_bytes(os.path.join(work, "big.bin"), random_bytes(4 << 20, 7))
    process = start(["-y", "-cf", "-", "big.bin"], work)
    head = read_head(process.stdout, 100_000)
    process.send_signal(signal.SIGINT)
    sent = time.monotonic()
    rest = Drain(process.stdout)
    wait_signalled(what, process, signal.SIGINT, sent)
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    written = head + rest.result()
    err = process.stderr.read()
    check_printed(what, "stderr", err)
    try:
        with tarfile.open(fileobj=io.BytesIO(written)) as tar:
            for member in tar:
                if member.isfile():
                    tar.extractfile(member).read()
        check(False, f"{what}: the {len(written)} bytes written read as a whole archive")
    except (tarfile.TarError, EOFError):
        pass


def create_changing_file(top, change):
    """A file that shrinks or grows while qobtar reads it (blocked on a full
    pipe mid-member): named, status 1."""
    what = f"create of a file that {change} while read"
    work = os.path.join(top, "create-" + change)
    os.makedirs(work)
    victim = os.path.join(work, "victim.bin")
    write_bytes(victim, random_bytes(2 << 20, 9))
    process = start(["-y", "-cf", "-", "victim.bin"], work)
    read_head(process.stdout, 100_000)
    if change == "shrinks":
        os.truncate(victim, 1 << 20)
    else:
        with open(victim, "ab") as f:
            f.write(b"more" * 65536)
    status, _, err = finish(what, process, archive_out=True)
    check(status == 1, f"{what}: status {status}, not 1")
    check(says(err, "victim.bin"), f"{what}: the file not named: {err!r}")


def create_on_small_disk(top, read_only, name="backup.tar", threads=None):
    what = "create in a read-only directory" if read_only else "create on a full disk"
    what += f" ({name}" + (f", {threads} threads)" if threads else ")")
    work = os.path.join(top, f"create-{'ro' if read_only else 'full'}-{name}")
    with small_disk(work) as disk:
        if disk is None:
            return
        target = os.path.join(disk, name)
        write_bytes(target, EARLIER_ARCHIVE, mode=0o600, mtime=EARLIER_MTIME)
        write_bytes(os.path.join(work, "big.bin"), random_bytes(2 << 20, 3))
        if read_only:
            remount_read_only(disk)
        before = snapshot(disk)
        options = [f"--threads={threads}"] if threads else []
        status, _, err = run(what, ["-y", *options, "-cf", target, "big.bin"], work)
        check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
        reason = disk_reason(read_only)
        check(says(err, reason), f"{what}: the reason ({reason}) not said: {err!r}")
        check(says(err, name), f"{what}: the archive not named: {err!r}")
        after = snapshot(disk)
        check_tree(what, before, after, "the directory changed", "before")


def create_interrupted_threaded(top, suffix, number):
    """A create of SUFFIX on several threads, stopped once data reaches the
    temporary, signalled while stopped and let go: wherever each thread
    was, qobtar ends by the signal soon and leaves the directory as it was."""
    what = f"create of {suffix} on 2 threads interrupted by signal {number}"
    work = os.path.join(top, f"create-threads-{suffix}-{number}")
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir)
    write_bytes(os.path.join(work, "big.bin"), compressible_bytes(96 << 20, number))
    target = os.path.join(out_dir, "backup" + suffix)
    write_bytes(target, EARLIER_ARCHIVE, mode=0o640, mtime=EARLIER_MTIME)
    before = snapshot(out_dir)
    process = start(["-y", "--threads=2", "-cf", target, "big.bin"], work)
    deadline = time.monotonic() + HANG_LIMIT
    stopped = False
    while time.monotonic() < deadline and process.poll() is None:
        temporaries = [n for n in os.listdir(out_dir) if n not in before]
        if any(os.path.getsize(os.path.join(out_dir, n)) > 0 for n in temporaries
               if os.path.exists(os.path.join(out_dir, n))):
            os.kill(process.pid, signal.SIGSTOP)
            stopped = True
            break
        time.sleep(0.002)
    if not check(stopped and process.poll() is None,
                 f"{what}: the create ended before data was written: {process.poll()}"):
        os.kill(process.pid, signal.SIGCONT)
        finish(what, process)
        return
    process.send_signal(number)
    sent = time.monotonic()
    os.kill(process.pid, signal.SIGCONT)
    wait_signalled(what, process, number, sent)
    finish(what, process)
    after = snapshot(out_dir)
    check_tree(what, before, after, "the directory changed", "before")


def create_into_stalled_fifo(top, suffix):
    """A create of SUFFIX on several threads into a FIFO that stops being
    read: the writer thread blocks on it. A signal still ends qobtar within
    a second or so, and what came through does not read as a whole archive."""
    what = f"create of {suffix} on 2 threads into a stalled FIFO"
    work = os.path.join(top, f"create-fifo-{suffix}")
    os.makedirs(work)
    write_bytes(os.path.join(work, "big.bin"), random_bytes(8 << 20, 12))
    fifo = os.path.join(work, "out" + suffix)
    os.mkfifo(fifo)
    process = start(["-y", "--threads=2", "-cf", fifo, "big.bin"], work)
    with open(fifo, "rb") as pipe:
        head = read_head(pipe, 200_000)
        time.sleep(0.2)  # every buffer fills; the writer blocks
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        wait_signalled(what, process, signal.SIGINT, sent)
        written = head + pipe.read()
    finish(what, process, archive_out=True)
    check(not reads_whole(written, suffix),
          f"{what}: the {len(written)} bytes written read as a whole archive")


def reads_whole(data, suffix):
    """Whether DATA, a SUFFIX archive, decompresses whole and its tar reads
    to the end."""
    tool = {".tar.gz": "gzip", ".tar.zst": "zstd"}[suffix]
    done = subprocess.run([tool, "-dc"], input=data, capture_output=True)
    if done.returncode != 0:
        return False
    try:
        with tarfile.open(fileobj=io.BytesIO(done.stdout)) as tar:
            for member in tar:
                if member.isfile():
                    tar.extractfile(member).read()
        return True
    except (tarfile.TarError, EOFError):
        return False


def create_replacing(top):
    """A replaced archive keeps its mode; a link as the target replaces the
    file it names; a FIFO as the target is written to."""
    work = os.path.join(top, "create-replace")
    os.makedirs(os.path.join(work, "real"))
    write_bytes(os.path.join(work, "member.txt"), b"member\n")

    def members(data):
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            return [(m.name, tar.extractfile(m).read()) for m in tar if m.isfile()]

    plain = os.path.join(work, "plain.tar")
    write_bytes(plain, EARLIER_ARCHIVE, mode=0o600)
    status, _, err = run("create over a 0600 archive", ["-y", "-cf", plain, "member.txt"], work)
    check(status == 0, f"create over a 0600 archive: status {status}: {err!r}")
    check(stat.S_IMODE(os.stat(plain).st_mode) == 0o600,
          f"create over a 0600 archive: mode now {stat.S_IMODE(os.stat(plain).st_mode):o}")
    check(members(read_bytes(plain)) == [("member.txt", b"member\n")],
          "create over a 0600 archive: the new archive does not hold member.txt")

    real = os.path.join(work, "real", "named.tar")
    write_bytes(real, EARLIER_ARCHIVE, mode=0o640)
    link = os.path.join(work, "link.tar")
    os.symlink("real/named.tar", link)
    status, _, err = run("create through a link", ["-y", "-cf", link, "member.txt"], work)
    check(status == 0, f"create through a link: status {status}: {err!r}")
    check(os.path.islink(link) and os.readlink(link) == "real/named.tar",
          "create through a link: the link itself was replaced")
    check(os.path.isfile(real) and members(read_bytes(real)) == [("member.txt", b"member\n")],
          "create through a link: the file it names does not hold the new archive")
    check(stat.S_IMODE(os.stat(real).st_mode) == 0o640, "create through a link: mode not kept")
    check(sorted(os.listdir(os.path.join(work, "real"))) == ["named.tar"],
          f"create through a link: left behind: {os.listdir(os.path.join(work, 'real'))}")

    fifo = os.path.join(work, "pipe.tar")
    os.mkfifo(fifo)
    reader = Drain(fifo)
    status, _, err = run("create into a FIFO", ["-y", "-cf", fifo, "member.txt"], work)
    received = reader.result()
    check(status == 0, f"create into a FIFO: status {status}: {err!r}")
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "create into a FIFO: the FIFO was replaced")
    try:
        check(members(received) == [("member.txt", b"member\n")],
              "create into a FIFO: what came through is not the archive")
    except tarfile.TarError as e:
        check(False, f"create into a FIFO: what came through does not read: {e}")
    check(sorted(os.listdir(work)) == ["link.tar", "member.txt", "pipe.tar", "plain.tar", "real"],
          f"create: left behind: {sorted(os.listdir(work))}")


def create_long_name(top):
    """An archive whose name is 250 bytes long, over an earlier one: its
    temporary's name still fits."""
    what = "create of a 250-byte archive name"
    work = os.path.join(top, "create-long")
    os.makedirs(work)
    write_bytes(os.path.join(work, "member.txt"), b"member\n")
    name = "a" * 246 + ".tar"
    write_bytes(os.path.join(work, name), EARLIER_ARCHIVE)
    status, _, err = run(what, ["-y", "-cf", name, "member.txt"], work)
    check(status == 0 and not err, f"{what}: status {status}: {err!r}")
    with tarfile.open(os.path.join(work, name)) as tar:
        check(tar.getnames() == ["member.txt"], f"{what}: holds {tar.getnames()}")
    check(sorted(os.listdir(work)) == sorted([name, "member.txt"]),
          f"{what}: left behind: {sorted(n[:20] for n in os.listdir(work))}")


def create_special_files(top):
    """Directories holding FIFOs that nobody writes, beside files that are
    not in the cache (where the file system keeps one), so that qobtar
    reads ahead of its walk: neither the walk nor what reads ahead may wait
    on a FIFO, and the archive holds the members GNU tar writes, of the
    same kinds."""
    what = "create of directories with FIFOs"
    work = os.path.join(top, "create-special")
    tree = os.path.join(work, "tree")
    names = []
    for directory in ("one", "two", "three"):
        os.makedirs(os.path.join(tree, directory))
        os.mkfifo(os.path.join(tree, directory, "pipe"))
        names += [os.path.join(directory, "f%02d.txt" % i) for i in range(40)]
    for name in names:
        path = os.path.join(tree, name)
        with open(path, "wb") as f:
            f.write(name.encode() * 500)
            f.flush()
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    status, _, err = run(what, ["-y", "-czf", "q.tar.gz", "tree"], work)
    if not check(status == 0 and not err, f"{what}: status {status}: {err!r}"):
        return
    gnu = subprocess.run(["tar", "-czf", "g.tar.gz", "tree"], cwd=work, capture_output=True)
    if not check(gnu.returncode == 0, f"{what}: GNU tar: {gnu.stderr!r}"):
        return

    def kinds(name):
        with tarfile.open(os.path.join(work, name)) as tar:
            return sorted((m.name.rstrip("/"), m.type) for m in tar.getmembers())

    check(kinds("q.tar.gz") == kinds("g.tar.gz"),
          f"{what}: {kinds('q.tar.gz')[:8]} where GNU tar writes {kinds('g.tar.gz')[:8]}")


def create_metadata(top):
    """What a file holds beside its bytes (extended attributes, an ACL, a
    directory's default ACL, the nodump flag, holes), at the top of a tree
    and below a path longer than one system call takes: each member as
    bsdtar writes it, and with what was set."""
    what = "create of files' metadata"
    if os.geteuid() != 0 or not shutil.which("bsdtar") or not shutil.which("setfacl"):
        print(f"skipped: {what} needs root, bsdtar and setfacl")
        return
    work = os.path.join(top, "create-metadata")
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    # Each part of the deep path is short; the whole is past PATH_MAX.
    deep = "/".join(["d" * 200] * 22)
    places = [os.open(tree, os.O_RDONLY | os.O_DIRECTORY)]
    try:
        for part in deep.split("/"):
            os.mkdir(part, dir_fd=places[-1])
            places.append(os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=places[-1]))
        for place in (places[0], places[-1]):
            here = f"/proc/self/fd/{place}"
            with open(os.path.join(here, "file"), "wb") as f:
                f.write(b"bytes and more\n" * 100)
            with open(os.path.join(here, "holes"), "wb") as f:
                f.seek(1 << 20)
                f.write(b"end")
            os.mkdir(os.path.join(here, "dir"))
            os.mkfifo(os.path.join(here, "pipe"))
            os.symlink("file", os.path.join(here, "link"))
            for name in ("file", "holes", "dir"):
                os.setxattr(os.path.join(here, name), "user.note", name.encode() * 3)
            for acl, name in ((["-m", "u:nobody:r"], "file"), (["-m", "u:nobody:rw"], "pipe"),
                              (["-d", "-m", "u:nobody:rx"], "dir")):
                subprocess.run(["setfacl"] + acl + [name], cwd=here, check=True,
                               capture_output=True)
            subprocess.run(["chattr", "+d", "file"], cwd=here, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"skipped: {what}: this file system does not keep them: {e}")
        return
    finally:
        for place in places:
            os.close(place)
    status, _, err = run(what, ["-y", "-cf", "q.tar", "tree"], work)
    if not check(status == 0 and not err, f"{what}: status {status}: {err[-300:]!r}"):
        return
    done = subprocess.run(["bsdtar", "-cf", "b.tar", "tree"], cwd=work, capture_output=True)
    if not check(done.returncode == 0, f"{what}: bsdtar: {done.stderr[-300:]!r}"):
        return

    def members(name):
        kept = ("SCHILY.xattr.", "LIBARCHIVE.xattr.", "SCHILY.acl.", "SCHILY.fflags")
        found = {}
        with tarfile.open(os.path.join(work, name)) as tar:
            for m in tar.getmembers():
                data = tar.extractfile(m).read() if m.isreg() else None
                found[m.name.rstrip("/")] = {
                    "type": m.type, "mode": m.mode, "link": m.linkname, "data": data,
                    "sparse": m.sparse,
                    "pax": {k: v for k, v in m.pax_headers.items() if k.startswith(kept)}}
        return found

    ours, theirs = members("q.tar"), members("b.tar")
    for name in sorted(set(ours) | set(theirs)):
        short = name if len(name) < 60 else f"...{name[-40:]}"
        check(ours.get(name) == theirs.get(name),
              f"{what}: {short}: {ours.get(name)!r:.400} where bsdtar writes "
              f"{theirs.get(name)!r:.400}")
    for where in ("tree", "tree/" + deep):
        got = {n[len(where) + 1:]: m for n, m in ours.items()
               if n.startswith(where + "/") and "/" not in n[len(where) + 1:]}
        expected = ["dir", "file", "holes", "link", "pipe"] + (["d" * 200] if where == "tree" else [])
        if not check(sorted(got) == sorted(expected),
                     f"{what}: {where[-30:]} holds {sorted(got)}"):
            continue
        for name in ("file", "holes", "dir"):
            check(got[name]["pax"].get("SCHILY.xattr.user.note") == name * 3,
                  f"{what}: {where[-30:]}/{name}: no attribute: {got[name]['pax']}")
        check("user:nobody:r--" in got["file"]["pax"].get("SCHILY.acl.access", ""),
              f"{what}: {where[-30:]}/file: no ACL: {got['file']['pax']}")
        check("user:nobody:rw-" in got["pipe"]["pax"].get("SCHILY.acl.access", ""),
              f"{what}: {where[-30:]}/pipe: no ACL: {got['pipe']['pax']}")
        check("user:nobody:r-x" in got["dir"]["pax"].get("SCHILY.acl.default", ""),
              f"{what}: {where[-30:]}/dir: no default ACL: {got['dir']['pax']}")
        check("nodump" in got["file"]["pax"].get("SCHILY.fflags", ""),
              f"{what}: {where[-30:]}/file: no nodump flag: {got['file']['pax']}")
        check(got["holes"]["sparse"], f"{what}: {where[-30:]}/holes: stored without its holes")


# Writes into the file QOB_SLOW_PATH (the earlier archive, as the copy
# into it writes it) go 64 KiB at a time, one every QOB_SLOW_MS
# milliseconds; the first creates QOB_SLOW_BEGAN, for the test to know the
# copy began. With QOB_SLOW_STUCK set, the first never returns.
SLOW_COPY = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is_target(int fd)
{
    const char *want = getenv("QOB_SLOW_PATH");
    char link[64], path[PATH_MAX];
    if (!want)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = 0;
    return strcmp(path, want) == 0;
}

static size_t slow(size_t len)
{
    const char *began = getenv("QOB_SLOW_BEGAN");
    if (began) {
        int fd = open(began, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    const char *ms = getenv("QOB_SLOW_MS");
    long wait = ms ? atol(ms) : 20;
    do {
        struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    } while (getenv("QOB_SLOW_STUCK"));
    return len < 65536 ? len : 65536;
}

ssize_t copy_file_range(int in, off_t *in_at, int out, off_t *out_at, size_t len, unsigned flags)
{
    static ssize_t (*real)(int, off_t *, int, off_t *, size_t, unsigned);
    if (!real)
        real = dlsym(RTLD_NEXT, "copy_file_range");
    if (is_target(out))
        len = slow(len);
    return real(in, in_at, out, out_at, len, flags);
}

ssize_t pwrite(int fd, const void *data, size_t len, off_t at)
{
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (!real)
        real = dlsym(RTLD_NEXT, "pwrite");
    if (is_target(fd))
        len = slow(len);
    return real(fd, data, len, at);
}

ssize_t pwrite64(int fd, const void *data, size_t len, off_t at)
{
    return pwrite(fd, data, len, at);
}

ssize_t write(int fd, const void *data, size_t len)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = dlsym(RTLD_NEXT, "write");
    if (is_target(fd))
        len = slow(len);
    return real(fd, data, len);
}
"""


def whole_archive(data, members):
    """Whether DATA is a tar holding exactly MEMBERS (name -> bytes)."""
    try:
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            got = {m.name: tar.extractfile(m).read() for m in tar if m.isfile()}
        return got == members
    except (tarfile.TarError, EOFError):
        return False


def create_copy_interrupted(top, shim, case, number):
    """An earlier archive with a second name (so it is rewritten in place,
    never renamed over), its rewrite slowed by SHIM, signal NUMBER sent
    once the copy into it began. CASE "once": the copy is finished, qobtar
    then ends by the signal, nothing is left beside it. "twice": a second
    signal ends it at once; "stuck": the copy's first write never returns.
    Either way the archive is the earlier one byte for byte or the whole
    new one; where it is neither, the message says so and names the
    temporary, which holds the whole new archive."""
    what = f"copy into an earlier archive, signal {number} {case}"
    work = os.path.join(top, f"copy-{case}-{number}")
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir)
    data = random_bytes(3 << 20, number)
    write_bytes(os.path.join(work, "big.bin"), data)
    target = os.path.join(out_dir, "backup.tar")
    write_bytes(target, EARLIER_ARCHIVE, mode=0o640, mtime=EARLIER_MTIME)
    os.link(target, os.path.join(out_dir, "second-name.tar"))
    began = os.path.join(work, "began")
    extra = {"LD_PRELOAD": shim, "QOB_SLOW_PATH": target, "QOB_SLOW_BEGAN": began,
             # Slow enough that the copy lasts seconds: a second signal
             # comes while it is still going.
             "QOB_SLOW_MS": "20" if case == "once" else "150"}
    if case == "stuck":
        extra["QOB_SLOW_STUCK"] = "1"
    process = start(["-y", "-cf", target, "big.bin"], work, environment=env(**extra))
    deadline = time.monotonic() + HANG_LIMIT
    while not os.path.exists(began) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    if not check(os.path.exists(began), f"{what}: the copy never began: {process.poll()}"):
        finish(what, process)
        return
    process.send_signal(number)
    if case == "twice":
        time.sleep(0.2)
        process.send_signal(number)
    try:
        # A stuck copy is given up after the watchdog's stall limit.
        process.wait(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        pass
    status, _, err = finish(what, process)
    check(status == -number, f"{what}: status {status}, not ended by signal {number}: {err!r}")
    now = read_bytes(target)
    whole = whole_archive(now, {"big.bin": data})
    left = sorted(set(os.listdir(out_dir)) - {"backup.tar", "second-name.tar"})
    print(f"  {what}: archive {len(now)} bytes, whole {whole}, left {left}, said {err[:200]!r}")
    if case == "once":
        check(whole, f"{what}: the archive is not the whole new one ({len(now)} bytes)")
        check(not left and not err, f"{what}: left {left}, said {err!r}")
        return
    if now == EARLIER_ARCHIVE or whole:
        # Nothing lost: a temporary named must hold the new archive, and a
        # copy that wrote nothing is not said to have copied.
        if case == "stuck":
            check(not says(err, "was copied into it") and not says(err, "were copied into it"),
                  f"{what}: says the new archive was copied into it: {err!r}")
        for name in left:
            check(says(err, name) and whole_archive(read_bytes(os.path.join(out_dir, name)),
                                                    {"big.bin": data}),
                  f"{what}: {name} left, not named as the whole new archive: {err!r}")
        return
    check(len(left) == 1 and says(err, "backup.tar", left[0] if left else "?", "whole"),
          f"{what}: the archive is cut ({len(now)} bytes), left {left}, said {err!r}")
    for name in left:
        check(whole_archive(read_bytes(os.path.join(out_dir, name)), {"big.bin": data}),
              f"{what}: {name} does not hold the whole new archive")
    # Only what is known: no write had returned when the copy stuck.
    if case == "stuck":
        check(not says(err, "was copied into it") and not says(err, "were copied into it"),
              f"{what}: says the new archive was copied into it: {err!r}")


def create_not_written(top):
    """Every create that writes no archive ends with status 2, as GNU tar's
    do, whatever the reason and the codec: no room on the disk, none on a
    device, the memory limit, a directory that cannot be written. The
    message names the archive, not a member; an earlier archive stays."""
    work = os.path.join(top, "not-written")
    os.makedirs(work)
    write_bytes(os.path.join(work, "big.bin"), random_bytes(3 << 20, 21))
    cases = []  # (what, arguments, GNU tar's arguments or None, the archive, its reason)
    # Without the malloc replacement (a sanitizer build) the limit covers
    # the codecs' streams only: zstd's, which qobtar drives itself.
    version = subprocess.run([qobtar_support.QOBTAR, "--version"], stdout=subprocess.PIPE).stdout
    limited = ((".tar.gz", 2), (".tar.zst", 1), (".tar.xz", 1), (".tar.bz2", 1), (".tar.lz4", 1),
               (".7z", 1))
    if b"memory limit counts: every allocation" not in version:
        limited = ((".tar.zst", 1),)
    for suffix, threads in limited:
        name = "limited" + suffix
        cases.append((f"{suffix} under --memory-limit=2m, {threads} threads",
                      [f"--threads={threads}", "--memory-limit=2m", "-cf", name, "big.bin"],
                      None, name, "--memory-limit"))
    if os.path.exists("/dev/full"):
        for flag in (None, "-z", "--zstd"):
            options = [flag] if flag else []
            cases.append((f"{flag or 'plain'} to /dev/full", options + ["-cf", "/dev/full", "big.bin"],
                          options + ["-cf", "/dev/full", "big.bin"], "/dev/full",
                          "No space left on device"))
    # A directory that cannot be written: qobtar_keep_test's, as nobody.
    for what, args, gnu_args, archive, reason in cases:
        status, _, err = run(what, ["-y", *args], work)
        text = err.decode("utf-8", "replace")
        check(status == 2, f"{what}: status {status}, not 2: {text!r}")
        if archive.endswith(".7z"):
            # 7-Zip compresses inside libarchive, which reports it against
            # the member whose bytes it was given.
            check(says(err, archive) and says(err, reason), f"{what}: said {text!r}")
        else:
            check(says(err, archive, reason), f"{what}: the archive and {reason} not said: {text!r}")
            check(not says(err, "big.bin:"), f"{what}: a member blamed: {text!r}")
        if not archive.startswith("/"):
            check(not os.path.exists(os.path.join(work, archive)), f"{what}: {archive} is there")
        if gnu_args and shutil.which("tar"):
            gnu = subprocess.run(["tar", *gnu_args], cwd=work, capture_output=True)
            check(gnu.returncode == status, f"{what}: status {status}, GNU tar's "
                                            f"{gnu.returncode}: {gnu.stderr[-200:]!r}")
    # A full disk, with an earlier archive beside and without one.
    for suffix in (".tar", ".tar.gz", ".tar.zst", ".tar.xz"):
        for earlier in (False, True):
            what = f"{suffix} on a full disk" + (" over an earlier archive" if earlier else "")
            with small_disk(os.path.join(work, f"full{suffix}-{earlier}")) as disk:
                if disk is None:
                    return
                target = os.path.join(disk, "backup" + suffix)
                if earlier:
                    write_bytes(target, EARLIER_ARCHIVE, mode=0o600, mtime=EARLIER_MTIME)
                before = snapshot(disk)
                status, _, err = run(what, ["-y", "-cf", target, "big.bin"], work)
                text = err.decode("utf-8", "replace")
                check(status == 2, f"{what}: status {status}, not 2: {text!r}")
                check(says(err, "backup" + suffix, "No space left on device"),
                      f"{what}: the archive and the reason not said: {text!r}")
                check(not says(err, "big.bin:"), f"{what}: a member blamed: {text!r}")
                check(not earlier or says(err, "backup" + suffix, "earlier archive is unchanged"),
                      f"{what}: not said that the earlier archive stays: {text!r}")
                check_tree(what, before, snapshot(disk), "the directory changed", "before")
                if suffix == ".tar" and shutil.which("tar"):
                    if earlier:
                        write_bytes(target, EARLIER_ARCHIVE)
                    gnu = subprocess.run(["tar", "-cf", target, "big.bin"], cwd=work,
                                         capture_output=True)
                    check(gnu.returncode == status,
                          f"{what}: status {status}, GNU tar's {gnu.returncode}")


def create_append_compressed(top):
    """-r with a compression flag is refused as GNU tar refuses it, before
    anything is made or changed, on a new archive or an existing one; -r by
    the suffix alone appends plain tar, as GNU tar does, and an existing
    compressed archive is refused."""
    if not shutil.which("tar"):
        print("skipped: -r beside GNU tar needs GNU tar")
        return
    work = os.path.join(top, "append-compressed")
    os.makedirs(work)
    write_bytes(os.path.join(work, "member.txt"), b"member\n")
    plain = tar_of(work, "member.txt")
    compressed = subprocess.run(["gzip", "-c"], input=plain, capture_output=True).stdout
    cases = [(flags, name, existing)
             for flags in (["-z"], ["-j"], ["-J"], ["--zstd"], [])
             for name, existing in (("new.tar.gz", None), ("new.tar", None),
                                    ("old.tar", plain), ("old.tar.gz", compressed))]
    for flags, name, existing in cases:
        what = f"-r {' '.join(flags)} on {'an existing' if existing else 'a new'} {name}"
        outcome = {}
        for tool in ("qobtar", "GNU tar"):
            path = os.path.join(work, tool.replace(" ", "") + "-" + name)
            if os.path.exists(path):
                os.remove(path)
            if existing is not None:
                write_bytes(path, existing)
            if tool == "qobtar":
                status, _, err = run(what, ["-y", *flags, "-rf", path, "member.txt"], work)
            else:
                done = subprocess.run(["tar", *flags, "-rf", path, "member.txt"], cwd=work,
                                      capture_output=True, env=env())
                status, err = done.returncode, done.stderr
            if not os.path.exists(path):
                left = None
            elif read_bytes(path) == existing:
                left = "unchanged"
            else:
                try:
                    with tarfile.open(path, "r:") as tar:  # plain tar only
                        left = ("plain tar", tar.getnames())
                except tarfile.TarError:
                    left = "not plain tar"
            outcome[tool] = (status, left, "Cannot update compressed archives" in
                             err.decode("utf-8", "replace"))
        check(outcome["qobtar"] == outcome["GNU tar"],
              f"{what}: qobtar (status, archive, message) {outcome['qobtar']}, "
              f"GNU tar {outcome['GNU tar']}")


def tar_of(work, *names):
    """A plain tar of NAMES by GNU tar."""
    return subprocess.run(["tar", "-cf", "-", *names], cwd=work, capture_output=True,
                          check=True).stdout


def test_create(top):
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        create_interrupted(top, number)
    create_to_stdout_interrupted(top)
    for change in ("shrinks", "grows"):
        create_changing_file(top, change)
    for read_only in (False, True):
        create_on_small_disk(top, read_only)
    # The compression layer's writers: a write error in a codec thread.
    for name in ("backup.tar.gz", "backup.tar.zst", "backup.tar.xz", "backup.tar.bz2"):
        create_on_small_disk(top, False, name, threads=2)
    for suffix in (".tar.gz", ".tar.zst"):
        create_interrupted_threaded(top, suffix, signal.SIGINT)
        create_into_stalled_fifo(top, suffix)
    create_interrupted_threaded(top, ".tar.gz", signal.SIGTERM)
    create_replacing(top)
    create_long_name(top)
    if shutil.which("tar"):
        create_special_files(top)
    create_metadata(top)
    shim = build_shim(top, "slow_copy", SLOW_COPY)
    if shim:
        create_copy_interrupted(top, shim, "once", signal.SIGINT)
        create_copy_interrupted(top, shim, "once", signal.SIGTERM)
        create_copy_interrupted(top, shim, "twice", signal.SIGINT)
        create_copy_interrupted(top, shim, "stuck", signal.SIGTERM)
    create_not_written(top)
    create_append_compressed(top)


if __name__ == "__main__":
    sys.exit(main(__doc__, test_create, prefix="qobtar-trust-create."))
