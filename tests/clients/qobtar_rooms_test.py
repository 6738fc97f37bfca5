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

QOBTAR "none" (a build without libarchive) exits 77 (skipped), as does
threads on a machine without cc.
"""

import os
import subprocess
import sys
import tarfile
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qobtar_support import build_thread_refusal, check, failures, refusing_threads  # noqa: E402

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


def main():
    global QOBTAR
    if len(sys.argv) != 3 or sys.argv[1] not in ("threads", "close"):
        print(__doc__)
        return 2
    QOBTAR = os.path.abspath(sys.argv[2]) if sys.argv[2] != "none" else None
    if not QOBTAR:
        print("skipped: qobtar was not built")
        return SKIP
    # Beside the build rather than in /tmp, which may be memory only.
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as work:
        status = {"threads": test_threads, "close": test_close}[sys.argv[1]](work)
    if status == SKIP:
        return SKIP
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
