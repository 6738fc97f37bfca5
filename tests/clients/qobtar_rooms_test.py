#!/usr/bin/env python3
"""qobtar's create threads when the system refuses them.

  qobtar_rooms_test.py threads QOBTAR
      creating a plain tar with pthread_create refused (EAGAIN, from an
      LD_PRELOAD shim built here with cc) from the Nth thread on: the
      opener and the read-ahead cannot start. Every run either writes the
      archive with every member, byte for byte, or ends with status 2 and
      a message and leaves an earlier archive as it was; never an abort,
      and never a ".qobtar-" temporary left behind. The tree's files are
      dropped from the cache first, so that the read-ahead starts.
  qobtar_rooms_test.py close QOBTAR
      an archive that fails only as it is closed (a small one, compressed,
      to /dev/full: every byte reaches the device at the stream's end):
      said once, with the system's reason, status 2.

  qobtar_rooms_test.py descriptors QOBTAR
      a tree (twenty levels deep, hundreds of files in one directory, a
      symbolic and a hard link, a FIFO) archived under ulimit -n 8, 10
      and 12 (resource.setrlimit before qobtar starts), plain and through
      gzip, zstd and xz, over an earlier archive: where GNU tar at the
      same limit archives the whole tree, qobtar does too, with the same
      members; -t and -x of it at the same limits give what GNU tar's do.
      A limit too small for any job (4) and a file or directory refused
      with EMFILE from another cause (an LD_PRELOAD shim) leave the
      earlier archive byte for byte, with status 2 and a message; the
      same refused with EACCES is a warning, status 1, and the archive has
      every other member, as GNU tar's has.

QOBTAR "none" (a build without libarchive) exits 77 (skipped), as do
threads and the shim's cases of descriptors on a machine without cc.
"""

import os
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qobtar_support import (build_shim, build_thread_refusal, check, failures,  # noqa: E402
                            refusing_threads, snapshot)

SKIP = 77
LIMIT = 120  # seconds before a run counts as hung
QOBTAR = None


def make_tree(top):
    """Twenty directories of small files, more than the walk holds ahead."""
    contents = {}
    for d in range(20):
        directory = os.path.join(top, f"d{d:02}")
        os.makedirs(directory)
        for n in range(30):
            name = f"d{d:02}/f{n:02}"
            data = os.urandom((d * 131 + n * 977) % 9000)
            with open(os.path.join(top, name), "wb") as f:
                f.write(data)
            contents[name] = data
    return contents


def drop_from_cache(top):
    """The tree's data read from the disk again, by whoever reads it next."""
    os.sync()
    for path, _, files in os.walk(top):
        for name in files:
            fd = os.open(os.path.join(path, name), os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def temporaries(top):
    return [os.path.join(path, name) for path, dirs, files in os.walk(top)
            for name in files + dirs if name.startswith(".qobtar-")]


def on_a_disk(path):
    """Whether reading PATH's files can wait for a disk (not tmpfs)."""
    p = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return p.returncode == 0 and p.stdout.strip() not in ("tmpfs", "ramfs")


def test_threads(work):
    shim = build_thread_refusal(work)
    if not shim:
        return SKIP
    top = os.path.join(work, "top")
    contents = make_tree(top)
    archive = os.path.join(work, "a.tar")
    earlier = b"an earlier archive\n" * 100
    log = os.path.join(work, "log")
    # The first thread is the watchdog's, which qobtar needs; from the
    # second on the opener's and the read-ahead's (in either order).
    refused_any = {}
    for threads in (2, 1):
        for allow in (1, 2, 3, 100):
            what = f"--threads={threads}, every thread after the first {allow} refused"
            with open(archive, "wb") as f:
                f.write(earlier)
            if os.path.exists(log):
                os.unlink(log)
            drop_from_cache(top)
            e = dict(os.environ, LC_ALL="C",
                     **refusing_threads(shim, allow + 1, onward=True, log=log))
            p = subprocess.run([QOBTAR, "-y", f"--threads={threads}", "-cf", archive, "."],
                               cwd=top, env=e, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=LIMIT)
            err = p.stderr.decode("utf-8", "replace")
            calls = open(log).read() if os.path.exists(log) else ""
            refused_any[(threads, allow)] = "r" in calls
            check(p.returncode in (0, 2), f"{what}: status {p.returncode}: {err!r}")
            check("terminate" not in err and "Aborted" not in err, f"{what}: {err!r}")
            check(not temporaries(work), f"{what}: left behind: {temporaries(work)}")
            if p.returncode == 2:
                check(err.strip() != "", f"{what}: status 2 without a message")
                check(open(archive, "rb").read() == earlier,
                      f"{what}: the earlier archive changed")
                continue
            if p.returncode != 0:
                continue
            check(err == "", f"{what}: {err!r}")
            with tarfile.open(archive) as tar:
                got = {}
                for member in tar.getmembers():
                    if member.isfile():
                        got[os.path.normpath(member.name)] = tar.extractfile(member).read()
            missing = sorted(set(contents) - set(got))
            check(not missing, f"{what}: members missing: {missing[:5]}")
            wrong = [name for name in contents if name in got and got[name] != contents[name]]
            check(not wrong, f"{what}: members differ: {wrong[:5]}")
    # Each refusal reached a thread qobtar asked for: the opener's with
    # more than one thread, and the read-ahead's where the walk waited for
    # the disk (never on tmpfs).
    check(refused_any[(2, 1)], "--threads=2: the opener's thread was never asked for")
    if on_a_disk(work):
        check(refused_any[(2, 2)] and refused_any[(1, 1)],
              "the read-ahead's thread was never asked for")
    return 0


def test_close(work):
    if not os.path.exists("/dev/full"):
        print("skipped: no /dev/full")
        return SKIP
    with open(os.path.join(work, "one"), "w") as f:
        f.write("one small file\n")
    for flag in ("--zstd", "-z", "-J", "-j", None):
        what = f"{flag or 'uncompressed'} to /dev/full"
        args = [QOBTAR, "-y"] + ([flag] if flag else []) + ["-cf", "/dev/full", "one"]
        p = subprocess.run(args, cwd=work, env=dict(os.environ, LC_ALL="C"),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
        lines = p.stderr.decode("utf-8", "replace").splitlines()
        # No archive written: 2, as tar.
        check(p.returncode == 2, f"{what}: status {p.returncode}: {lines}")
        check(len(lines) == 1 and lines[0].startswith("qobtar: /dev/full: ") and
              lines[0].endswith(": No space left on device"), f"{what}: said {lines}")
    return 0


# open and openat refused for one name, as if another part of the process
# had taken every descriptor (QOB_REFUSE_NAME, QOB_REFUSE_ERRNO; with
# QOB_REFUSE_TIMES=N only the first N times).
OPEN_REFUSAL = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char *path)
{
    const char *name = getenv("QOB_REFUSE_NAME");
    if (!name || !path)
        return 0;
    const char *base = strrchr(path, '/');
    if (strcmp(base ? base + 1 : path, name) != 0)
        return 0;
    static int calls;
    const char *times = getenv("QOB_REFUSE_TIMES");
    if (times && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) > atoi(times))
        return 0;
    errno = atoi(getenv("QOB_REFUSE_ERRNO"));
    return 1;
}

#define WRAP(fn, ...)                                                   \
    typedef int (*fn##_t)(__VA_ARGS__);                                 \
    static fn##_t real_##fn;

WRAP(open, const char *, int, ...)
WRAP(open64, const char *, int, ...)
WRAP(openat, int, const char *, int, ...)
WRAP(openat64, int, const char *, int, ...)

#define MODE(flags) \
    mode_t mode = 0; \
    if ((flags) & (O_CREAT | O_TMPFILE)) { va_list ap; va_start(ap, flags); \
        mode = va_arg(ap, mode_t); va_end(ap); }

int open(const char *path, int flags, ...)
{
    MODE(flags)
    if (refused(path)) return -1;
    if (!real_open) real_open = (open_t)dlsym(RTLD_NEXT, "open");
    return real_open(path, flags, mode);
}
int open64(const char *path, int flags, ...)
{
    MODE(flags)
    if (refused(path)) return -1;
    if (!real_open64) real_open64 = (open64_t)dlsym(RTLD_NEXT, "open64");
    return real_open64(path, flags, mode);
}
int openat(int at, const char *path, int flags, ...)
{
    MODE(flags)
    if (refused(path)) return -1;
    if (!real_openat) real_openat = (openat_t)dlsym(RTLD_NEXT, "openat");
    return real_openat(at, path, flags, mode);
}
int openat64(int at, const char *path, int flags, ...)
{
    MODE(flags)
    if (refused(path)) return -1;
    if (!real_openat64) real_openat64 = (openat64_t)dlsym(RTLD_NEXT, "openat64");
    return real_openat64(at, path, flags, mode);
}
/* What a build with _FORTIFY_SOURCE calls. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
int __openat_2(int at, const char *path, int flags) { return openat(at, path, flags); }
int __openat64_2(int at, const char *path, int flags) { return openat64(at, path, flags); }
"""

SUFFIXES = ("tar", "tar.gz", "tar.zst", "tar.xz")


def limited(n):
    """A preexec_fn: at most N descriptors, as ulimit -n N."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def make_deep_tree(top):
    """Twenty levels of directories with three files each, three hundred
    files in one directory, a symbolic link, a hard link, a FIFO and an
    empty directory."""
    level = top
    for depth in range(20):
        level = os.path.join(level, f"level{depth:02}")
        os.makedirs(level)
        for n in range(3):
            with open(os.path.join(level, f"f{n}"), "wb") as f:
                f.write(os.urandom(depth * 100 + n))
    wide = os.path.join(top, "wide")
    os.makedirs(wide)
    for n in range(300):
        with open(os.path.join(wide, f"w{n:03}"), "wb") as f:
            f.write(b"%d\n" % n * (n % 7))
    os.symlink("wide/w001", os.path.join(top, "link"))
    os.link(os.path.join(wide, "w002"), os.path.join(top, "hard"))
    os.mkfifo(os.path.join(top, "fifo"))
    os.makedirs(os.path.join(top, "empty"))


def run_limited(args, cwd, n, extra_env=None):
    """ARGS under a limit of N descriptors: (status, stderr)."""
    e = dict(os.environ, LC_ALL="C", **(extra_env or {}))
    p = subprocess.run(args, cwd=cwd, env=e, stdin=subprocess.DEVNULL, capture_output=True,
                       preexec_fn=limited(n) if n else None, timeout=LIMIT)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def members(archive):
    """The member names GNU tar lists in ARCHIVE, without a directory's
    "/"; None where it cannot list it."""
    p = subprocess.run(["tar", "-taf", archive], capture_output=True)
    if p.returncode != 0:
        return None
    return sorted(line.decode("utf-8", "replace").rstrip("/")
                  for line in p.stdout.splitlines())


def test_descriptors(work):
    if not shutil.which("tar") or not shutil.which("zstd") or not shutil.which("xz"):
        print("skipped: GNU tar, zstd or xz missing")
        return SKIP
    top = os.path.join(work, "top")
    os.makedirs(top)
    make_deep_tree(os.path.join(top, "tree"))
    earlier = os.path.join(work, "earlier.tar")
    subprocess.run(["tar", "-cf", earlier, "-C", os.path.join(top, "tree"), "wide/w001"],
                   check=True)
    earlier_bytes = open(earlier, "rb").read()
    whole = members_of_tree = None
    subprocess.run(["tar", "-cf", os.path.join(work, "whole.tar"), "tree"], cwd=top, check=True)
    members_of_tree = members(os.path.join(work, "whole.tar"))
    reference = snapshot(os.path.join(top, "tree"))

    for limit in (8, 10, 12):
        for suffix in SUFFIXES:
            what = f"ulimit -n {limit}, .{suffix}"
            ours = os.path.join(work, "ours." + suffix)
            theirs = os.path.join(work, "theirs." + suffix)
            for path in (ours, theirs):
                shutil.copyfile(earlier, path)
            gnu_status, gnu_err = run_limited(["tar", "-caf", theirs, "tree"], top, limit)
            status, err = run_limited([QOBTAR, "-y", "-caf", ours, "tree"], top, limit)
            # qobtar needs no more than GNU tar: the whole tree, whatever
            # GNU tar made of it (it forks its compressor through a pipe).
            check(status == 0 and err == "", f"{what}: status {status}: {err[:300]!r}")
            got = members(ours)
            check(got == members_of_tree,
                  f"{what}: members differ from the tree's: "
                  f"{sorted(set(members_of_tree or []) ^ set(got or []))[:6]}")
            if gnu_status == 0:
                check(got == members(theirs), f"{what}: members differ from GNU tar's")
            check(not temporaries(work), f"{what}: left behind: {temporaries(work)}")

            # Reading it back at the same limit, as GNU tar does.
            for mode in ("-t", "-x"):
                into_ours = os.path.join(work, "x-ours")
                into_theirs = os.path.join(work, "x-theirs")
                for d in (into_ours, into_theirs):
                    shutil.rmtree(d, ignore_errors=True)
                    os.makedirs(d)
                extra = ["-C", into_ours] if mode == "-x" else []
                p = subprocess.run([QOBTAR, "-y", mode + "f", ours] + extra, cwd=work,
                                   env=dict(os.environ, LC_ALL="C"), stdin=subprocess.DEVNULL,
                                   capture_output=True, preexec_fn=limited(limit),
                                   timeout=LIMIT)
                g = subprocess.run(["tar", mode + "f", ours] +
                                   (["-C", into_theirs] if mode == "-x" else []),
                                   cwd=work, env=dict(os.environ, LC_ALL="C"),
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   preexec_fn=limited(limit), timeout=LIMIT)
                check(p.returncode == 0, f"{what}, {mode}: status {p.returncode}: "
                      f"{p.stderr[:300]!r}")
                if mode == "-t":
                    listed = sorted(line.rstrip(b"/") for line in p.stdout.splitlines())
                    if g.returncode == 0:
                        check(listed == sorted(line.rstrip(b"/")
                                               for line in g.stdout.splitlines()),
                              f"{what}, -t: the listing differs from GNU tar's")
                    continue
                got_tree = snapshot(os.path.join(into_ours, "tree"))
                check(got_tree == reference, f"{what}, -x: the tree differs from the original")
                # (GNU tar under a limit leaves the deeper directories'
                # times as they were made, without a word.)
                if g.returncode == 0:
                    check(snapshot(os.path.join(into_ours, "tree"), dir_times=False) ==
                          snapshot(os.path.join(into_theirs, "tree"), dir_times=False),
                          f"{what}, -x: the tree differs from GNU tar's")

    # Too few for any job: the earlier archive stays as it was.
    for suffix in SUFFIXES:
        what = f"ulimit -n 4, .{suffix}"
        ours = os.path.join(work, "ours." + suffix)
        shutil.copyfile(earlier, ours)
        status, err = run_limited([QOBTAR, "-y", "-caf", ours, "tree"], top, 4)
        check(status == 2, f"{what}: status {status}: {err[:300]!r}")
        check("Too many open files" in err and "too few file descriptors (ulimit -n is 4)" in err,
              f"{what}: the shortage not said: {err[:300]!r}")
        check(open(ours, "rb").read() == earlier_bytes, f"{what}: the earlier archive changed")
        check(not temporaries(work), f"{what}: left behind: {temporaries(work)}")

    # Refused by another cause mid-job: EMFILE stops it, EACCES is the
    # file's own.
    shim = build_shim(work, "refuse_open", OPEN_REFUSAL)
    if not shim:
        return 0
    for name, kind in (("w150", "file"), ("level05", "directory")):
        for limit in (None, 8):
            shown = f"ulimit -n {limit}" if limit else "no limit"
            what = f"the {kind} {name} refused with EMFILE, {shown}"
            ours = os.path.join(work, "ours.tar")
            shutil.copyfile(earlier, ours)
            status, err = run_limited([QOBTAR, "-y", "-cf", ours, "tree"], top, limit,
                                      {"LD_PRELOAD": shim, "QOB_REFUSE_NAME": name,
                                       "QOB_REFUSE_ERRNO": "24"})
            check(status == 2, f"{what}: status {status}: {err[:300]!r}")
            check(f"{name}" in err and "Too many open files" in err and
                  "not written; the earlier archive is unchanged" in err,
                  f"{what}: said {err[:400]!r}")
            check(open(ours, "rb").read() == earlier_bytes, f"{what}: the earlier archive changed")

            # Refused once only: tried again, with what is held ahead let
            # go, it goes in.
            what = f"the {kind} {name} refused with EMFILE once, {shown}"
            status, err = run_limited([QOBTAR, "-y", "-cf", ours, "tree"], top, limit,
                                      {"LD_PRELOAD": shim, "QOB_REFUSE_NAME": name,
                                       "QOB_REFUSE_ERRNO": "24", "QOB_REFUSE_TIMES": "1"})
            if kind == "file":
                check(status == 0 and err == "", f"{what}: status {status}: {err[:300]!r}")
                check(members(ours) == members_of_tree, f"{what}: members differ from the tree's")
            else:
                # Whether the walk lists it, or the writer opens it for its
                # attributes, first: whole, or nothing of it replaced.
                whole = status == 0 and members(ours) == members_of_tree
                kept = status == 2 and open(ours, "rb").read() == earlier_bytes
                check(whole or kept, f"{what}: status {status}: {err[:300]!r}")

            what = f"the {kind} {name} refused with EACCES, {shown}"
            theirs = os.path.join(work, "theirs.tar")
            shutil.copyfile(earlier, ours)
            environment = {"LD_PRELOAD": shim, "QOB_REFUSE_NAME": name, "QOB_REFUSE_ERRNO": "13"}
            status, err = run_limited([QOBTAR, "-y", "-cf", ours, "tree"], top, limit,
                                      environment)
            gnu_status, gnu_err = run_limited(["tar", "-cf", theirs, "tree"], top, limit,
                                              environment)
            check(status == 1 and "Permission denied" in err and name in err,
                  f"{what}: status {status}: {err[:300]!r}")
            got = members(ours)
            # (A directory that cannot be listed is a member still, as
            # libarchive's walk has it: GNU tar leaves it out.)
            expected = sorted(set(members(theirs) or []) |
                              {m for m in got or [] if m.endswith("/" + name)} if
                              kind == "directory" else set(members(theirs) or []))
            check(got is not None and got == expected,
                  f"{what}: members differ from GNU tar's (its status {gnu_status}, "
                  f"{gnu_err[:200]!r}): "
                  f"{sorted(set(got or []) ^ set(expected))[:6]}")
    return 0


def main():
    global QOBTAR
    if len(sys.argv) != 3 or sys.argv[1] not in ("threads", "close", "descriptors"):
        print(__doc__)
        return 2
    QOBTAR = os.path.abspath(sys.argv[2]) if sys.argv[2] != "none" else None
    if not QOBTAR:
        print("skipped: qobtar was not built")
        return SKIP
    # Beside the build rather than in /tmp, which may be memory only.
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as work:
        status = {"threads": test_threads, "close": test_close,
                  "descriptors": test_descriptors}[sys.argv[1]](work)
    if status == SKIP:
        return SKIP
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
