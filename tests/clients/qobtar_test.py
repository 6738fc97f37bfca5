#!/usr/bin/env python3
"""qobtar, the archiver client on libarchive, end to end.

  qobtar_test.py formats QOBTAR
      archives round-tripped in every format it writes, archives made by
      other tools, hostile archives, a damaged member, exit statuses. No
      terminal, so no display runs (a stand-in display beside qobtar proves
      it).
  qobtar_test.py display QOBTAR
      qobtar on a pseudo-terminal against a stand-in display that records
      every run: the runs per member, their pacing, the start and end
      screens, messages held for the end; runs that take 50 ms never
      overlap and never hold qobtar up; TERM=dumb; a display that hangs.
  qobtar_test.py job QOBTAR
      the bar over the whole job on a tree of 3000 small files: create,
      extract of a .tar.gz from its file, from a pipe (by member), and
      --progress=member.
  qobtar_test.py terminal SOURCE_DIR BUILD_DIR
      installs the build into a temporary prefix, checks the installed
      files, then runs the installed qobtar with the real qobview in tmux at
      80x25 and compares the screens with the expected pictures.
  qobtar_test.py window QOBTAR
      QOBTAR with the real qobview beside it, in tmux windows smaller than
      the display's 80x25 (from the start, and resized in the middle of a
      member held by a FIFO): the one-line progress and never a broken
      frame, and the frame again once the window is large enough.

QOBTAR "none" (a build without libarchive) and a missing tool exit 77
(skipped).
"""

import gzip
import os
import pty
import resource
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import picture  # noqa: E402
import qobtar_support as support  # noqa: E402
from qobtar_support import (MTIME, SKIP, check, check_tree, main, read_bytes,  # noqa: E402
                            snapshot, tar_bytes, write_bytes)

WAIT_LIMIT = 120  # seconds before a run that never ends counts as hung


# --- The test tree ----------------------------------------------------------------

# What survives a round trip: contents, modes, times, symbolic links, empty
# directories, UTF-8 names, a name that needs quoting.
FILES = {
    "tree/plain.txt": (b"hello\n", 0o644),
    "tree/run me.sh": (b"#!/bin/sh\necho $HOME\n", 0o755),
    "tree/secret": (b"s" * 100, 0o600),
    "tree/empty": (b"", 0o640),
    "tree/d\u00e9j\u00e0 \u00bd \u03c0 \u263a.txt": (b"utf-8 name\n", 0o644),
    "tree/sub/big.bin": (bytes(range(256)) * 1200, 0o644),
    "tree/sub/deeper/x;$(touch INJECTED)": (b"x", 0o644),
}
LINKS = {"tree/link": "plain.txt", "tree/sub/up": "../sub/deeper"}
DIRS = {"tree/void": 0o755, "tree/sub": 0o750, "tree/sub/deeper": 0o755, "tree": 0o755}


def make_tree(where):
    for name, (data, mode) in FILES.items():
        write_bytes(os.path.join(where, name), data, mode=mode, mtime=MTIME)
    for name, target in LINKS.items():
        os.symlink(target, os.path.join(where, name))
    for name, mode in DIRS.items():  # deepest first: a child's change touches its parent
        path = os.path.join(where, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        os.utime(path, (MTIME, MTIME))


# --- The stand-in display -----------------------------------------------------------

# Appends one record per run, as it ends: its start and end (seconds since
# boot, to 10 ms), how much its parent had read at both (/proc/PID/io
# rchar: qobtar read on while the run was in flight), a note, the six
# arguments, and where descriptors 0 and 1 lead; writes a marker to the
# terminal so the order of runs and messages can be seen there. Each run
# takes $QOB_FAKE_DELAY seconds (50 ms unless set), much more than qobview;
# with $QOB_FAKE_HANG a progress run hangs until a signal ends it, with
# $QOB_FAKE_HANG_SCREEN the start and end screens do. Fails on
# purpose: a failing display must not fail the archive.
FAKE_VIEW = r"""#!/bin/sh
read -r start rest </proc/uptime
rchar() {
    if [ -r /proc/$PPID/io ]; then
        while read -r key value; do [ "$key" = rchar: ] && echo "$value"; done </proc/$PPID/io
    fi
}
before=$(rchar)
input=$(readlink /proc/$$/fd/0)
output=$(readlink /proc/$$/fd/1)
record() {  # NOTE ARGUMENT...
    read -r end rest </proc/uptime
    {
        printf '%s\037%s\037%s\037%s\037%s\037' "$start" "$end" "$before" "$(rchar)" "$1"
        shift
        for a in "$@"; do printf '%s\037' "$a"; done
        printf '%s\037%s\036' "$input" "$output"
    } >>"$QOB_FAKE_LOG"
}
printf '<view %s>' "$6" >/dev/tty 2>/dev/null
case "$6" in
[+-]) hang=$QOB_FAKE_HANG_SCREEN ;;
*) hang=$QOB_FAKE_HANG ;;
esac
if [ -n "$hang" ]; then
    sleep 30 &
    sleeper=$!
    trap 'kill $sleeper; record terminated "$@"; exit 4' TERM
    wait $sleeper
fi
delay=${QOB_FAKE_DELAY:-0.05}
[ "$delay" = 0 ] || sleep "$delay"
record ran "$@"
exit 3
"""


class Bench:
    """A temporary directory with qobtar and the stand-in display beside it."""

    def __init__(self, top, qobtar):
        self.bin = os.path.join(top, "bin")
        self.work = os.path.join(top, "work")
        os.makedirs(self.bin)
        os.makedirs(self.work)
        self.qobtar = os.path.join(self.bin, "qobtar")
        shutil.copy(qobtar, self.qobtar)
        self.view = os.path.join(self.bin, "qobview")
        with open(self.view, "w") as f:
            f.write(FAKE_VIEW)
        os.chmod(self.view, 0o755)
        self.log = os.path.join(top, "log")
        self.env = dict(os.environ, QOB_FAKE_LOG=self.log, PATH="/usr/bin:/bin", TERM="xterm",
                        LC_ALL="C")

    def run(self, *args, stdin=subprocess.DEVNULL, terminal=False, stderr_on_terminal=None,
            stdout_on_terminal=False, feed=None, program=None, signal_at=None, drain=None,
            limit=None):
        """Runs qobtar; with TERMINAL on a fresh pseudo-terminal as its
        controlling terminal and its standard error (unless
        STDERR_ON_TERMINAL is False), otherwise with none. FEED: (chunks, pause)
        written to its standard input. SIGNAL_AT: (seconds, signal) sent
        that long after the start. DRAIN: (bytes, pause): its standard
        output is read that much at a time, so a job that writes there
        takes as long as the test wants. LIMIT: at most that many
        descriptors (ulimit -n). Returns (status, stdout, stderr,
        what reached the terminal)."""
        master = slave_name = None
        if terminal:
            master, slave = pty.openpty()
            slave_name = os.ttyname(slave)
            os.close(slave)

        def become_session():
            os.setsid()
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            if slave_name:
                # The first terminal a session leader opens is its controlling one.
                os.close(os.open(slave_name, os.O_RDWR))

        if stderr_on_terminal is None:
            stderr_on_terminal = terminal
        stderr = subprocess.PIPE
        if stderr_on_terminal:
            stderr = os.open(slave_name, os.O_RDWR | os.O_NOCTTY)
        stdout = subprocess.PIPE
        if stdout_on_terminal:
            stdout = os.open(slave_name, os.O_RDWR | os.O_NOCTTY)
        if feed:
            stdin = subprocess.PIPE
        process = subprocess.Popen([program or self.qobtar, *args], cwd=self.work, env=self.env,
                                   stdin=stdin, stdout=stdout, stderr=stderr,
                                   preexec_fn=become_session)
        if stderr_on_terminal:
            os.close(stderr)
        if stdout_on_terminal:
            os.close(stdout)
        screen = bytearray()
        out = bytearray()
        err = bytearray()
        streams = {process.stdout.fileno(): out} if process.stdout else {}
        if process.stderr:
            streams[process.stderr.fileno()] = err
        if master is not None:
            streams[master] = screen
        chunks = list(feed[0]) if feed else []
        next_feed = time.monotonic()
        if signal_at:
            signal_time = time.monotonic() + signal_at[0]
        next_drain = time.monotonic()
        deadline = time.monotonic() + WAIT_LIMIT
        while streams and time.monotonic() < deadline:
            if signal_at and time.monotonic() >= signal_time:
                process.send_signal(signal_at[1])
                signal_at = None
            if process.stdin and time.monotonic() >= next_feed:
                if chunks:
                    process.stdin.write(chunks.pop(0))
                    process.stdin.flush()
                    next_feed = time.monotonic() + feed[1]
                else:
                    process.stdin.close()
                    process.stdin = None
            watched = [fd for fd in streams if not drain or fd != process.stdout.fileno()
                       or time.monotonic() >= next_drain]
            ready, _, _ = select.select(watched, [], [], 0.01)
            for fd in ready:
                try:
                    if drain and fd == process.stdout.fileno():
                        data = os.read(fd, drain[0])
                        next_drain = time.monotonic() + drain[1]
                    else:
                        data = os.read(fd, 65536)
                except OSError:  # a pseudo-terminal whose last user left
                    data = b""
                if data:
                    streams[fd] += data
                elif fd == master:
                    # The master reads end of file only when qobtar is gone.
                    if process.poll() is not None:
                        del streams[fd]
                else:
                    del streams[fd]
            if master in streams and process.poll() is not None and not ready:
                del streams[master]
        status = process.wait(timeout=WAIT_LIMIT)
        if master is not None:
            os.close(master)
        return status, bytes(out), bytes(err), bytes(screen)

    def runs(self):
        if not os.path.exists(self.log):
            return []
        runs = []
        for record in read_bytes(self.log).decode("utf-8", "surrogateescape").split("\x1e")[:-1]:
            fields = record.split("\x1f")
            runs.append({"time": float(fields[0]), "end": float(fields[1]),
                         "read": (fields[2], fields[3]), "note": fields[4],
                         "args": fields[5:-2], "stdin": fields[-2], "stdout": fields[-1]})
        os.remove(self.log)
        # Recorded as they end; a run that started before another ended
        # would show here.
        runs.sort(key=lambda r: r["time"])
        for a, b in zip(runs, runs[1:]):
            check(b["time"] >= a["end"], f"runs overlap: {a['args']} until {a['end']}, "
                  f"{b['args']} from {b['time']}")
        return runs


# --- formats ----------------------------------------------------------------------

MAGIC = {
    "tar": (257, b"ustar"),
    "gzip": (0, b"\x1f\x8b"),
    "bzip2": (0, b"BZh"),
    "xz": (0, b"\xfd7zXZ\x00"),
    "zstd": (0, b"\x28\xb5\x2f\xfd"),
    "zip": (0, b"PK\x03\x04"),
    "7z": (0, b"7z\xbc\xaf\x27\x1c"),
    "cpio": (0, b"070707"),
}

# Archive name -> the format or filter its first bytes must show.
ROUND_TRIPS = [
    ("a.tar", "tar"), ("a.tar.gz", "gzip"), ("a.tgz", "gzip"), ("a.tar.bz2", "bzip2"),
    ("a.tar.xz", "xz"), ("a.tar.zst", "zstd"), ("a.zip", "zip"), ("a.7z", "7z"),
    ("a.cpio", "cpio"), ("a.unknown", "tar"), ("-", "tar"),
]


def test_formats(top):
    for tool in ("bsdtar", "tar"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    bench = Bench(top, support.QOBTAR)
    work = bench.work
    make_tree(work)
    original = snapshot(work)
    root = os.geteuid() == 0

    def extract_and_compare(what, archive, expected, modes=True):
        for reader in ("bsdtar", "qobtar"):
            into = os.path.join(top, "out", reader, what.replace("/", "_"))
            os.makedirs(into)
            if reader == "bsdtar":
                result = subprocess.run(["bsdtar", "-x", "-f", archive, "-C", into],
                                        cwd=work, capture_output=True)
            else:
                result = subprocess.run([bench.qobtar, "-xf", archive, "-C", into],
                                        cwd=work, capture_output=True, env=bench.env,
                                        start_new_session=True)
            check(result.returncode == 0 and not result.stderr,
                  f"{what}: {reader} -x: status {result.returncode}: {result.stderr!r}")
            # bsdtar restores modes exactly only for root.
            check_tree(f"{what}: {reader} -x", expected,
                       snapshot(into, modes=modes and (root or reader == "qobtar")))

    # Round trips: qobtar -c, then bsdtar and qobtar read it back.
    for name, kind in ROUND_TRIPS:
        what = f"round trip {name}"
        archive = name if name != "-" else "stdout.tar"
        if name == "-":
            with open(os.path.join(work, archive), "wb") as out:
                result = subprocess.run([bench.qobtar, "-y", "-cf", "-", "tree"], cwd=work,
                                        env=bench.env, stdout=out, stderr=subprocess.PIPE,
                                        start_new_session=True)
        else:
            result = subprocess.run([bench.qobtar, "-y", "-cf", archive, "tree"], cwd=work,
                                    env=bench.env, capture_output=True,
                                    start_new_session=True)
        if not check(result.returncode == 0 and not result.stderr,
                     f"{what}: -c status {result.returncode}: {result.stderr!r}"):
            continue
        offset, magic = MAGIC[kind]
        head = read_bytes(os.path.join(work, archive))[:offset + len(magic)]
        check(head[offset:] == magic, f"{what}: not {kind}: {head[:16]!r}")
        extract_and_compare(what, archive, original)
    check(not bench.runs(), "formats: the display ran without a terminal")
    check(not os.path.exists(os.path.join(work, "INJECTED")), "a name was run as a command")

    # Archives made by other tools.
    subprocess.run(["tar", "-czf", "gnu.tar.gz", "tree"], cwd=work, check=True)
    extract_and_compare("GNU tar .tar.gz", "gnu.tar.gz", original)
    subprocess.run(["bsdtar", "-cJf", "bsd.tar.xz", "tree"], cwd=work, check=True)
    extract_and_compare("bsdtar .tar.xz", "bsd.tar.xz", original)
    subprocess.run(["bsdtar", "--format", "zip", "-cf", "bsd.zip", "tree"], cwd=work,
                   check=True)
    extract_and_compare("bsdtar .zip", "bsd.zip", original)
    py_zip = os.path.join(work, "python.zip")
    with zipfile.ZipFile(py_zip, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("py/", b"")
        z.writestr("py/a.txt", b"from python\n" * 1000)
        z.writestr("py/\u00fcml\u00e4ut.txt", b"utf-8\n")
    into = os.path.join(top, "out", "python-zip")
    os.makedirs(into)
    status, _, err, _ = bench.run("-xf", py_zip, "-C", into)
    check(status == 0 and not err, f"Python zip: status {status}: {err!r}")
    check(read_bytes(os.path.join(into, "py/a.txt")) == b"from python\n" * 1000 and
          read_bytes(os.path.join(into, "py/\u00fcml\u00e4ut.txt")) == b"utf-8\n",
          "Python zip: contents differ")

    test_hostile(bench, top)
    test_damaged(bench)

    # Exit statuses: an archive that cannot be opened, usage errors.
    with open(os.path.join(work, "notes.txt"), "w") as f:
        f.write("not an archive\n")
    for args in (["-xf", "missing.tar"], ["-tf", "notes.txt"], ["-xf", "a.tar", "-C", "nowhere"],
                 ["-cf", "nowhere/a.tar", "tree"]):
        status, _, err, _ = bench.run(*args)
        check(status == 2 and err.startswith(b"qobtar: "),
              f"{args}: status {status}, not 2: {err!r}")
    for args, words in (([], b"You must specify one of the '-crtx' options"),
                        (["-cf", "x.tar"], b"Cowardly refusing to create an empty archive"),
                        (["-q", "-tf", "a"], b"invalid option -- 'q'"),
                        (["-xf", "a.tar", "-C"], b"option requires an argument -- 'C'"),
                        (["-c", "-t", "a"], b"You may not specify more than one"),
                        (["--frobnicate", "-tf", "a"], b"unrecognized option '--frobnicate'")):
        status, _, err, _ = bench.run(*args)
        check(status == 2 and err.startswith(b"qobtar: " + words) and
              b"Try 'qobtar --help'" in err, f"usage error {args}: status {status}: {err!r}")
    status, _, err, _ = bench.run("-cf", "partial.tar", "tree", "missing path")
    check(status == 1 and b"missing path" in err,
          f"a missing path: status {status}, not 1: {err!r}")
    check(not bench.runs(), "exit statuses: the display ran without a terminal")
    return 0


def test_hostile(bench, top):
    """../ and a symbolic link and then a file through it: each refused by
    name; an absolute path loses its leading "/" (with GNU tar's message)
    and lands under -C; the rest extracted, nothing written outside -C."""
    outside = os.path.join(top, "outside")
    os.makedirs(outside)
    evil = ["../escaped-dotdot", os.path.join(outside, "escaped-absolute"),
            "escape/escaped-through-link"]

    tar_path = os.path.join(bench.work, "hostile.tar")
    write_bytes(tar_path, tar_bytes([("good-before.txt", b"good\n"), (evil[0], b"evil\n"),
                                     (evil[1], b"evil\n"),
                                     ("escape", b"", tarfile.SYMTYPE, outside),
                                     (evil[2], b"evil\n"), ("good-after.txt", b"good\n")],
                                    format=tarfile.PAX_FORMAT))

    zip_path = os.path.join(bench.work, "hostile.zip")
    with zipfile.ZipFile(zip_path, "w") as z:
        z.writestr("good-before.txt", b"good\n")
        z.writestr(evil[0], b"evil\n")
        z.writestr(zipfile.ZipInfo(evil[1]), b"evil\n")
        link = zipfile.ZipInfo("escape")
        link.create_system = 3  # Unix: the mode below is a symbolic link
        link.external_attr = (stat.S_IFLNK | 0o777) << 16
        z.writestr(link, outside.encode())
        z.writestr(evil[2], b"evil\n")
        z.writestr("good-after.txt", b"good\n")

    for archive in (tar_path, zip_path):
        what = "hostile " + os.path.basename(archive)
        into = os.path.join(bench.work, "dest-" + os.path.basename(archive))
        os.makedirs(into)
        status, _, err, _ = bench.run("-y", "-xf", archive, "-C", into)
        check(status == 1, f"{what}: status {status}, not 1")
        for name in (evil[0], evil[2]):
            check(name.encode() in err, f"{what}: no message names {name!r}: {err!r}")
        check(err.count(b"Removing leading `/' from member names") == 1,
              f"{what}: the leading / not said once: {err!r}")
        check(read_bytes(os.path.join(into, evil[1].lstrip("/"))) == b"evil\n",
              f"{what}: the absolute member is not under the target")
        check(os.listdir(outside) == [], f"{what}: written outside: {os.listdir(outside)}")
        check(not os.path.exists(os.path.join(bench.work, "escaped-dotdot")),
              f"{what}: ../ written beside the target")
        for name in ("good-before.txt", "good-after.txt"):
            check(os.path.isfile(os.path.join(into, name)), f"{what}: {name} not extracted")


def test_damaged(bench):
    """A zip member whose data does not match its checksum: -t reads it
    through, names it, goes on, lists every member."""
    path = os.path.join(bench.work, "damaged.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("first.txt", b"A" * 1000)
        z.writestr("second.txt", b"B" * 1000)
    data = bytearray(read_bytes(path))
    data[data.index(b"A" * 1000) + 500] = ord("Z")
    with open(path, "wb") as f:
        f.write(data)
    status, out, err, _ = bench.run("-y", "-tf", path)
    check(status == 1, f"damaged zip: status {status}, not 1")
    check(b"first.txt" in err and b"second.txt" not in err,
          f"damaged zip: the message does not name the damaged member alone: {err!r}")
    check(out == b"first.txt\nsecond.txt\n", f"damaged zip: listing {out!r}")


# --- display ------------------------------------------------------------------------

def progress_runs(runs):
    return [r for r in runs if r["args"][5] not in ("+", "-")]


def check_runs(what, runs, archive, letter, sizes, start_screen, end_screen=None,
               key_only=False):
    """Every run of one qobtar call as the protocol means it. SIZES: member
    name -> size; every member shown must be one of them. END_SCREEN (as
    START_SCREEN unless given): whether the end screen comes last. KEY_ONLY:
    only the start screen needs the terminal as its input."""
    if end_screen is None:
        end_screen = start_screen
    if not check(runs, f"{what}: the display never ran"):
        return []
    for run in runs:
        args = run["args"]
        if not check(len(args) == 6, f"{what}: {len(args)} arguments: {args}"):
            return []
        check(args[0] == archive, f"{what}: archive shown as {args[0]!r}, not {archive!r}")
        check(args[4] == "0", f"{what}: reserved argument {args[4]!r}")
        check(run["stdout"] == "/dev/null", f"{what}: standard output leads to {run['stdout']!r}")
        check(run["stdin"] == "/dev/tty" or run["stdin"].startswith("/dev/pts/") or
              key_only and args[5] != "+" and run["stdin"] == "/dev/null",
              f"{what}: standard input leads to {run['stdin']!r}, not the terminal")
    commands = [r["args"][5] for r in runs]
    check((commands[0] == "+") == start_screen and commands.count("+") == int(start_screen),
          f"{what}: start screen {'missing' if start_screen else 'unasked for'}: {commands}")
    if end_screen:
        check(commands[-1] == "-" and commands.count("-") == 1,
              f"{what}: the end screen is not the last run alone: {commands}")
    else:
        check("-" not in commands, f"{what}: an end screen unasked for: {commands}")
    progress = progress_runs(runs)
    if not check(progress, f"{what}: no member shown"):
        return []
    check(all(r["args"][5] == letter for r in progress), f"{what}: not all {letter}: {commands}")
    # Per member: the first run DONE 0, then rising amounts within the size.
    members = {}
    previous = None
    for run in progress:
        # Tar writes a directory's name with a slash at the end.
        name = run["args"][1].rstrip("/")
        total, done = int(run["args"][2]), int(run["args"][3])
        if not check(name in sizes, f"{what}: unknown member {name!r}"):
            continue
        check(total == sizes[name], f"{what}: {name}: total {total}, not {sizes[name]}")
        if name != previous:
            check(name not in members, f"{what}: {name} shown again after another member")
            check(done == 0, f"{what}: {name}: first run with DONE {done}")
            members[name] = []
        members[name].append(done)
        previous = name
    for name, dones in members.items():
        check(dones == sorted(dones) and len(set(dones)) == len(dones) and dones[-1] <= sizes[name],
              f"{what}: {name}: amounts {dones}")
    last = progress[-1]["args"]
    check(last[2] == last[3], f"{what}: the last member shown ends at {last[3]} of {last[2]}")
    return progress


def check_terminal_free(bench):
    """The display only where it has the terminal to itself."""
    work = bench.work
    write_bytes(os.path.join(work, "big", "big"), b"B" * (3 << 20))
    q = shlex.quote
    # Two qobtars on one terminal, the archive going from one to the
    # other: more than a pipe holds, so both are certainly running at
    # once. One display, and nothing waits for a key.
    status, _, _, screen = bench.run(
        "-c", f"mkdir piped && {q(bench.qobtar)} -cf - big | {q(bench.qobtar)} -xvf - -C piped",
        program="/bin/sh", terminal=True)
    check(status == 0 and read_bytes(os.path.join(work, "piped", "big", "big")) == b"B" * (3 << 20),
          f"pipe: status {status}: {screen[-300:]!r}")
    runs = bench.runs()
    letters = {r["args"][5] for r in runs}
    check(len(letters) == 1 and letters <= {"A", "E"},
          f"pipe: the displays of both ends ran: {sorted(letters)}")

    # Standard output not the terminal, while qobtar writes text or data
    # there (a pager, tee, a file), or standard error not a terminal: no
    # display. Standard output on the terminal: the display.
    cases = [
        ("-t piped", ["-tvf", "a.tar"], dict(terminal=True), False),
        ("-t to the terminal", ["-tvf", "a.tar"], dict(terminal=True, stdout_on_terminal=True),
         True),
        ("-xO piped", ["-xOf", "a.tar"], dict(terminal=True), False),
        ("-xO to the terminal", ["-xOf", "a.tar"],
         dict(terminal=True, stdout_on_terminal=True), False),
        ("-cv piped", ["-cvf", "e.tar", "tree"], dict(terminal=True), False),
        ("-c piped", ["-cf", "e.tar", "tree"], dict(terminal=True), True),
        ("standard error piped", ["-cf", "e.tar", "tree"],
         dict(terminal=True, stderr_on_terminal=False), False),
        # Into a file nothing competes.
        ("-t into a file", ["-c", f"{q(bench.qobtar)} -tvf a.tar >list"],
         dict(terminal=True, program="/bin/sh"), True),
        ("-xO into a file", ["-c", f"{q(bench.qobtar)} -xOf a.tar >data"],
         dict(terminal=True, program="/bin/sh"), True),
    ]
    for what, args, where, shown in cases:
        status, _, _, _ = bench.run(*args, **where)
        check(status == 0, f"{what}: status {status}")
        check(bool(bench.runs()) == shown, f"{what}: the display {'never ' if shown else ''}ran")


def source_dir():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_display(top):
    if not os.path.isdir("/proc/self/fd"):
        print("SKIP: no /proc to see where descriptors lead")
        return SKIP
    bench = Bench(top, support.QOBTAR)
    work = bench.work
    make_tree(work)
    sizes = {name: len(data) for name, (data, _) in FILES.items()}
    sizes.update({name: 0 for name in list(LINKS) + list(DIRS)})

    # Create, with the start and end screens asked for: every member shown
    # or skipped (the bar the member's, as asked; the whole job's is
    # test_job's).
    status, _, err, screen = bench.run("--wait", "--progress=member", "-cf", "a.tar", "tree",
                                       terminal=True)
    check(status == 0 and b"qobtar:" not in screen, f"create: status {status}: {screen!r}")
    check_runs("create", bench.runs(), "a.tar", "A", sizes, start_screen=True)
    # By default neither: nothing waits for a key or holds the end.
    status, _, err, _ = bench.run("--progress=member", "-cf", "a0.tar", "tree", terminal=True)
    check(status == 0, f"create without --wait: status {status}")
    check_runs("create without --wait", bench.runs(), "a0.tar", "A", sizes, start_screen=False)
    # -y with --wait: the end screen alone.
    status, _, err, _ = bench.run("--wait", "-y", "--progress=member", "-cf", "a1.tar", "tree",
                                  terminal=True)
    check(status == 0, f"create --wait -y: status {status}")
    check_runs("create --wait -y", bench.runs(), "a1.tar", "A", sizes, start_screen=False,
               end_screen=True)

    # Extract and test: the names and sizes as the archive has them.
    status, _, err, _ = bench.run("-y", "--progress=member", "-xf", "a.tar", "-C", "tree",
                                  terminal=True)
    check(status == 0, f"extract: status {status}: {err!r}")
    check_runs("extract", bench.runs(), "a.tar", "E", sizes, start_screen=False)
    status, _, _, screen = bench.run("-y", "--progress=member", "-tf", "a.tar", terminal=True,
                                     stdout_on_terminal=True)
    check(status == 0 and all(name.encode() in screen for name in sizes),
          f"test: status {status}: {screen!r}")
    check_runs("test", bench.runs(), "a.tar", "T", sizes, start_screen=False)

    # A large member read slowly through a pipe, between small ones: the
    # first member is shown; the large one gets updates while it is read
    # and ends at its full size; members that come and go between two
    # runs are not shown.
    big = 5 << 20
    tiny = [f"tiny{i}" for i in range(5)]
    data = tar_bytes([("first", b"1"), ("large", b"L" * big)]
                     + [(name, name.encode()) for name in tiny], format=tarfile.PAX_FORMAT)
    chunk = 64 * 1024
    chunks = [data[i:i + chunk] for i in range(0, len(data), chunk)]
    began = time.monotonic()
    status, _, err, screen = bench.run("--wait", "-xf", "-", "-C", "tree", terminal=True,
                                       feed=(chunks, 0.04))
    seconds = time.monotonic() - began
    check(status == 0, f"slow stream: status {status}: {err!r}")
    runs = bench.runs()
    sizes_stream = dict({"first": 1, "large": big}, **{n: len(n) for n in tiny})
    progress = check_runs("slow stream", runs, "-", "E", sizes_stream, start_screen=True)
    shown = [r["args"][1] for r in progress]
    updates = [r for r in progress if r["args"][1] == "large"]
    print(f"slow stream: {len(progress)} progress runs in {seconds:.1f} s, "
          f"{len(updates)} for the large member")
    check(shown[0] == "first", f"slow stream: the first member was not shown: {shown}")
    check(len(updates) >= 3, f"slow stream: the large member got {len(updates)} runs")
    # Each run takes the stand-in 50 ms, yet qobtar reads on while it is
    # in flight: it does not wait for progress runs. (The last run, which
    # brings the member to its full size before the end screen, is.)
    reads = [r["read"] for r in updates[:-1] if all(r["read"])]
    if reads:
        read_on = sum(int(after) > int(before) for before, after in reads)
        check(read_on >= len(reads) / 2,
              f"slow stream: qobtar read on during {read_on} of {len(reads)} runs")
    check(len(set(shown) & set(tiny)) <= 1, f"slow stream: quick members shown: {shown}")
    # Pacing: a tenth of a second between runs, to the stand-in's 10 ms
    # clock; the run that completes the last member comes at the end.
    times = [r["time"] for r in progress[:-1]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    check(all(g >= 0.08 for g in gaps), f"slow stream: runs closer than 0.1 s: {gaps}")
    check(len(progress) <= seconds * 10 + 3,
          f"slow stream: {len(progress)} runs in {seconds:.1f} s")
    check(screen.index(b"<view +>") < screen.index(b"<view E>"),
          "slow stream: no start screen on the terminal first")

    # Members that take over half a second (sixteen blocks 40 ms apart),
    # between quick ones: each gets its first draw (DONE 0, checked with
    # the rest) and at least one update. Shorter members lose their update
    # on a loaded machine, where one run of the stand-in can outlast them.
    quarter = [f"quarter{i}" for i in range(4)]
    data = tar_bytes([member for name in quarter
                      for member in ((name, name[-1].encode() * (16 * chunk)),
                                     ("quick" + name[-1], b"q"))],
                     format=tarfile.PAX_FORMAT)
    chunks = [data[i:i + chunk] for i in range(0, len(data), chunk)]
    status, _, err, _ = bench.run("-y", "-tf", "-", terminal=True, stdout_on_terminal=True,
                                  feed=(chunks, 0.04))
    check(status == 0, f"half seconds: status {status}: {err!r}")
    sizes_quarter = dict({n: 16 * chunk for n in quarter},
                         **{"quick" + n[-1]: 1 for n in quarter})
    progress = check_runs("half seconds", bench.runs(), "-", "T", sizes_quarter,
                          start_screen=False)
    for name in quarter:
        dones = [int(r["args"][3]) for r in progress if r["args"][1] == name]
        check(len(dones) >= 2 and dones[0] == 0 and dones[1] > 0,
              f"half seconds: {name} shown with {dones}")

    # Names longer than the 43 columns of their lines: the end of each,
    # after "...", counted in characters; the listing keeps them whole.
    long_dir = "include/node/openssl/archs/linux64-riscv64/no-asm/include/openssl/"
    long_names = [long_dir + "x509v3.h", "\u00e9" * 44, "short.h"]
    archive = "an-archive-whose-name-is-longer-than-its-line-on-the-screen.tar"
    write_bytes(os.path.join(work, archive),
                tar_bytes([(name, b"data\n") for name in long_names], format=tarfile.PAX_FORMAT))
    status, _, _, screen = bench.run("-y", "-tf", archive, terminal=True, stdout_on_terminal=True)
    check(status == 0 and all(name.encode() + b"\r\n" in screen for name in long_names),
          f"long names: status {status}, screen {screen!r}")
    runs = bench.runs()
    shown = {r["args"][1] for r in runs if r["args"][1]}
    want = {"...-riscv64/no-asm/include/openssl/x509v3.h", "..." + "\u00e9" * 40, "short.h"}
    # (The first member is always shown; one that comes and goes
    # between two runs may not be.)
    check("...-riscv64/no-asm/include/openssl/x509v3.h" in shown and shown <= want,
          f"long names: shown as {shown}")
    archives = {r["args"][0] for r in runs}
    check(archives == {"..." + archive[-40:]},
          f"long names: the archive shown as {archives}")

    # A terminal that cannot move its cursor: no runs, no word about it.
    bench.env["TERM"] = "dumb"
    status, _, err, _ = bench.run("-cf", "dumb.tar", "tree", terminal=True)
    bench.env["TERM"] = "xterm"
    check(status == 0 and not err and read_bytes(os.path.join(work, "dumb.tar")),
          f"TERM=dumb: status {status}: {err!r}")
    check(bench.runs() == [], "TERM=dumb: the display ran")

    # A display that hangs holds qobtar up no longer than the end screen
    # would: the run gets SIGTERM (on which qobview puts the terminal
    # back), there is no end screen, and the work is whole.
    bench.env["QOB_FAKE_HANG"] = "1"
    status, _, _, screen = bench.run("-y", "-tf", "a.tar", terminal=True, stdout_on_terminal=True)
    del bench.env["QOB_FAKE_HANG"]
    runs = bench.runs()
    check(status == 0 and all(name.encode() in screen for name in sizes),
          f"hung display: status {status}: {screen!r}")
    check(b"did not end" in screen, f"hung display: no word about it: {screen!r}")
    check([r["note"] for r in runs] == ["terminated"],
          f"hung display: runs {[(r['note'], r['args'][5]) for r in runs]}")

    # Interrupted while the start screen waits for its key (qobtar
    # blocked waiting for it): the early end stops the display, which
    # puts the terminal back, and qobtar ends by the signal.
    bench.env["QOB_FAKE_HANG_SCREEN"] = "1"
    status, _, _, screen = bench.run("--wait", "-tf", "a.tar", terminal=True,
                                     stdout_on_terminal=True, signal_at=(0.5, signal.SIGINT))
    del bench.env["QOB_FAKE_HANG_SCREEN"]
    check(status == -signal.SIGINT, f"interrupted start screen: status {status}")
    check(0 <= screen.rfind(b"<view") < screen.rfind(b"\x1b[?1049l"),
          f"interrupted start screen: the user's screen not back: {screen[-200:]!r}")
    runs = bench.runs()
    check([(r["note"], r["args"][5]) for r in runs] == [("terminated", "+")],
          f"interrupted start screen: runs {[(r['note'], r['args'][5]) for r in runs]}")

    # No terminal: no runs at all, the work as usual.
    status, _, err, _ = bench.run("-cf", "b.tar", "tree")
    check(status == 0 and read_bytes(os.path.join(work, "b.tar")),
          f"no terminal: status {status}: {err!r}")
    check(bench.runs() == [], "no terminal: the display ran")

    # Messages bound for the terminal wait for the end screen, and for the
    # user's screen to come back after it (xterm's alternate screen).
    status, _, _, screen = bench.run("--wait", "-y", "-cf", "c.tar", "tree", "missing path",
                                     terminal=True)
    check(status == 1, f"held message: status {status}")
    end = screen.find(b"<view ->")
    back = screen.find(b"\x1b[?1049l")
    message = screen.find(b"missing path")
    check(0 <= end < back < message,
          f"held message: not after the end screen and the user's screen: {screen[-300:]!r}")
    check(0 <= screen.find(b"\x1b[?1049h") < screen.find(b"<view"),
          f"held message: the display drew before the alternate screen: {screen[:300]!r}")
    bench.runs()

    check_terminal_free(bench)

    # GNU tar's own hook, as the example drives it: the archive as one file.
    example = os.path.join(source_dir(), "examples", "gnu-tar-checkpoint.sh")
    if shutil.which("tar"):
        # GNU tar waits for every run: no delay here.
        bench.env.update(QOBVIEW=bench.view, QOB_FAKE_DELAY="0")
        status, _, err, _ = bench.run("hook.tar", "tree", terminal=True,
                                      program=example)
        del bench.env["QOBVIEW"], bench.env["QOB_FAKE_DELAY"]
        check(status == 0, f"GNU tar example: status {status}: {err!r}")
        records = (len(read_bytes(os.path.join(work, "hook.tar"))) + 10239) // 10240
        check_runs("GNU tar example", bench.runs(), "hook.tar", "A", {"hook.tar": records},
                   start_screen=True, key_only=True)

    # Without the display the work goes on, with a word about it.
    os.remove(bench.view)
    status, _, _, screen = bench.run("-y", "-cf", "d.tar", "tree", terminal=True)
    check(status == 0 and b"qobview not found" in screen,
          f"no display: status {status}: {screen!r}")
    check(read_bytes(os.path.join(work, "d.tar")) and not bench.runs(),
          "no display: no archive, or runs of a display that is not there")
    return 0



# --- job: the bar over the whole job ----------------------------------------------

def make_many(where, count, seed):
    """COUNT files of mixed sizes (most a few hundred bytes, some tens of
    kilobytes, a few empty) in nested directories, as a source tree has
    them; random bytes, so compressed they stay their size. Their names
    from WHERE's parent and the bytes of all."""
    import random
    chance = random.Random(seed)
    names, total = [], 0
    for i in range(count):
        directory = os.path.join(where, f"d{i % 37}", f"e{i % 5}")
        size = chance.choice([0, 1, 100, 300, 700, 2000, 2000, 5000, 9000, 30000])
        name = os.path.join(directory, f"f{i}.txt")
        write_bytes(name, chance.randbytes(size), mode=0o644, mtime=MTIME)
        names.append(os.path.relpath(name, os.path.dirname(where)))
        total += size
    return names, total


def display_shift(size):
    """The shift that brings SIZE within the display's 32-bit amounts."""
    shift = 0
    while size >> shift > 2**31 - 1:
        shift += 1
    return shift


def check_job_runs(what, runs, names, letter, counted=False):
    """The progress runs of one job whose bar is the whole job's: one TOTAL
    throughout, amounts that only rise, through ten values and more to
    100 %; each new name (a whole draw, DONE 0) one of NAMES, followed at
    once by a run that repaints the bar where the job is; names half a
    second apart. COUNTED: the size is counted while the job goes on."""
    progress = progress_runs(runs)
    if not check(progress, f"{what}: no progress runs"):
        return
    check(all(r["args"][5] == letter for r in progress),
          f"{what}: not all {letter}: {[r['args'][5] for r in progress]}")
    # Until the job's size is known the bar may be the member's.
    total = int(progress[-1]["args"][2])
    first = next(i for i, r in enumerate(progress) if int(r["args"][2]) == total)
    check(first < len(progress) // 2 and (first == 0 or counted),
          f"{what}: {first} runs before the job's bar")
    progress = progress[first:]
    totals = {int(r["args"][2]) for r in progress}
    check(len(totals) == 1, f"{what}: the total changed: {sorted(totals)}")
    dones = [int(r["args"][3]) for r in progress if r["args"][3] != "0"]
    percents = [d * 100 // total for d in dones]
    print(f"{what}: {len(progress)} runs, percentages {percents}")
    check(dones == sorted(dones), f"{what}: the bar went back: {percents}")
    check(len(set(percents)) >= 10, f"{what}: only {len(set(percents))} values: {percents}")
    check(percents and percents[-1] == 100, f"{what}: the bar ends at {percents[-1:]}")
    draws = [i for i, r in enumerate(progress) if r["args"][3] == "0"]
    check(len(draws) >= 3, f"{what}: {len(draws)} names shown")
    for i in draws:
        name = progress[i]["args"][1].rstrip("/")
        check(name in names, f"{what}: {name!r} is not a member")
        if progress[i]["time"] == progress[0]["time"]:
            continue  # the job's start: nothing done to repaint
        after = progress[i + 1]["args"] if i + 1 < len(progress) else None
        check(after and after[1] == progress[i]["args"][1] and after[3] != "0",
              f"{what}: the draw of {name} is not followed by the bar: {after}")
    times = [progress[i]["time"] for i in draws]
    gaps = [b - a for a, b in zip(times, times[1:])]
    check(all(g >= 0.45 for g in gaps), f"{what}: names closer than half a second: {gaps}")
    # Apart from the repaint after each draw, the runs keep their pace.
    paced = [r["time"] for i, r in enumerate(progress[:-1]) if i - 1 not in draws]
    gaps = [b - a for a, b in zip(paced, paced[1:])]
    check(all(g >= 0.08 for g in gaps), f"{what}: runs closer than 0.1 s: {gaps}")


# renameat slowed by a millisecond: placing each extracted member.
SLOW_RENAME = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>
int renameat(int from_at, const char *from, int to_at, const char *to)
{
    static int (*real)(int, const char *, int, const char *);
    if (!real)
        real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    usleep(1000);
    return real(from_at, from, to_at, to);
}
"""


def test_job(top):
    if not os.path.isdir("/proc/self/fd"):
        print("SKIP: no /proc to see where descriptors lead")
        return SKIP
    bench = Bench(top, support.QOBTAR)
    work = bench.work
    names, total = make_many(os.path.join(work, "many"), 3000, 1)
    names = set(names) | {os.path.dirname(n) for n in names} | \
        {os.path.dirname(os.path.dirname(n)) for n in names} | {"many"}
    print(f"job: 3000 files, {total} bytes")
    # About three seconds of work whatever the machine: the archive goes
    # to standard output, read 64 KiB every 10 ms.
    drain = (65536, 0.01)

    # Create: by the bytes of the files, counted ahead of the work. (A
    # compressor's buffers would let the reading run megabytes ahead of
    # the output, which is what is slowed here.)
    status, archive, err, _ = bench.run("-y", "-cf", "-", "many", terminal=True, drain=drain)
    check(status == 0 and not err, f"job create: status {status}: {err!r}")
    check_job_runs("job create", bench.runs(), names, "A", counted=True)
    # Interrupted while the count and the work go on: it ends by the signal.
    status, _, err, _ = bench.run("-y", "-cf", "-", "many", terminal=True, drain=drain,
                                  signal_at=(0.3, signal.SIGINT))
    check(status == -signal.SIGINT, f"job interrupted: status {status}: {err!r}")
    bench.runs()

    archive = gzip.compress(archive, compresslevel=1)
    write_bytes(os.path.join(work, "many.tar.gz"), archive)

    # Extract of a .tar.gz from its file, onto the disk: by the archive's
    # position in it. Each member's placing is slowed by a millisecond (a
    # shim on renameat), for some three seconds of work whatever the
    # machine; the archive's size is the total throughout, whole at the end.
    slow = support.build_shim(work, "slow_rename", SLOW_RENAME)
    os.makedirs(os.path.join(work, "out"))
    if slow:
        bench.env["LD_PRELOAD"] = slow
    status, _, err, _ = bench.run("-y", "-xf", "many.tar.gz", "-C", "out", terminal=True)
    bench.env.pop("LD_PRELOAD", None)
    check(status == 0 and snapshot(os.path.join(work, "out", "many")) ==
          snapshot(os.path.join(work, "many")), f"job extract: status {status}: {err!r}")
    disk_runs = bench.runs()
    if slow:
        check_job_runs("job extract", disk_runs, names, "E")
    disk_runs = progress_runs(disk_runs)
    # The listing the same, on the terminal it shares with the display.
    status, _, err, _ = bench.run("-y", "-tf", "many.tar.gz", terminal=True,
                                  stdout_on_terminal=True)
    check(status == 0, f"job list: status {status}: {err!r}")
    size = len(archive) >> display_shift(len(archive))
    for what, runs, letter in (("extract to disk", disk_runs, "E"),
                               ("list", progress_runs(bench.runs()), "T")):
        check(runs and all(int(r["args"][2]) == size and r["args"][5] == letter for r in runs)
              and runs[-1]["args"][3] == str(size),
              f"job {what}: runs {[r['args'][1:] for r in runs][-3:]}")

    # From a pipe, of unknown size: the bar is each member's.
    chunk = 64 * 1024
    chunks = [archive[i:i + chunk] for i in range(0, len(archive), chunk)]
    os.makedirs(os.path.join(work, "piped"))
    status, _, err, _ = bench.run("-y", "-xf", "-", "-C", "piped", terminal=True,
                                  feed=(chunks, 0.01))
    check(status == 0 and snapshot(os.path.join(work, "piped", "many")) ==
          snapshot(os.path.join(work, "many")), f"job pipe: status {status}: {err!r}")
    sizes = {n: 0 for n in names}
    with tarfile.open(os.path.join(work, "many.tar.gz")) as t:
        sizes.update({m.name: m.size for m in t.getmembers()})
    check_runs("job pipe", bench.runs(), "-", "E", sizes, start_screen=False)

    # Descriptors enough for the display and no more (ulimit -n): no count,
    # and the bar stays the member's; with plenty, the job's. The last run
    # tells which: the whole job's size, or the last member's.
    for limit in range(8, 40):
        status, _, err, _ = bench.run("-y", "-cf", "few.tar", "many", terminal=True,
                                      limit=limit)
        runs = progress_runs(bench.runs())
        if runs:
            break
    if check(status == 0 and runs, f"few descriptors: no display up to ulimit -n {limit}"):
        last = int(runs[-1]["args"][2])
        print(f"few descriptors: the display from ulimit -n {limit}, last total {last}")
        check(last != total and last in sizes.values(),
              f"few descriptors (ulimit -n {limit}): the last run's total {last}")
    status, _, err, _ = bench.run("-y", "-cf", "few.tar", "many", terminal=True, limit=64)
    runs = progress_runs(bench.runs())
    check(status == 0 and runs and int(runs[-1]["args"][2]) == total,
          f"ulimit -n 64: status {status}, {err!r}, last run {runs[-1:]}")

    # --progress=member: the member's bar from a file too.
    os.makedirs(os.path.join(work, "members"))
    status, _, err, _ = bench.run("-y", "--progress=member", "-xf", "many.tar.gz", "-C",
                                  "members", terminal=True)
    check(status == 0, f"member bar: status {status}: {err!r}")
    check_runs("member bar", bench.runs(), "many.tar.gz", "E", sizes, start_screen=False)
    status, _, err, _ = bench.run("-y", "--progress=members", "-tf", "many.tar.gz")
    check(status == 2 and b"members" in err, f"--progress=members: status {status}: {err!r}")
    return 0

# --- terminal: the installed programs in tmux -----------------------------------

class Tmux:
    def __init__(self):
        self.base = ["tmux", "-u", "-f", "/dev/null", "-L", f"qobtar-test-{os.getpid()}"]
        self.env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("TMUX", None)
        # A session that keeps the server alive while it has no other.
        self.run("new-session", "-d", "-s", "keep", "-x", "80", "-y", "25", "sleep 3600")
        self.run("set-option", "-g", "status", "off")

    def run(self, *args):
        return subprocess.run(self.base + list(args), env=self.env, capture_output=True,
                              text=True, check=True).stdout

    def start(self, name, script, size=(80, 25)):
        self.run("new-session", "-d", "-s", name, "-x", str(size[0]), "-y", str(size[1]),
                 "sh " + shlex.quote(script))

    def rows(self, name):
        rows = self.run("capture-pane", "-p", "-t", name).split("\n")[:25]
        return rows + [""] * (25 - len(rows))

    def cursor(self, name):
        x, y = self.run("display-message", "-p", "-t", name, "#{cursor_x} #{cursor_y}").split()
        return [int(x) + 1, int(y) + 1]

    def close(self):
        subprocess.run(self.base + ["kill-server"], env=self.env, capture_output=True)


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_LIMIT
    while not condition():
        if time.monotonic() > deadline:
            check(False, f"{what}: still waiting after {WAIT_LIMIT} s")
            return False
        time.sleep(0.05)
    return True


SETTLE_LIMIT = 10  # seconds for tmux to take in what the display wrote


def compare_screen(what, tmux, name, expected):
    """Compares the pane with the expected picture once it has stopped
    changing towards it (tmux reads the terminal's output in its own time)."""
    want_rows, want_cursor = expected.cells, list(expected.cursor)
    deadline = time.monotonic() + SETTLE_LIMIT
    while True:
        rows, cursor = tmux.rows(name), tmux.cursor(name)
        same = all(g.rstrip() == w.rstrip() for g, w in zip(rows, want_rows))
        if same and cursor == want_cursor or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    for number, (got, want) in enumerate(zip(rows, want_rows), 1):
        if not check(got.rstrip() == want.rstrip(), f"{what}: row {number} differs"):
            print("  got:  |" + got.rstrip() + "|")
            print("  want: |" + want.rstrip() + "|")
    check(cursor == want_cursor, f"{what}: cursor at {cursor}, expected {want_cursor}")


def pane_lines(tmux, name):
    """The pane's scrollback and screen, trailing blank lines dropped."""
    text = tmux.run("capture-pane", "-p", "-S", "-", "-E", "-", "-t", name)
    lines = [line.rstrip() for line in text.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


BEFORE = [f"before {i}" for i in range(1, 31)]  # more than a screen: scrollback too


def start_shell(tmux, top, name, command):
    """A pane that prints BEFORE, runs COMMAND and says its status."""
    script = os.path.join(top, name + ".sh")
    with open(script, "w") as f:
        f.write("trap true INT\n"  # the shell outlives a Ctrl-C; the command does not ignore it
                "i=1; while [ $i -le 30 ]; do echo \"before $i\"; i=$((i + 1)); done\n"
                f"{command}\necho \"status $?\"\nexec sleep 3600\n")
    tmux.start(name, script)


def check_session(what, tmux, name, status, listing):
    """The pane as the user left it plus the listing (LISTING: the names
    it may hold, each once, or a function that gives them once the run has
    ended) and the status line below, with no frame."""
    if not wait_for(lambda: any(line.startswith("status ") for line in pane_lines(tmux, name)),
                    f"{what}: end"):
        return
    time.sleep(0.2)  # what came after the status line, if anything
    lines = pane_lines(tmux, name)
    if callable(listing):
        listing = listing()
    alternate = tmux.run("display-message", "-p", "-t", name, "#{alternate_on}").strip()
    check(alternate == "0", f"{what}: left on the alternate screen")
    between = lines[len(BEFORE):-1]
    ok = (lines[:len(BEFORE)] == BEFORE and lines[-1] == f"status {status}" and
          len(set(between)) == len(between) and set(between) <= set(listing))
    if not check(ok, f"{what}: the screen is not what it was plus the listing"):
        for line in lines[-30:]:
            print("  |" + line)
    cursor = tmux.cursor(name)
    rows = tmux.rows(name)
    status_row = max(i for i, row in enumerate(rows, 1) if row.startswith("status "))
    check(cursor == [1, status_row + 1], f"{what}: cursor at {cursor}, not below the status")


def test_session(qobtar, work, tmux):
    """What the user's terminal looks like after qobtar, however it ends."""
    q = shlex.quote
    top = os.path.dirname(work)
    # A create with -v: its listing follows the screen as it was.
    def names(name="s.tar"):
        if not os.path.exists(os.path.join(work, name)):
            return []
        with tarfile.open(os.path.join(work, name)) as archive:
            return [m.name + ("/" if m.isdir() else "") for m in archive]

    start_shell(tmux, top, "listing", f"{q(qobtar)} -cvf {q(work)}/s.tar -C {q(work)} tree")
    check_session("create -v", tmux, "listing", 0, names)

    # A display that crashes, leaving the terminal raw and its picture on
    # the alternate screen: the screen and the terminal's mode come back.
    crashing = os.path.join(top, "crashing")
    os.makedirs(crashing)
    shutil.copy(qobtar, crashing)
    with open(os.path.join(crashing, "qobview"), "w") as f:
        f.write("#!/bin/sh\nstty raw -echo\nprintf '\\033[HCRASHED' >&0\nkill -SEGV $$\n")
    os.chmod(os.path.join(crashing, "qobview"), 0o755)
    start_shell(tmux, top, "crash",
                f"mode=$(stty -g); {q(crashing)}/qobtar -cvf {q(work)}/crash.tar -C {q(work)} "
                'tree; s=$?; [ "$(stty -g)" = "$mode" ] || echo "mode changed"; (exit $s)')
    check_session("crashed display", tmux, "crash", 0, lambda: names("crash.tar"))

    # A terminal without an alternate screen (vt100): the frame stays, and
    # the listing and the prompt go below it, after an end screen whose
    # cursor is inside the frame.
    start_shell(tmux, top, "vt100", f"TERM=vt100 {q(qobtar)} --wait -y -cvf {q(work)}/v.tar "
                f"-C {q(work)} tree")
    if wait_for(lambda: any(line.startswith("status ") for line in pane_lines(tmux, "vt100")),
                "vt100: end"):
        lines = pane_lines(tmux, "vt100")
        bottom = max((i for i, line in enumerate(lines) if "\u2518" in line), default=-1)
        after = lines[bottom + 1:]
        check(bottom >= 0 and lines[bottom].strip() == "\u2514" + "\u2500" * 76 + "\u2518",
              f"vt100: the frame's bottom border written over: {lines[bottom:]}")
        check(after[-1:] == ["status 0"] and sorted(after[:-1]) == sorted(names("v.tar")),
              f"vt100: not the listing and the status below the frame: {after}")

    # -t into a pipe: cat, as a pager would, writes on the terminal; no display.
    start_shell(tmux, top, "pager", f"{q(qobtar)} -tf {q(work)}/s.tar | cat")
    check_session("-t | cat", tmux, "pager", 0, names)

    # Two qobtars on one terminal: one display, no key asked for, and the
    # listing of the other comes out once that display is gone.
    write_bytes(os.path.join(work, "big", "big"), b"B" * (3 << 20))
    start_shell(tmux, top, "pipe", f"cd {q(work)} && mkdir piped && {q(qobtar)} -cf - big | "
                f"{q(qobtar)} -xvf - -C piped")
    check_session("pipe", tmux, "pipe", 0, ["big/", "big/big"])
    check("big/big" in pane_lines(tmux, "pipe"), "pipe: the listing is lost")

    # The terminal held (as another qobtar's display holds it) for two
    # seconds: no display, and the listing and messages wait for it to be
    # let go, rather than land on that display.
    if shutil.which("flock"):
        locked = os.path.join(top, "locked")
        start_shell(tmux, top, "held",
                    f"t=$(tty); (flock -n \"$t\" sh -c 'touch {q(locked)}; sleep 2; echo let go') & "
                    f"while [ ! -e {q(locked)} ]; do sleep 0.05; done; "
                    f"{q(qobtar)} -cvf {q(work)}/h.tar -C {q(work)} tree missing; wait")
        check_session("terminal held", tmux, "held", 0,
                      lambda: ["let go", "qobtar: missing: Cannot stat: No such file or directory",
                               *names("h.tar")])
        lines = pane_lines(tmux, "held")
        check(lines[len(BEFORE):len(BEFORE) + 1] == ["let go"],
              f"terminal held: qobtar wrote before it was let go: {lines[len(BEFORE):]}")

    # Ended mid-member, the archive coming through a FIFO that holds the
    # rest back: by Ctrl-C in the foreground, by SIGTERM in the background.
    data = tar_bytes([("small", b"s"), ("large", b"L" * (4 << 20))])
    for how in ("C-c", "TERM"):
        fifo = os.path.join(top, f"fifo-{how}")
        os.mkfifo(fifo)
        into = os.path.join(top, f"out-{how}")
        os.makedirs(into)
        command = f"{q(qobtar)} -xvf - -C {q(into)} <{q(fifo)}"
        if how == "TERM":
            command = f"{command} & echo $! >{q(fifo)}.pid; wait $!"
        start_shell(tmux, top, how, command)
        writer = os.open(fifo, os.O_WRONLY)
        try:
            os.write(writer, data[:1 << 20])
            if wait_for(lambda: tmux.run("display-message", "-p", "-t", how,
                                         "#{alternate_on}").strip() == "1" or
                        any("QOBVIEW" in row for row in tmux.rows(how)), f"{how}: display"):
                if how == "C-c":
                    tmux.run("send-keys", "-t", how, "C-c")
                else:
                    os.kill(int(read_bytes(fifo + ".pid")), signal.SIGTERM)
                check_session(f"{how} mid-member", tmux, how,
                              128 + (signal.SIGINT if how == "C-c" else signal.SIGTERM),
                              # (The shell's word on its job.)
                              ["small", "large"] + (["Terminated"] if how == "TERM" else []))
        finally:
            os.close(writer)


def check_install(prefix):
    for path in ("bin/qobview", "bin/qobtar"):
        check(os.access(os.path.join(prefix, path), os.X_OK), f"install: no program {path}")
    for page in ("qobview.1.gz", "qobtar.1.gz"):
        path = os.path.join(prefix, "share/man/man1", page)
        if check(os.path.isfile(path), f"install: no manual page {page}") and \
                shutil.which("groff"):
            with gzip.open(path) as f:
                text = f.read()
            check(b"@PROJECT_VERSION@" not in text, f"install: {page} has no version")
            result = subprocess.run(["groff", "-man", "-ww", "-z"], input=text,
                                    capture_output=True)
            check(result.returncode == 0 and not result.stderr,
                  f"install: {page} renders with warnings: {result.stderr.decode()}")


def test_terminal(source, build):
    if not shutil.which("tmux"):
        print("SKIP: tmux is not installed")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="qobtar-terminal.") as top:
        prefix = os.path.join(top, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       capture_output=True)
        if not os.path.exists(os.path.join(prefix, "bin/qobview")):
            print("SKIP: this build has no terminal qobview to install")
            return SKIP
        check_install(prefix)
        qobtar = os.path.join(prefix, "bin/qobtar")
        fixtures = os.path.join(source, "tests/fixtures")
        work = os.path.join(top, "work")
        os.makedirs(os.path.join(work, "extracted"))
        make_tree(work)
        original = snapshot(os.path.join(work, "tree"))
        archive = "a $x 'q';$(touch INJECTED).tar.gz"

        # The create (--wait) waits at its start screen for a key from the
        # terminal while its input is not the terminal, and holds its end
        # screen; the extract reads the archive that a plain tar made.
        q = shlex.quote
        subprocess.run(["tar", "-czf", "plain.tar.gz", "tree"], cwd=work, check=True)
        runs = {
            "create": f"{q(qobtar)} --wait -cf {q(archive)} tree </dev/null",
            "extract": f"{q(qobtar)} -y -xf - -C extracted <plain.tar.gz",
        }
        tmux = Tmux()
        try:
            for name, command in runs.items():
                script = os.path.join(top, name + ".sh")
                with open(script, "w") as f:
                    # The pane stays open, and silent, after the run.
                    f.write(f"cd {q(work)} || exit\n{command}\necho $? >{q(name)}.status\n"
                            "exec sleep 3600\n")
                tmux.start(name, script)

            if wait_for(lambda: "Press any key" in "\n".join(tmux.rows("create")),
                        "create: start screen"):
                start = picture.with_name(picture.load(os.path.join(fixtures, "start.txt")),
                                          archive)
                compare_screen("create: start screen", tmux, "create",
                               start._replace(cursor=(43, 20)))
            tmux.run("send-keys", "-t", "create", "y")
            # The end screen holds two seconds, then the user's screen is back.
            compare_screen("create: end screen", tmux, "create",
                           picture.with_name(picture.load(os.path.join(fixtures, "end.txt")),
                                             archive))

            for name in runs:
                status_file = os.path.join(work, name + ".status")
                if not wait_for(lambda: os.path.exists(status_file) and
                                read_bytes(status_file).endswith(b"\n"), f"{name}: run"):
                    continue
                check(read_bytes(status_file) == b"0\n",
                      f"{name}: qobtar exited with {read_bytes(status_file)!r}")
                check(not any(row.strip() for row in tmux.rows(name)),
                      f"{name}: the display is left on the screen: {tmux.rows(name)}")

            test_session(qobtar, work, tmux)
        finally:
            tmux.close()

        into = os.path.join(top, "check")
        os.makedirs(into)
        subprocess.run(["bsdtar" if shutil.which("bsdtar") else "tar", "-xzf",
                        os.path.join(work, archive), "-C", into], check=True)
        check_tree("create in tmux", original, snapshot(os.path.join(into, "tree")))
        check_tree("extract in tmux", original,
                   snapshot(os.path.join(work, "extracted", "tree")))
        check(not os.path.exists(os.path.join(work, "INJECTED")), "a name was run as a command")
    return 0


# --- window: windows too small for the frame ----------------------------------------

# What a frame drawn in a window too narrow or too short leaves: its corners
# and edges (code page 437, as tmux shows them in UTF-8) and its title.
FRAME_MARKS = ("\u250c", "\u2510", "\u2514", "\u2518", "\u2502", "\u2500", "QOBVIEW")


def pane_text(tmux, name):
    return tmux.run("capture-pane", "-p", "-t", name)


def frame_on(text):
    return any(mark in text for mark in FRAME_MARKS)


def test_window(top):
    if not shutil.which("tmux"):
        print("SKIP: tmux is not installed")
        return SKIP
    qobtar = support.QOBTAR
    if not os.access(os.path.join(os.path.dirname(qobtar), "qobview"), os.X_OK):
        print("SKIP: no qobview beside qobtar")
        return SKIP
    # The FIFO's writes block on a qobtar that hangs or never started: the
    # whole test gets a bound of its own, which still closes tmux.
    def hung(*_):
        raise TimeoutError("the window test hung")
    signal.signal(signal.SIGALRM, hung)
    signal.alarm(600)
    q = shlex.quote
    # One member of 24 MiB in a plain tar, fed through a FIFO piece by
    # piece: the job stays in the middle of the member as long as needed.
    size = 24 << 20
    data = support.random_bytes(size, 7)
    archive = tar_bytes([support.member("big.bin", tarfile.REGTYPE, data)])
    pieces = [archive[:4 << 20], archive[4 << 20:8 << 20], archive[8 << 20:12 << 20],
              archive[12 << 20:]]

    def feed_piece(feed, piece):
        # The display shows the state of a paced step, a tenth of a second
        # apart: the piece's end trickles in, so that the last step shows it.
        feed.write(piece[:-(256 << 10)])
        for at in range(len(piece) - (256 << 10), len(piece), 64 << 10):
            feed.write(piece[at:at + (64 << 10)])
            feed.flush()
            time.sleep(0.2)

    def job(name, window, prefix="", quiet=False, options="-y"):
        work = os.path.join(top, name)
        os.makedirs(os.path.join(work, "out"))
        fifo = os.path.join(work, "in.fifo")
        os.mkfifo(fifo)
        script = os.path.join(work, "run.sh")
        with open(script, "w") as f:
            # The shell's next words mark where its prompt would start.
            # A trap (not an ignored signal) keeps the shell through Ctrl-C
            # and leaves qobtar the default.
            # QUIET: the pane keeps what qobtar left on it.
            f.write(f"trap : INT\ncd {q(work)} || exit\n{prefix}{q(qobtar)} {options} -xf in.fifo -C out\n"
                    "status=$?\necho $status >status\n" + ("" if quiet else 'echo "END $status"\n') +
                    "exec sleep 3600\n")
        tmux.start(name, script, window)
        return work, open(fifo, "wb")

    def line_shown(name, done):
        """The pane once the line shows the member at DONE or further."""
        def shown():
            text = pane_text(tmux, name)
            return "big.bin" in text and "%" in text and not frame_on(text) and \
                any(f"{p}%" in text for p in range(done, 101))
        if not wait_for(shown, f"{name}: the one-line progress at {done}% or more"):
            print(pane_text(tmux, name))
        return pane_text(tmux, name)

    def check_line(what, text, columns):
        rows = [row for row in text.split("\n") if row.strip()]
        check(not frame_on(text), f"{what}: a frame on a window too small for it: {text!r}")
        line = [row for row in rows if "big.bin" in row]
        if check(len(line) == 1, f"{what}: not one progress line: {rows!r}"):
            check(len(line[0]) < columns and "MiB" in line[0],
                  f"{what}: line {line[0]!r} for {columns} columns")

    def finish(what, name, work, feed, rest):
        feed.write(rest)
        feed.close()
        status = os.path.join(work, "status")
        if not wait_for(lambda: os.path.exists(status) and read_bytes(status).endswith(b"\n"),
                        f"{what}: the end of the job"):
            return ""
        check(read_bytes(status) == b"0\n", f"{what}: qobtar exited with {read_bytes(status)!r}")
        wait_for(lambda: "END " in pane_text(tmux, name) or "QOBVIEW" in pane_text(tmux, name),
                 f"{what}: the pane after the job")
        text = pane_text(tmux, name)
        check(read_bytes(os.path.join(work, "out", "big.bin")) == data,
              f"{what}: the member came out wrong")
        return text

    tmux = Tmux()
    try:
        # A window too small from the start: the line, the member's name,
        # percent and bytes, and at the end a line break before what follows.
        work, feed = job("small", (60, 20))
        feed_piece(feed, pieces[0])
        check_line("60x20, mid-member", line_shown("small", 15), 60)
        text = finish("60x20", "small", work, feed, b"".join(pieces[1:]))
        rows = [row for row in text.split("\n") if row.strip()]
        check(not frame_on(text), f"60x20, at the end: a frame: {text!r}")
        check(len(rows) == 2 and "big.bin" in rows[0] and "100%" in rows[0] and
              rows[1] == "END 0", f"60x20, at the end: not the line, then the prompt: {rows!r}")

        # A terminal that cannot place the cursor: nothing drawn at all.
        work, feed = job("dumb", (60, 20), "TERM=dumb ")
        text = finish("TERM=dumb", "dumb", work, feed, archive)
        check([row for row in text.split("\n") if row.strip()] == ["END 0"],
              f"TERM=dumb: drawn on: {text!r}")

        # Ctrl-C in the middle of the member: the line is ended, and what
        # follows starts on a line of its own.
        work, feed = job("interrupt", (60, 20))
        feed_piece(feed, pieces[0])
        line_shown("interrupt", 15)
        tmux.run("send-keys", "-t", "interrupt", "C-c")
        if wait_for(lambda: "END " in pane_text(tmux, "interrupt"), "Ctrl-C: the end of the job"):
            rows = [row for row in pane_text(tmux, "interrupt").split("\n") if row.strip()]
            check(len(rows) == 2 and "big.bin" in rows[0] and rows[1] == "END 130",
                  f"Ctrl-C: not the line, then the prompt: {rows!r}")
        feed.close()

        # The frame at 80x25; shrunk in the middle of the member, the line
        # and nothing of the frame; grown back, the frame drawn whole.
        work, feed = job("resize", (80, 25), quiet=True, options="--wait -y")
        feed_piece(feed, pieces[0])
        wait_for(lambda: "QOBVIEW" in pane_text(tmux, "resize"), "80x25: the frame")
        tmux.run("resize-window", "-t", "resize", "-x", "70", "-y", "22")
        feed_piece(feed, pieces[1])
        text = line_shown("resize", 30)
        check_line("shrunk to 70x22", text, 70)
        check(len(text.rstrip("\n").split("\n")) <= 22, "shrunk to 70x22: rows")
        tmux.run("resize-window", "-t", "resize", "-x", "80", "-y", "25")
        feed_piece(feed, pieces[2])

        def frame_whole():
            rows = tmux.rows("resize")
            return "QOBVIEW" in rows[4] and rows[1].strip().startswith("\u250c") and \
                rows[23].strip().startswith("\u2514") and \
                not any("big.bin" in row and "MiB" in row for row in rows)
        if not wait_for(frame_whole, "grown to 80x25: the frame drawn whole, the line gone"):
            print("\n".join(tmux.rows("resize")))
        feed.write(pieces[3])
        feed.close()
        # The end screen (--wait holds it) as at 80x25 all along: nothing of
        # the line on it; then the user's screen back.
        end = picture.load(os.path.join(source_dir(), "tests/fixtures/end.txt"))
        compare_screen("grown back: end screen", tmux, "resize", picture.with_name(end, "in.fifo"))
        status = os.path.join(work, "status")
        if wait_for(lambda: os.path.exists(status) and read_bytes(status).endswith(b"\n"),
                    "grown back: the end of the job"):
            check(read_bytes(status) == b"0\n",
                  f"grown back: qobtar exited with {read_bytes(status)!r}")
            check(read_bytes(os.path.join(work, "out", "big.bin")) == data,
                  "grown back: the member came out wrong")
            check(not frame_on(pane_text(tmux, "resize")), "grown back: the frame left behind")
    finally:
        signal.alarm(0)
        tmux.close()
    return 0


def terminal_main():
    if not os.path.exists(os.path.join(sys.argv[3], "qobtar")):
        print("SKIP: qobtar was not built (no libarchive)")
        return SKIP
    if test_terminal(sys.argv[2], sys.argv[3]) == SKIP:
        return SKIP
    return support.report()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "terminal":
        sys.exit(terminal_main())
    sys.exit(main(__doc__, {"formats": test_formats, "display": test_display, "job": test_job,
                            "window": test_window},
                  prefix="qobtar-test."))
