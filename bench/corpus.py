#!/usr/bin/env python3
"""Runs qobtar -t and -x over a corpus of archives that nobody here wrote
and reports what an archiver must never do: run long, ignore SIGINT, flood
stderr, or print a control byte or bytes that are not UTF-8.

    bench/corpus.py QOBTAR CORPUS_DIR [--jobs N] [--timeout S] [--list]

CORPUS_DIR holds archives, or files *.uu (uuencoded, as libarchive's own
test archives come: every *.uu below CORPUS_DIR is decoded into
CORPUS_DIR/decoded first). The corpus stays outside the repository;
libarchive's test archives are in its Debian source package, which
`apt-get source libarchive` fetches once a deb-src line for the release is
known to apt. Without touching the machine's own lists:

    mkdir -p /tmp/corpus/lists/partial && cd /tmp/corpus
    sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources | head -1 |
        sed 's|.*|deb-src & bookworm main|' > sources.list
    O="-o Dir::Etc::SourceList=$PWD/sources.list -o Dir::Etc::SourceParts=/nonexistent
       -o Dir::State::Lists=$PWD/lists"
    apt-get $O update && apt-get $O source libarchive
    bench/corpus.py build/qobtar /tmp/corpus/libarchive-3.6.2

Each run has TIMEOUT seconds (20) and is killed after that. A run still
going after 2 s is run again and sent SIGINT at 2 s: it must end within 1 s.
Exit status 1 when any run broke a limit.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LONG_RUN = 10.0  # seconds
SIGNAL_AFTER = 2.0
SIGNAL_GRACE = 1.0
STDERR_LIMIT = 64 * 1024
SCAN_LIMIT = 4 << 20  # bytes of each stream checked for control bytes
CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def uu_line(line):
    """One line of uuencoded text; lenient, as encoders differ in padding."""
    line = line.rstrip(b"\r\n")
    if not line:
        return b""
    length = (line[0] - 32) & 63
    values = [(c - 32) & 63 for c in line[1:]]
    values += [0] * (-len(values) % 4)
    out = bytearray()
    for i in range(0, len(values), 4):
        a, b, c, d = values[i:i + 4]
        out += bytes(((a << 2 | b >> 4) & 255, (b << 4 | c >> 2) & 255, (c << 6 | d) & 255))
    return bytes(out[:length])


def uudecode(path, into, corpus):
    """The file a .uu holds, written into INTO; None when it holds none."""
    out = None
    name = None
    with open(path, "rb") as f:
        for line in f:
            if name is None:
                if line.startswith(b"begin "):
                    name = os.path.basename(line.split(None, 2)[2].strip().decode("latin-1"))
                    out = bytearray()
                continue
            if line.strip() == b"end":
                break
            out += uu_line(line)
    if name is None:
        return None
    target = os.path.join(into, os.path.relpath(os.path.dirname(path), corpus).replace("/", "_")
                          + "__" + name)
    with open(target, "wb") as f:
        f.write(out)
    return target


def collect(corpus):
    decoded = os.path.join(corpus, "decoded")
    os.makedirs(decoded, exist_ok=True)
    found = []
    for directory, dirs, files in os.walk(corpus):
        if os.path.abspath(directory).startswith(os.path.abspath(decoded)):
            continue
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            if name.endswith(".uu"):
                target = uudecode(path, decoded, corpus)
                if target:
                    found.append(target)
    if not found:  # a directory of plain archives
        found = sorted(os.path.join(corpus, n) for n in os.listdir(corpus)
                       if os.path.isfile(os.path.join(corpus, n)))
    return found


class Stream:
    """Counts a stream's bytes and checks the first SCAN_LIMIT of them."""

    def __init__(self):
        self.size = 0
        self.head = bytearray()

    def add(self, data):
        self.size += len(data)
        if len(self.head) < SCAN_LIMIT:
            self.head += data[:SCAN_LIMIT - len(self.head)]

    def faults(self, what):
        found = []
        match = CONTROL.search(self.head)
        if match:
            at = match.start()
            found.append("%s: control byte %r at %d: %r" % (what, match.group(), at,
                                                             bytes(self.head[max(0, at - 30):at + 30])))
        head = bytes(self.head)
        if len(self.head) == SCAN_LIMIT:  # cut: the last character may be whole later
            head = head[:-4]
        try:
            head.decode("utf-8")
        except UnicodeDecodeError as e:
            found.append("%s: not UTF-8 at %d: %r" % (what, e.start, head[max(0, e.start - 30):e.start + 30]))
        return found


def run(argv, cwd, timeout, signal_after=None):
    """(seconds, status, stdout Stream, stderr Stream, seconds from the
    signal to the end or None)."""
    import selectors
    process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True,
                               env=dict(os.environ, LC_ALL="C", PATH="/usr/bin:/bin"))
    start = time.monotonic()
    streams = {process.stdout: Stream(), process.stderr: Stream()}
    result = dict(streams)
    selector = selectors.DefaultSelector()
    for stream in streams:
        selector.register(stream, selectors.EVENT_READ)
    signalled = None
    killed = False
    while True:
        now = time.monotonic()
        if signal_after is not None and signalled is None and now - start >= signal_after:
            process.send_signal(signal.SIGINT)
            signalled = now
        if not killed and (now - start > timeout or (signalled and now - signalled > 5)):
            os.killpg(process.pid, signal.SIGKILL)
            killed = True
        if not streams:
            if process.poll() is not None:
                break
            time.sleep(0.01)
            continue
        for key, _ in selector.select(0.05):
            data = os.read(key.fileobj.fileno(), 1 << 16)
            if data:
                streams[key.fileobj].add(data)
            else:
                selector.unregister(key.fileobj)
                del streams[key.fileobj]
    status = process.wait()
    end = time.monotonic()
    try:
        os.killpg(process.pid, signal.SIGKILL)  # anything it left behind
    except ProcessLookupError:
        pass
    return (end - start, status, result[process.stdout], result[process.stderr],
            None if signalled is None else end - signalled)


def check_one(qobtar, archive, mode, timeout):
    """Faults of one archive in one mode, and the seconds it ran."""
    work = tempfile.mkdtemp(prefix="qobcorpus.")
    try:
        argv = [qobtar, "-y", mode + "f", os.path.abspath(archive)]
        if mode == "-x":
            argv += ["-C", work]
        seconds, status, out, err, _ = run(argv, work, timeout)
        faults = out.faults("stdout") + err.faults("stderr")
        if seconds > LONG_RUN:
            faults.append("ran %.1f s (status %s)" % (seconds, status))
        if err.size > STDERR_LIMIT:
            faults.append("stderr %d bytes" % err.size)
        if status is not None and status < 0 and status != -signal.SIGKILL:
            faults.append("ended by signal %d" % -status)
        late = None
        if seconds > SIGNAL_AFTER:
            shutil.rmtree(work)
            os.makedirs(work)
            _, status2, _, _, late = run(argv, work, timeout, signal_after=SIGNAL_AFTER)
            if late is not None and late > SIGNAL_GRACE:
                faults.append("SIGINT ignored: ended %.1f s after it (status %s)" % (late, status2))
        return faults, seconds, status, err.size, late
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("qobtar")
    parser.add_argument("corpus")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--list", action="store_true", help="print every run, not only faults")
    args = parser.parse_args()
    qobtar = os.path.abspath(args.qobtar)
    archives = collect(args.corpus)
    jobs = [(a, m) for a in archives for m in ("-t", "-x")]
    print("corpus: %d archives, %d runs, %d at a time" % (len(archives), len(jobs), args.jobs))
    counts = {"long": 0, "sigint": 0, "flood": 0, "text": 0, "signal": 0}
    statuses = {}
    slowest = []
    bad_archives = set()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(check_one, qobtar, a, m, args.timeout): (a, m) for a, m in jobs}
        for future in concurrent.futures.as_completed(futures):
            archive, mode = futures[future]
            faults, seconds, status, err_size, late = future.result()
            statuses[status] = statuses.get(status, 0) + 1
            slowest.append((seconds, mode, os.path.basename(archive)))
            for fault in faults:
                key = ("long" if fault.startswith("ran ") else "sigint" if fault.startswith("SIGINT")
                       else "flood" if fault.startswith("stderr ") else
                       "signal" if fault.startswith("ended by") else "text")
                counts[key] += 1
            if faults:
                bad_archives.add(archive)
            if faults or args.list:
                print("%s %s: %.2f s, status %s, stderr %d bytes%s" % (
                    mode, os.path.basename(archive), seconds, status, err_size,
                    "" if late is None else ", ended %.2f s after SIGINT" % late))
                for fault in faults:
                    print("    " + fault)
            sys.stdout.flush()
    slowest.sort(reverse=True)
    print()
    print("| figure | runs |")
    print("|---|---|")
    print("| runs | %d |" % len(jobs))
    print("| over %d s | %d |" % (LONG_RUN, counts["long"]))
    print("| SIGINT ignored (> %g s) | %d |" % (SIGNAL_GRACE, counts["sigint"]))
    print("| stderr over 64 KiB | %d |" % counts["flood"])
    print("| control byte or not UTF-8 printed (stdout, stderr) | %d |" % counts["text"])
    print("| ended by a signal (crash) | %d |" % counts["signal"])
    print("| archives with a fault | %d |" % len(bad_archives))
    print("statuses: " + ", ".join("%s: %d" % (k, v) for k, v in
                                   sorted(statuses.items(), key=lambda kv: str(kv[0]))))
    print("slowest: " + ", ".join("%s %s %.1f s" % (m, n, s) for s, m, n in slowest[:5]))
    return 1 if any(counts.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
