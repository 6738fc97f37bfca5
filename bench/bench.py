#!/usr/bin/env python3
"""Measures qobview as an archiver uses it: one process per progress event.

Run through `make bench`. It builds the timing driver and the baseline,
starts itself again inside a private tmux terminal of 80x25 (so qobview
draws on a real terminal), and prints a table of medians and ratios.

    bench/bench.py BUILD_DIR [--rounds N] [--batch N]
"""
import argparse
import os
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

    with open(args.inside, "w") as out:
        out.write(table(rows, args))


def ok(passed):
    return "ok" if passed else "OVER"


def table(rows, args):
    lines = ["qobview bench: medians of %d alternated rounds of %d runs, in tmux 80x25"
             % (args.rounds, args.batch),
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
             "--batch", str(args.batch), "--inside", result]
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
