#!/usr/bin/env python3
"""Measures qobview as an archiver uses it: one process per progress event;
and qobtar, the archiver on libarchive, against bsdtar and GNU tar.

Run through `make bench`. It builds the timing driver and the baseline,
starts itself again inside a private tmux terminal of 80x25 (so qobview
draws on a real terminal), and prints a table of medians and ratios.

    bench/bench.py BUILD_DIR [--rounds N] [--batch N] [--archive-rounds N]
                   [--part all|display|archivers|qobtar]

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


# --- qobtar against bsdtar and GNU tar ------------------------------------------

SMALL_FILES = 3000
LARGE_FILES = 2
LARGE_BYTES = 64 << 20
SINGLE_BYTES = 192 << 20


def text_like(rng, size):
    """Bytes that compress about as well as ordinary files: base64 of noise."""
    return base64.b64encode(rng.randbytes(size * 3 // 4 + 3))[:size]


def make_bench_tree(where):
    """A few thousand small files in a hundred directories and two large
    files; the same every time, made once per build directory."""
    done = os.path.join(where, ".complete-%d-%d-%d" % (SMALL_FILES, LARGE_FILES, LARGE_BYTES))
    if os.path.exists(done):
        return
    shutil.rmtree(where, ignore_errors=True)
    rng = random.Random(10)
    for i in range(SMALL_FILES):
        directory = os.path.join(where, "tree", "d%02d" % (i % 100))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "f%04d.txt" % i), "wb") as f:
            f.write(text_like(rng, rng.randint(100, 16000)))
    for i in range(LARGE_FILES):
        with open(os.path.join(where, "tree", "large%d.bin" % i), "wb") as f:
            for _ in range(LARGE_BYTES >> 20):
                f.write(text_like(rng, 1 << 20))
    open(done, "w").close()


def timed(argv, cwd, env=None):
    start = time.monotonic()
    subprocess.run(argv, cwd=cwd, env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    return start, time.monotonic()


def shim_log(path):
    """The shim's lines: (seconds, command) per display run."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        runs = [(int(t) / 1e9, c) for t, c in (line.split() for line in f if line.strip())]
    os.remove(path)
    return runs


def qobtar_with_shim(build, base):
    """A copy of qobtar with the shim beside it, in place of the display:
    (qobtar, environment, the shim's log)."""
    bin_dir = os.path.join(base, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    qobtar = os.path.join(bin_dir, "qobtar")
    shutil.copy(os.path.join(build, "qobtar"), qobtar)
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


def archiver_rows(args):
    qobtar_built = os.path.join(args.build, "qobtar")
    tools = {"bsdtar": shutil.which("bsdtar"), "GNU tar": shutil.which("tar")}
    if not os.path.exists(qobtar_built) or not all(tools.values()):
        missing = "qobtar" if not os.path.exists(qobtar_built) else "bsdtar or GNU tar"
        return [("qobtar against bsdtar", "%s not there" % missing, "", "SKIP")]
    base = os.path.join(args.build, "bench", "archivers")
    data = os.path.join(base, "data")
    make_bench_tree(data)
    qobtar, env, log = qobtar_with_shim(args.build, base)
    scratch = os.path.join(base, "scratch")

    def qobtar_time(argv, cwd):
        start, finish = timed([qobtar] + argv, cwd, env)
        ends = [t for t, c in shim_log(log) if c == "-"]
        return start, (ends[0] if ends else finish)

    def fresh(path):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        # The last run's files reach the disk now, not during the next run.
        os.sync()
        return path

    # Each command, per round, in turn; the order rotates from round to round.
    archive = os.path.join(base, "reference.tar.gz")
    subprocess.run(["bsdtar", "-czf", archive, "-C", data, "tree"], check=True)
    creates = {
        "bsdtar": lambda out: timed(["bsdtar", "-czf", out, "tree"], data),
        "GNU tar": lambda out: timed(["tar", "-czf", out, "tree"], data),
        "qobtar": lambda out: qobtar_time(["-y", "-cf", out, "tree"], data),
    }
    extracts = {
        "bsdtar": lambda into: timed(["bsdtar", "-xf", archive], into),
        "GNU tar": lambda into: timed(["tar", "-xf", archive], into),
        "qobtar": lambda into: qobtar_time(["-y", "-xf", archive], into),
    }
    names = list(creates)
    times = {(job, name): [] for job in ("create", "extract") for name in names}
    # An extraction takes a seventh of a creation and varies as much with
    # the machine's other work: three rounds of it for each of creating.
    for round_number in range(args.archive_rounds * 3):
        order = names[round_number % 3:] + names[:round_number % 3]
        if round_number % 3 == 0:
            for name in order:
                out = os.path.join(fresh(scratch), "a.tar.gz")
                start, finish = creates[name](out)
                times[("create", name)].append(finish - start)
        for name in order:
            start, finish = extracts[name](fresh(scratch))
            times[("extract", name)].append(finish - start)
    shutil.rmtree(scratch, ignore_errors=True)
    # Every round's times, to see the spread behind the medians.
    with open(os.path.join(base, "rounds.txt"), "w") as out:
        for (job, name), samples in times.items():
            out.write("%s %s: %s\n" % (job, name, " ".join("%.3f" % t for t in samples)))

    size = sum(os.path.getsize(os.path.join(d, f))
               for d, _, files in os.walk(os.path.join(data, "tree")) for f in files)
    rows = []
    what = {"create": "create .tar.gz", "extract": "extract .tar.gz"}
    for job in ("create", "extract"):
        for name in names:
            rows.append(("%s (%d files, %d MB): %s" % (what[job], SMALL_FILES + LARGE_FILES,
                                                       size >> 20, name),
                         "%.3f s" % median(times[(job, name)]), "", ""))
        for other in ("bsdtar", "GNU tar"):
            ratio = median(q / o for q, o in zip(times[(job, "qobtar")], times[(job, other)]))
            target = "<= %.2f" % TARGETS["archiver_ratio"] if other == "bsdtar" else ""
            verdict = ok(ratio <= TARGETS["archiver_ratio"]) if other == "bsdtar" else ""
            rows.append(("%s: qobtar / %s (median of per-round ratios)" % (what[job], other),
                         "%.3f" % ratio, target, verdict))

    # The display runs while one large member is extracted, long enough for
    # a second or so of work.
    single = large_member_archive(base)
    start, _ = timed([qobtar, "-y", "-xf", single], fresh(scratch), env)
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
             " archivers: %d rounds of creating, %d of extracting"
             % (args.rounds, args.batch, args.archive_rounds, args.archive_rounds * 3),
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
    parser.add_argument("--archive-rounds", type=int, default=11)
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
