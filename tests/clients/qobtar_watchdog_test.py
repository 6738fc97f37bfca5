#!/usr/bin/env python3
"""qobtar's early ends, end to end.

  qobtar_watchdog_test.py ends QOBTAR
      a qobtar stuck where no clean-up can finish (its standard error a
      full pipe nobody reads, its archive a pipe or FIFO nobody reads): the
      second SIGINT or SIGTERM ends it at once, by that signal; the first
      alone ends it too.
  qobtar_watchdog_test.py display QOBTAR
      on a pseudo-terminal with the stand-in display of qobtar_test.py: an
      early end while the main thread is stuck stops the run in flight,
      which puts the terminal back.
  qobtar_watchdog_test.py threads QOBTAR
      no thread to start (a shim makes thread starts fail): without one
      for the display, or for the watchdog, the work is done without runs
      and nothing aborts; a job that cannot start its own does its work
      whole on the calling thread, or fails with status 2 and the system's
      reason, and leaves nothing behind.

QOBTAR "none" (a build without libarchive) and a missing tool exit 77
(skipped).
"""

import fcntl
import io
import os
import select
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qobtar_test  # noqa: E402  (the stand-in display and its bench)
from qobtar_support import (build_shim, build_thread_refusal, check, check_tree,  # noqa: E402
                            failures, refusing_threads, snapshot)

SKIP = 77
END_LIMIT = 2  # seconds from the second signal to the end
HANG_LIMIT = 10  # seconds after which a qobtar counts as hung
BIG = 8 << 20  # more than any pipe holds


# With $QOB_HANG_UNLINK, removing one of qobtar's temporaries never
# returns, as on a hung mount (a signal does not end it either).
HANG_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int hangs(const char *path)
{
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    return getenv("QOB_HANG_UNLINK") && strncmp(base, ".qobtar-", 8) == 0;
}

static void hang(void)
{
    for (;;)
        pause();
}

int unlink(const char *path)
{
    if (hangs(path))
        hang();
    return ((int (*)(const char *))dlsym(RTLD_NEXT, "unlink"))(path);
}

int unlinkat(int dir, const char *path, int flags)
{
    if (hangs(path))
        hang();
    return ((int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat"))(dir, path, flags);
}
"""


def full_pipe():
    """(read end, write end) of a pipe whose buffer is full; the write end
    blocks again."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(write_end, b"x" * 65536)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(write_end, b"x")
    except BlockingIOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


def make_source(work):
    os.makedirs(os.path.join(work, "src"), exist_ok=True)
    with open(os.path.join(work, "src", "big.bin"), "wb") as f:
        f.write(os.urandom(BIG))


def open_writer(fifo, process):
    """The FIFO's write end, once qobtar opened it for reading."""
    deadline = time.monotonic() + HANG_LIMIT
    while time.monotonic() < deadline and process.poll() is None:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return fd
    return None


def half_member():
    """A tar archive cut in the middle of its one member's data."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo("member.bin")
        info.size = 1 << 20
        tar.addfile(info, io.BytesIO(os.urandom(info.size)))
    return data.getvalue()[:512 + (info.size // 2)]


def wait_gone(process, limit):
    """Seconds until PROCESS ended, None when it did not within LIMIT."""
    start = time.monotonic()
    try:
        process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        return None
    return time.monotonic() - start


# (what, archive: "stdout" or "fifo" (created into), "extract" (half a member
# read from a FIFO; the removal of the member's temporary hangs), stderr
# full, the signals, pause between)
END_CASES = [
    ("clean-up stuck on a hung removal, second SIGINT after the grace",
     "extract", False, (signal.SIGINT, signal.SIGINT), 1.2),
    ("clean-up stuck on a hung removal, second SIGINT at once",
     "extract", False, (signal.SIGINT, signal.SIGINT), 0.05),
    ("clean-up stuck on a hung removal, stderr full, SIGTERM then SIGINT",
     "extract", True, (signal.SIGTERM, signal.SIGINT), 0.3),
    ("clean-up stuck on a hung removal, SIGHUP once",
     "extract", False, (signal.SIGHUP,), 0),
    ("archive to a full pipe, stderr full, second SIGINT after the grace",
     "stdout", True, (signal.SIGINT, signal.SIGINT), 1.2),
    ("archive to a full pipe, stderr full, second SIGINT at once",
     "stdout", True, (signal.SIGINT, signal.SIGINT), 0.05),
    ("archive to a FIFO nobody reads, stderr full, SIGTERM twice",
     "fifo", True, (signal.SIGTERM, signal.SIGTERM), 1.2),
    ("archive to a FIFO nobody reads, stderr free, SIGINT then SIGTERM",
     "fifo", False, (signal.SIGINT, signal.SIGTERM), 0.05),
    ("archive to a full pipe, stderr full, SIGINT once",
     "stdout", True, (signal.SIGINT,), 0),
]


def end_case(top, qobtar, shim, what, archive, stderr_full, signals, pause):
    work = tempfile.mkdtemp(dir=top)
    make_source(work)
    env = dict(os.environ, LC_ALL="C")
    keep = []  # descriptors the test holds open and never reads
    err_read, err_write = full_pipe() if stderr_full else os.pipe()
    keep.append(err_read)
    if archive == "stdout":
        out_read, out_write = os.pipe()
        keep.append(out_read)
        args = ["-y", "-cvf", "-", "src"]
    elif archive == "extract":
        if not shim:
            print(f"  {what}: skipped, no C compiler for the shim")
            return
        fifo = os.path.join(work, "in.tar")
        os.mkfifo(fifo)
        os.makedirs(os.path.join(work, "into"))
        env.update(LD_PRELOAD=shim, QOB_HANG_UNLINK="1")
        out_read, out_write = None, subprocess.DEVNULL
        args = ["-y", "-xf", fifo, "-C", "into"]
    else:
        fifo = os.path.join(work, "out.tar")
        os.mkfifo(fifo)
        keep.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        out_read, out_write = None, subprocess.DEVNULL
        args = ["-y", "-cvf", fifo, "src"]
    process = subprocess.Popen([qobtar, *args], cwd=work, stdin=subprocess.DEVNULL,
                               stdout=out_write, stderr=err_write,
                               env=env, start_new_session=True)
    if out_read is not None:
        os.close(out_write)
    os.close(err_write)
    try:
        if archive == "extract":
            feed = open_writer(fifo, process)
            if feed is None:
                check(False, f"{what}: qobtar never opened the FIFO ({process.poll()})")
                return
            keep.append(feed)
            os.write(feed, half_member())
        time.sleep(0.5)  # stuck: the pipes are full, or waits for the member's rest
        check(process.poll() is None, f"{what}: ended before the signal ({process.returncode})")
        for i, number in enumerate(signals):
            if i:
                time.sleep(pause)
            process.send_signal(number)
        limit = END_LIMIT if len(signals) > 1 else HANG_LIMIT
        took = wait_gone(process, limit)
        if took is None:
            check(False, f"{what}: still running {limit} s after the last signal")
            process.kill()
            process.wait()
            return
        print(f"  {what}: ended {took:.2f} s after the last signal, status {process.returncode}")
        # The signal that came first is the one it ends by.
        check(process.returncode == -signals[0],
              f"{what}: status {process.returncode}, not ended by signal {signals[0]}")
    finally:
        for fd in keep:
            os.close(fd)


def test_ends(qobtar):
    with tempfile.TemporaryDirectory() as top:
        shim = build_shim(top, "hang", HANG_SHIM)
        for case in END_CASES:
            end_case(top, qobtar, shim, *case)
    return 0


def run_on_terminal(bench, args, env, feed=None, signals=(), limit=HANG_LIMIT):
    """Runs qobtar as a session leader on a fresh pseudo-terminal, its
    standard error too. FEED: bytes written to the FIFO named by args' -f
    once qobtar opens it, the write end kept open. SIGNALS: (seconds after
    the feed, signal) pairs. Returns (status or None when it did not end
    within LIMIT, what reached the terminal)."""
    master, slave = os.openpty()
    slave_name = os.ttyname(slave)
    os.close(slave)

    def become_session():
        os.setsid()
        os.close(os.open(slave_name, os.O_RDWR))

    stderr = os.open(slave_name, os.O_RDWR | os.O_NOCTTY)
    process = subprocess.Popen([bench.qobtar, *args], cwd=bench.work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=stderr, preexec_fn=become_session)
    os.close(stderr)
    screen = bytearray()

    def read_screen():
        while select.select([master], [], [], 0)[0]:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            screen.extend(data)

    keep = []
    try:
        if feed is not None:
            fd = open_writer(os.path.join(bench.work, args[args.index("-xf") + 1]), process)
            if fd is None:
                status = process.wait()
                read_screen()
                return status, bytes(screen)
            keep.append(fd)
            os.write(fd, feed)
        start = time.monotonic()
        pending = list(signals)
        deadline = start + limit + max([at for at, _ in signals], default=0)
        while time.monotonic() < deadline and process.poll() is None:
            while pending and time.monotonic() - start >= pending[0][0]:
                process.send_signal(pending.pop(0)[1])
            select.select([master], [], [], 0.01)
            read_screen()
        if process.poll() is None:
            process.kill()
            process.wait()
            read_screen()
            return None, bytes(screen)
        read_screen()
        return process.returncode, bytes(screen)
    finally:
        for fd in keep:
            os.close(fd)
        os.close(master)


def test_display(qobtar):
    with tempfile.TemporaryDirectory() as top:
        shim = build_shim(top, "hang", HANG_SHIM)
        if not shim:
            return SKIP
        bench = qobtar_test.Bench(os.path.join(top, "bench"), qobtar)
        # The main thread stuck in its clean-up (the removal of a member's
        # temporary hangs) while a run hangs: the early end stops the run,
        # which puts the terminal back, and qobtar ends by the signal.
        what = "early end with a run in flight"
        fifo = os.path.join(bench.work, "in.tar")
        os.mkfifo(fifo)
        os.makedirs(os.path.join(bench.work, "into"))
        env = dict(bench.env, LD_PRELOAD=shim, QOB_HANG_UNLINK="1", QOB_FAKE_HANG="1")
        status, err = run_on_terminal(bench, ["-y", "-xf", "in.tar", "-C", "into"], env,
                                      feed=half_member(), signals=[(0.5, signal.SIGINT)])
        check(status == -signal.SIGINT, f"{what}: status {status}: {err!r}")
        runs = bench.runs()
        notes = [(r["note"], r["args"][5]) for r in runs]
        check(("terminated", "E") in notes, f"{what}: the run in flight not stopped: {notes}")
        # And the user's screen back (xterm's alternate screen left) after it.
        check(0 <= err.rfind(b"<view") < err.rfind(b"\x1b[?1049l"),
              f"{what}: the alternate screen not left after the display: {err[-200:]!r}")
    return 0


def test_threads(qobtar):
    with tempfile.TemporaryDirectory() as top:
        shim = build_thread_refusal(top)
        if not shim:
            return SKIP
        bench = qobtar_test.Bench(os.path.join(top, "bench"), qobtar)
        qobtar_test.make_tree(bench.work)
        status, _, err, _ = bench.run("-y", "-cf", "a.tar", "tree", terminal=True)
        check(status == 0, f"create a.tar: status {status}: {err!r}")
        check(bench.runs(), "create a.tar: the display never ran")
        status, _, err, _ = bench.run("-czf", "a.tar.gz", "tree")
        check(status == 0, f"create a.tar.gz: status {status}: {err!r}")
        expected = sorted(m.name for m in tarfile.open(os.path.join(bench.work, "a.tar")))

        # No thread left for the display (and, with none at all, none for the
        # watchdog): the work goes on without a run, and nothing aborts.
        for allowed in (1, 0):
            what = f"list with {allowed} thread start(s) allowed"
            bench.env = dict(bench.env, **refusing_threads(shim, allowed + 1, onward=True))
            # (Standard output on the terminal: a listing piped elsewhere
            # would keep the display off anyway.)
            status, _, _, err = bench.run("-tf", "a.tar", terminal=True, stdout_on_terminal=True)
            check(status == 0, f"{what}: status {status}: {err!r}")
            lines = err.decode("utf-8", "surrogateescape").replace("\r\n", "\n").splitlines()
            listed = sorted(n.rstrip("/") for n in lines if not n.startswith("qobtar: "))
            check(listed == expected, f"{what}: listed {listed}")
            check(not bench.runs(), f"{what}: the display ran")
            check(b"working without the display" in err and b"thread" in err,
                  f"{what}: no word of the display left out: {err!r}")

        # A job whose own threads cannot start does its work on the calling
        # thread, whole; or it fails whole, status 2 with the system's
        # reason. Either way it leaves nothing half made.
        tree = snapshot(os.path.join(bench.work, "tree"), dir_times=False)
        into = os.path.join(bench.work, "into")
        os.makedirs(into)
        bench.env = dict(bench.env, **refusing_threads(shim, 2, onward=True))
        for args in (["-czf", "b.tar.gz", "--threads", "4", "tree"],
                     ["-tzf", "a.tar.gz", "--threads", "4"],
                     ["-xzf", "a.tar.gz", "--threads", "4", "-C", "into"]):
            what = " ".join(args) + " with no thread to start"
            status, out, err, _ = bench.run(*args)
            check(status in (0, 2), f"{what}: status {status}: {err!r}")
            if status == 2:
                check(b"Resource temporarily unavailable" in err, f"{what}: no reason: {err!r}")
            elif status == 0 and args[0] == "-czf":
                with tarfile.open(os.path.join(bench.work, "b.tar.gz")) as tar:
                    held = sorted(m.name for m in tar)
                check(held == expected, f"{what}: holds {held}")
            elif status == 0 and args[0] == "-tzf":
                listed = sorted(n.rstrip("/")
                                for n in out.decode("utf-8", "surrogateescape").splitlines())
                check(listed == expected, f"{what}: listed {listed}")
            elif status == 0:
                check_tree(what, tree, snapshot(os.path.join(into, "tree"), dir_times=False))
            left = [os.path.join(d, n) for d, _, names in os.walk(bench.work) for n in names
                    if n.startswith(".qobtar-")]
            check(not left, f"{what}: left behind: {left}")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("ends", "display", "threads"):
        if sys.argv[2] == "none" or not os.path.exists(sys.argv[2]):
            print("SKIP: qobtar was not built (no libarchive)")
            return SKIP
        test = {"ends": test_ends, "display": test_display, "threads": test_threads}[sys.argv[1]]
        status = test(os.path.abspath(sys.argv[2]))
    else:
        print(__doc__)
        return 2
    if status == SKIP:
        return SKIP
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
