#!/usr/bin/env python3
"""Measures qobview as an archiver uses it: one process per progress event;
and qobtar, the archiver on libarchive, against bsdtar, GNU tar and GNU tar
through pigz on a tree of real files.

Run through `make bench`. It builds the timing driver and the baseline,
starts itself again inside a private tmux terminal of 80x25 (so qobview
draws on a real terminal), and prints a table of medians and ratios.

    bench/bench.py BUILD_DIR [--rounds N] [--batch N] [--archive-rounds N]
                   [--part all|display|archivers|qobtar] [--before QOBTAR]

--before QOBTAR: an earlier qobtar binary, timed beside this one in every
round of the archivers' table.
--part qobtar: only qobtar's display pace and peak memory (a minute or so).
"""
import argparse
import base64
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOCKET = "qobview-bench"

TARGETS = {
    "update_ratio": 1.15,
    "update_bytes": 140,
    "first_draw_bytes": 2000,
    "pause_cpu_ms": 10.0,
    "com_bytes": 8192,
    "archiver_ratio": 1.05,
    "runs_per_second": 8.0,
    "rss_over_bsdtar_mb": 4.0,
}


def build_tools(out):
    os.makedirs(out, exist_ok=True)
    spawn = os.path.join(out, "spawn")
    noop = os.path.join(out, "noop")
    subprocess.run(["cc", "-O2", "-Wall", "-o", spawn, os.path.join(HERE, "spawn.c")], check=True)
    subprocess.run(["cc", "-O2", "-static", "-o", noop, os.path.join(HERE, "noop.c")], check=True)
    tty_write = os.path.join(out, "tty_write")
    subprocess.run(["cc", "-O2", "-static", "-o", tty_write, os.path.join(HERE, "tty_write.c")],
                   check=True)
    return spawn, noop, tty_write


def build_dynamic_qobview(build):
    """The same program linked the usual way, to show what static linking buys."""
    subprocess.run(["cmake", "--build", build, "--target", "qobview_dynamic"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "qobview_dynamic")


def spawn_rounds(spawn, rounds, batch, commands):
    """Each command's time per run, wall clock and CPU in ms, round by round."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".spawn") as out:
        argv = [spawn, out.name, str(rounds), str(batch)]
        for i, command in enumerate(commands):
            if i:
                argv.append("--")
            argv += command
        subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)
        lines = out.read().split("\n")
    result = [[] for _ in commands]
    for line in lines:
        if line.strip():
            index, _, wall, cpu = line.split()
            result[int(index)].append((float(wall) / 1e6, float(cpu) / 1e6))
    return result


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


WRITE = re.compile(r"^(?:\[pid\s+\d+\] |\d+\s+)?write\((\d+)<([^>]*)>, .*\)\s+= (\d+)")


def terminal_writes(argv, stdin=None):
    """Write calls that reach a terminal, and their bytes, under strace."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as log:
        subprocess.run(["strace", "-f", "-y", "-qq", "-s", "0", "-e", "trace=write",
                        "-o", log.name] + argv, stdin=stdin,
                       stdout=None, stderr=subprocess.DEVNULL)
        calls = 0
        total = 0
        for line in log:
            m = WRITE.match(line)
            if m and ("/dev/pts/" in m.group(2) or m.group(2) == "/dev/tty"):
                calls += 1
                total += int(m.group(3))
        return calls, total


def inside(args):
    """Runs in the tmux pane: every figure is taken on this terminal."""
    rows = []
    if args.part in ("all", "display"):
        rows += display_rows(args)
    if args.part in ("all", "archivers"):
        rows += archiver_rows(args)
    if args.part in ("all", "archivers", "qobtar"):
        rows += qobtar_rows(args)
    with open(args.inside, "w") as out:
        out.write(table(rows, args))


def display_rows(args):
    qobview = os.path.join(args.build, "qobview")
    spawn, noop, tty_write = build_tools(os.path.join(args.build, "bench"))
    dynamic = build_dynamic_qobview(args.build)
    update = [qobview, "ARCH.EXT", "FILE.TXT", "1000", "500", "0", "E"]
    first = [qobview, "ARCH.EXT", "FILE.TXT", "1000", "0", "0", "E"]
    rows = []

    subprocess.run(first)
    commands = [[noop], update, [dynamic] + update[1:], [tty_write], ["/bin/true"]]
    names = ["static no-op C program", "qobview update (500 of 1000)",
             "the same update, qobview linked dynamically",
             "static C program: open /dev/tty, window size, one 132-byte write",
             "/bin/true"]
    gauges = []
    for tool in ("dialog", "whiptail"):
        path = shutil.which(tool)
        if path:
            commands.append(["/bin/sh", "-c", "echo 50 | %s --gauge x 10 60 0" % path])
            names.append("echo 50 | %s --gauge x 10 60 0" % tool)
            gauges.append((tool, path, len(commands) - 1))
    if gauges:
        commands.append(["/bin/sh", "-c", "echo 50 | " + noop])
        names.append("echo 50 | no-op (shell pipeline baseline)")
    rounds = spawn_rounds(spawn, args.rounds, args.batch, commands)
    base = median(wall for wall, _ in rounds[0])
    for name, samples in zip(names, rounds):
        wall = median(w for w, _ in samples)
        rows.append(("time per run: " + name, "%.3f ms" % wall, "%.2fx no-op" % (wall / base), ""))
    # Within a round the two ran side by side, so the machine's drift
    # cancels out of their ratio.
    ratio = median(q[0] / n[0] for q, n in zip(rounds[1], rounds[0]))
    rows.append(("update run / no-op run (median of per-round ratios)", "%.3f" % ratio,
                 "<= %.2f" % TARGETS["update_ratio"], ok(ratio <= TARGETS["update_ratio"])))

    subprocess.run(first)
    calls, total = terminal_writes(first)
    rows.append(("first draw: bytes to the terminal", "%d in %d write" % (total, calls),
                 "<= %d in 1" % TARGETS["first_draw_bytes"],
                 ok(total <= TARGETS["first_draw_bytes"] and calls == 1)))
    calls, total = terminal_writes(update)
    rows.append(("update 500 of 1000: bytes to the terminal", "%d in %d write" % (total, calls),
                 "<= %d in 1" % TARGETS["update_bytes"],
                 ok(total <= TARGETS["update_bytes"] and calls == 1)))
    for tool, path, _ in gauges:
        with tempfile.TemporaryFile() as feed:
            feed.write(b"50\n")
            feed.seek(0)
            calls, total = terminal_writes([path, "--gauge", "x", "10", "60", "0"], stdin=feed)
        rows.append(("%s gauge: bytes to the terminal" % tool, "%d in %d writes" % (total, calls),
                     "", ""))

    end = [qobview, "ARCH.EXT", "FILE.TXT", "1000", "1000", "0", "-"]
    pauses = spawn_rounds(spawn, 3, 1, [end])[0]
    wall, cpu = median(w for w, _ in pauses), median(c for _, c in pauses)
    rows.append(("end screen: CPU for the 2 s pause", "%.2f ms (wall %.0f ms)" % (cpu, wall),
                 "<= %.0f ms" % TARGETS["pause_cpu_ms"], ok(cpu <= TARGETS["pause_cpu_ms"])))

    com = os.path.join(args.build, "dos", "QOBVIEW.COM")
    if os.path.exists(com):
        size = os.path.getsize(com)
        rows.append(("QOBVIEW.COM size", "%d bytes" % size, "<= %d" % TARGETS["com_bytes"],
                     ok(size <= TARGETS["com_bytes"])))
    else:
        rows.append(("QOBVIEW.COM size", "not built", "<= %d" % TARGETS["com_bytes"], "SKIP"))
    return rows


# --- qobtar against bsdtar, GNU tar and GNU tar through pigz ----------------------

# Real files, copied once per build directory: the system's C headers, its
# package documentation and Perl's library (about 300 MB, 16,000 files).
REAL_SOURCES = ["/usr/include", "/usr/share/doc", "/usr/share/perl"]
SINGLE_BYTES = 192 << 20


def text_like(rng, size):
    """Bytes that compress about as well as ordinary files: base64 of noise."""
    return base64.b64encode(rng.randbytes(size * 3 // 4 + 3))[:size]


def make_bench_tree(where):
    """WHERE/tree: a copy of REAL_SOURCES, made once."""
    done = os.path.join(where, ".complete-real-1")
    if os.path.exists(done):
        return
    shutil.rmtree(where, ignore_errors=True)
    tree = os.path.join(where, "tree")
    os.makedirs(tree)
    for source in REAL_SOURCES:
        if os.path.isdir(source):
            # Links and all, as they are; what cannot be read is left out.
            subprocess.run(["cp", "-a", source, os.path.join(tree, os.path.basename(source))],
                           stderr=subprocess.DEVNULL)
    open(done, "w").close()


def timed(argv, cwd, env=None, peak_rss=None):
    """(start, end, peak RSS in KiB or None) of ARGV, run through PEAK_RSS
    when given."""
    if peak_rss:
        argv = [peak_rss] + argv
    start = time.monotonic()
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    finish = time.monotonic()
    err = done.stderr.decode(errors="replace")
    if done.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(argv), done.returncode, err[-500:]))
    peak = int(err.rsplit("peak_rss ", 1)[1].split()[0]) if "peak_rss " in err else None
    return start, finish, peak


def shim_log(path):
    """The shim's lines: (seconds, command) per display run."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        runs = [(int(t) / 1e9, c) for t, c in (line.split() for line in f if line.strip())]
    os.remove(path)
    return runs


def qobtar_with_shim(build, base, program=None):
    """A copy of qobtar (PROGRAM, or the build's) with the shim beside it, in
    place of the display: (qobtar, environment, the shim's log)."""
    bin_dir = os.path.join(base, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    qobtar = os.path.join(bin_dir, "qobtar")
    shutil.copy(program or os.path.join(build, "qobtar"), qobtar)
    subprocess.run(["cc", "-O2", "-static", "-o", os.path.join(bin_dir, "qobview"),
                    os.path.join(HERE, "view_shim.c")], check=True)
    log = os.path.join(base, "runs.log")
    env = dict(os.environ, QOB_BENCH_LOG=log, QOB_BENCH_VIEW=os.path.join(build, "qobview"))
    return qobtar, env, log


def large_member_archive(base):
    """A .tar.gz of one member of SINGLE_BYTES that compresses like text,
    made once per build directory."""
    single = os.path.join(base, "large-%d.tar.gz" % SINGLE_BYTES)
    if os.path.exists(single):
        return single
    os.makedirs(base, exist_ok=True)
    rng = random.Random(11)
    block = text_like(rng, 16 << 20)
    member = os.path.join(base, "large.bin")
    with open(member, "wb") as out:
        for _ in range(SINGLE_BYTES // len(block)):
            out.write(block)
    subprocess.run(["bsdtar", "-czf", single + ".part", "-C", base, "large.bin"], check=True)
    os.rename(single + ".part", single)
    os.remove(member)
    return single


# Targets on two cores, as ratios of per-round times (qobtar / other).
ARCHIVER_TARGETS = {
    ("create .tar.gz", "bsdtar"): 0.60, ("create .tar.gz", "GNU tar | pigz"): 1.05,
    ("create .tar.zst", "bsdtar"): 0.65, ("create .tar.xz", "bsdtar"): 0.65,
    ("extract .tar.gz", "bsdtar"): 0.75, ("extract .tar.gz", "GNU tar | pigz"): 0.85,
    ("extract a small .tar.gz in the terminal", "bsdtar"): 1.05,
}
SIZE_OVER_BSDTAR = 0.01  # create .tar.gz: at most 1 % larger
# Jobs short enough that reading a program's code from the disk would be a
# good part of them.
WARMED_FIRST = {"extract a small .tar.gz in the terminal"}
MEMORY_OVER_BSDTAR_MB = 64  # gzip and zstd


def archiver_rows(args):
    tools = {"bsdtar": shutil.which("bsdtar"), "GNU tar": shutil.which("tar")}
    if not os.path.exists(os.path.join(args.build, "qobtar")) or not all(tools.values()):
        missing = "qobtar" if not os.path.exists(os.path.join(args.build, "qobtar")) \
            else "bsdtar or GNU tar"
        return [("qobtar against bsdtar", "%s not there" % missing, "", "SKIP")]
    base = os.path.join(args.build, "bench", "archivers")
    data = os.path.join(base, "real")
    make_bench_tree(data)
    peak_rss = os.path.join(base, "peak_rss")
    subprocess.run(["cc", "-O2", "-static", "-o", peak_rss, os.path.join(HERE, "peak_rss.c")],
                   check=True)
    qobtars = {"qobtar": qobtar_with_shim(args.build, os.path.join(base, "now"))}
    if args.before:
        qobtars["qobtar before"] = qobtar_with_shim(args.build, os.path.join(base, "before"),
                                                    args.before)
    scratch = os.path.join(base, "scratch")
    pigz = shutil.which("pigz")

    def qobtar_run(which, argv, cwd):
        program, env, log = qobtars[which]
        start, finish, peak = timed([program] + argv, cwd, env, peak_rss)
        ends = [t for t, c in shim_log(log) if c == "-"]
        return start, (ends[0] if ends else finish), peak

    def fresh(path):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        # The last run's files reach the disk now, not during the next run.
        os.sync()
        return path

    archive = os.path.join(base, "reference.tar.gz")
    if not os.path.exists(archive):
        subprocess.run(["bsdtar", "-czf", archive + ".part", "-C", data, "tree"], check=True)
        os.rename(archive + ".part", archive)
    # A small job: about a tenth of a second of extracting, where the
    # display's own cost shows most.
    small = os.path.join(base, "small.tar.gz")
    if not os.path.exists(small):
        subprocess.run(["bsdtar", "-czf", small + ".part", "-C", os.path.join(data, "tree"),
                        "include/linux"], check=True)
        os.rename(small + ".part", small)
    xz_tree = os.path.join("tree", "include")  # xz takes minutes over the whole tree

    def creates(suffix, bsd_flag, gnu_flag, tree="tree"):
        jobs = {
            "bsdtar": lambda out: timed(["bsdtar", bsd_flag, "-cf", out, tree], data,
                                        peak_rss=peak_rss),
            "GNU tar": lambda out: timed(["tar", gnu_flag, "-cf", out, tree], data,
                                         peak_rss=peak_rss),
        }
        if suffix == ".tar.gz" and pigz:
            jobs["GNU tar | pigz"] = lambda out: timed(["tar", "-I", "pigz", "-cf", out, tree],
                                                       data, peak_rss=peak_rss)
        for which in qobtars:
            jobs[which] = (lambda w: lambda out: qobtar_run(w, ["-y", "-cf", out, tree], data))(
                which)
        return jobs

    def extracts(path):
        jobs = {
            "bsdtar": lambda into: timed(["bsdtar", "-xf", path], into, peak_rss=peak_rss),
            "GNU tar": lambda into: timed(["tar", "-xf", path], into, peak_rss=peak_rss),
        }
        if pigz:
            jobs["GNU tar | pigz"] = lambda into: timed(["tar", "-I", "pigz", "-xf", path], into,
                                                        peak_rss=peak_rss)
        for which in qobtars:
            jobs[which] = (lambda w: lambda into: qobtar_run(w, ["-y", "-xf", path], into))(which)
        return jobs

    jobs = {
        "create .tar.gz": (".tar.gz", creates(".tar.gz", "-z", "-z")),
        "extract .tar.gz": (None, extracts(archive)),
        "create .tar.zst": (".tar.zst", creates(".tar.zst", "--zstd", "--zstd")),
        "create .tar.xz": (".tar.xz", creates(".tar.xz", "-J", "-J", xz_tree)),
        "extract a small .tar.gz in the terminal": (None, extracts(small)),
    }
    times = {(job, name): [] for job, (_, tools_) in jobs.items() for name in tools_}
    peaks = {}
    sizes = {}
    for round_number in range(args.archive_rounds):
        for job, (suffix, runs) in jobs.items():
            names = list(runs)
            if job in WARMED_FIRST:
                # Each tool once, untimed: this machine pages out what a
                # minute has not read, and the jobs before took minutes, so
                # the first run of a tool would read its own code from disk.
                for name in names:
                    where = fresh(scratch)
                    runs[name](os.path.join(where, "a" + suffix) if suffix else where)
            shift = round_number % len(names)
            # The tools in turn, the order rotating from round to round.
            for name in names[shift:] + names[:shift]:
                where = fresh(scratch)
                target = os.path.join(where, "a" + suffix) if suffix else where
                start, finish, peak = runs[name](target)
                times[(job, name)].append(finish - start)
                if peak:
                    peaks[(job, name)] = max(peaks.get((job, name), 0), peak)
                if suffix:
                    sizes[(job, name)] = os.path.getsize(target)
    shutil.rmtree(scratch, ignore_errors=True)
    with open(os.path.join(base, "rounds.txt"), "w") as out:
        for (job, name), samples in times.items():
            out.write("%s, %s: %s\n" % (job, name, " ".join("%.3f" % t for t in samples)))

    def tree_size(path):
        return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path)
                   for f in files if not os.path.islink(os.path.join(d, f)))

    rows = [("the tree: %s (%d MB); .tar.xz of its include/ (%d MB); small: include/linux"
             % (", ".join(REAL_SOURCES), tree_size(os.path.join(data, "tree")) >> 20,
                tree_size(os.path.join(data, xz_tree)) >> 20), "", "", "")]
    for job, (suffix, runs) in jobs.items():
        names = list(runs)
        rows.append(("%s: median time, %s" % (job, ", ".join(names)),
                     ", ".join("%.3f s" % median(times[(job, n)]) for n in names), "", ""))
        for which in qobtars:
            for other in names:
                if other in qobtars:
                    continue
                ratio = median(q / o for q, o in zip(times[(job, which)], times[(job, other)]))
                limit = ARCHIVER_TARGETS.get((job, other)) if which == "qobtar" else None
                rows.append(("%s: %s / %s (median of per-round ratios)" % (job, which, other),
                             "%.3f" % ratio, "<= %.2f" % limit if limit else "",
                             ok(ratio <= limit) if limit else ""))
        if suffix:
            rows.append(("%s: archive size, %s" % (job, ", ".join(names)),
                         ", ".join("%d" % sizes[(job, n)] for n in names), "", ""))
            if job == "create .tar.gz":
                over = sizes[(job, "qobtar")] / sizes[(job, "bsdtar")] - 1
                rows.append(("create .tar.gz: qobtar's archive against bsdtar's",
                             "%+.3f %%" % (over * 100), "<= +1 %", ok(over <= SIZE_OVER_BSDTAR)))
        if all((job, n) in peaks for n in names):
            rows.append(("%s: peak RSS, %s" % (job, ", ".join(names)),
                         ", ".join("%.1f MB" % (peaks[(job, n)] / 1024) for n in names), "", ""))
            extra = (peaks[(job, "qobtar")] - peaks[(job, "bsdtar")]) / 1024
            if job in ("create .tar.gz", "create .tar.zst"):
                rows.append(("%s: qobtar's peak RSS over bsdtar's" % job, "%+.1f MB" % extra,
                             "<= +%d MB" % MEMORY_OVER_BSDTAR_MB,
                             ok(extra <= MEMORY_OVER_BSDTAR_MB)))
            elif job == "create .tar.xz":
                rows.append(("create .tar.xz: qobtar's peak RSS over bsdtar's (liblzma's "
                             "threaded encoder: an encoder and a 24 MiB block in and out a thread)",
                             "%+.1f MB" % extra, "", ""))

    # The display runs while one large member is extracted, long enough for
    # a second or so of work.
    qobtar, env, log = qobtars["qobtar"]
    single = large_member_archive(base)
    start, _, _ = timed([qobtar, "-y", "-xf", single], fresh(scratch), env)
    runs = shim_log(log)
    progress = [t for t, c in runs if c not in "+-"]
    seconds = ([t for t, c in runs if c == "-"] or [time.monotonic()])[0] - start
    # One run when the member starts, one per tenth of a second while it is
    # worked on, one that completes it.
    most = int(seconds * 10) + 2
    rows.append(("extract one %d MB member: display runs" % (SINGLE_BYTES >> 20),
                 "%d in %.2f s" % (len(progress), seconds), "<= %d" % most,
                 ok(len(progress) <= most)))
    shutil.rmtree(scratch, ignore_errors=True)
    return rows


# --- qobtar: display pace and memory ---------------------------------------------

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def tar_of_empty_files(count, out):
    """Writes a tar stream of COUNT empty files to OUT, header by header,
    far faster than tarfile."""
    def field(text, width):
        return text.encode().ljust(width, b"\0")
    middle = b"\0" * 92 + field("0000644", 8) + field("0000000", 8) + field("0000000", 8) + \
        field("00000000000", 12) + field("14000000000", 12)
    tail = b"0" + b"\0" * 100 + b"ustar\x0000" + b"\0" * (32 + 32 + 8 + 8 + 155 + 12)
    # The checksum counts its own field as eight blanks; a name is "m" and
    # seven digits, and only the name changes from header to header.
    fixed = sum(middle) + sum(tail) + 8 * 32
    checksum_and_tail = {n: b"%06o\0 " % n + tail for n in range(fixed, fixed + 8 * 256)}
    lows = [(b"%03d" % low + middle, sum(b"%03d" % low)) for low in range(1000)]
    for high in range((count + 999) // 1000):
        prefix = b"m%04d" % high
        total = fixed + sum(prefix)
        n = min(1000, count - high * 1000)
        out.write(b"".join([prefix + low_middle + checksum_and_tail[total + s]
                            for low_middle, s in lows[:n]]))
    out.write(b"\0" * 1024)


def peak_rss_kb(peak_rss, argv, count, env=None):
    """Peak resident memory of ARGV reading a tar of COUNT empty files on
    standard input, as PEAK_RSS reports it."""
    process = subprocess.Popen([peak_rss] + argv, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    try:
        tar_of_empty_files(count, process.stdin)
        process.stdin.close()
    except BrokenPipeError:
        pass
    err = process.stderr.read().decode(errors="replace")
    if process.wait() != 0 or "peak_rss " not in err:
        raise RuntimeError("%s: status %d: %s" % (argv[0], process.returncode, err[-300:]))
    return int(err.rsplit("peak_rss ", 1)[1].split()[0])


def qobtar_rows(args):
    if not os.path.exists(os.path.join(args.build, "qobtar")) or not shutil.which("bsdtar"):
        return [("qobtar display pace and memory", "qobtar or bsdtar not there", "", "SKIP")]
    rows = [("machine load (1, 5, 15 min) before qobtar's rows", load(), "", "")]
    base = os.path.join(args.build, "bench", "qobtar")
    qobtar, env, log = qobtar_with_shim(args.build, base)
    scratch = os.path.join(base, "scratch")

    # Runs a second while one large member is extracted: the first run
    # draws the member, the last one (before the end screen) completes it;
    # the pace is that of the runs between.
    single = large_member_archive(base)
    target = TARGETS["runs_per_second"]
    for what, delay in (("qobview", None), ("a stand-in taking 50 ms a run", "50")):
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        run_env = dict(env, QOB_BENCH_DELAY_MS=delay) if delay else env
        timed([qobtar, "-y", "-xf", single], scratch, run_env)
        progress = [t for t, c in shim_log(log) if c not in "+-"]
        seconds = progress[-1] - progress[0] if len(progress) > 2 else 0
        rate = (len(progress) - 1) / seconds if seconds else 0
        rows.append(("extract one %d MB member, display runs a second: %s"
                     % (SINGLE_BYTES >> 20, what),
                     "%.1f (%d runs in %.2f s)" % (rate, len(progress), seconds),
                     ">= %g" % target, ok(rate >= target)))
    shutil.rmtree(scratch, ignore_errors=True)

    # Peak memory of -t, the display up (its listing held for after the end
    # screen), against bsdtar.
    peak_rss = os.path.join(base, "peak_rss")
    subprocess.run(["cc", "-O2", "-static", "-o", peak_rss, os.path.join(HERE, "peak_rss.c")],
                   check=True)
    over = TARGETS["rss_over_bsdtar_mb"]
    for count in (300_000, 3_000_000):
        bsdtar = peak_rss_kb(peak_rss, ["bsdtar", "-tf", "-"], count)
        mine = peak_rss_kb(peak_rss, [qobtar, "-y", "-tf", "-"], count, env)
        runs = len(shim_log(log))
        rows.append(("-t of %d empty members: peak RSS qobtar / bsdtar" % count,
                     "%.1f MB / %.1f MB (display: %d runs)" % (mine / 1024, bsdtar / 1024, runs),
                     "<= bsdtar + %g MB" % over, ok(mine <= bsdtar + over * 1024)))
    rows.append(("machine load (1, 5, 15 min) after qobtar's rows", load(), "", ""))
    return rows


def ok(passed):
    return "ok" if passed else "OVER"


def table(rows, args):
    lines = ["qobview bench: medians of %d alternated rounds of %d runs, in tmux 80x25;"
             " archivers: %d rounds, the tools in turn"
             % (args.rounds, args.batch, args.archive_rounds),
             "", "| figure | measured | target | |", "|---|---|---|---|"]
    for row in rows:
        lines.append("| %s | %s | %s | %s |" % tuple(str(c).replace("|", "\\|") for c in row))
    return "\n".join(lines) + "\n"


def outside(args):
    for tool in ("tmux", "strace"):
        if not shutil.which(tool):
            sys.exit("bench: %s is needed" % tool)
    result = os.path.join(args.build, "bench", "result.md")
    os.makedirs(os.path.dirname(result), exist_ok=True)
    if os.path.exists(result):
        os.remove(result)
    conf = os.path.join(args.build, "bench", "tmux.conf")
    with open(conf, "w") as f:
        f.write("set -g status off\n")
    tmux = ["tmux", "-L", SOCKET, "-f", conf]
    subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
    inner = [sys.executable, os.path.abspath(__file__), args.build, "--rounds", str(args.rounds),
             "--batch", str(args.batch), "--archive-rounds", str(args.archive_rounds),
             "--part", args.part, "--inside", result]
    if args.before:
        inner += ["--before", os.path.abspath(args.before)]
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "25",
                           " ".join("'%s'" % a for a in inner)], check=True)
    deadline = time.time() + 1800
    while not os.path.exists(result) and time.time() < deadline:
        alive = subprocess.run(tmux + ["has-session"], stderr=subprocess.DEVNULL).returncode == 0
        if not alive:
            break
        time.sleep(0.5)
    subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
    if not os.path.exists(result):
        sys.exit("bench: the run inside tmux produced no result")
    with open(result) as f:
        text = f.read()
    print(text, end="")
    return 1 if "| OVER |" in text else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=301)
    parser.add_argument("--batch", type=int, default=2)
    parser.add_argument("--archive-rounds", type=int, default=3)
    parser.add_argument("--before", help="an earlier qobtar, measured beside this one")
    parser.add_argument("--part", choices=("all", "display", "archivers", "qobtar"), default="all")
    parser.add_argument("--inside")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.inside:
        try:
            inside(args)
        except Exception:
            import traceback
            with open(args.inside, "w") as out:
                out.write("bench failed inside the terminal:\n" + traceback.format_exc() + "| OVER |\n")
        return 0
    return outside(args)


if __name__ == "__main__":
    sys.exit(main())
