#!/usr/bin/env python3
"""Runs qobview.exe under Wine and checks what it did.

Wine gives a program a console only on a terminal, so the batch runs in a
private tmux pane of 80x25. Every sequence of the DOS tests' sequences.txt
goes into one batch file run by one `wine cmd /c`: the console and what it
shows persist from one program to the next, as they do for an archiver's
children. dump.exe saves the console window (characters, attributes,
cursor) where the sequences ask for a screen; the batch also keeps every
exit status, every standard output and what the demonstration's QOB.BAT
received. After the sequences the same batch runs what only Windows has:
names that arrive as UTF-16, names full of control codes, a bell that goes
to the console amid the drawing, and the start screen waiting for a key
typed on the console. Then, apart: Ctrl-C at the key prompt and its exit
status, the console calls of a first draw and of an update, the worked
example examples/archive-session.bat with a name full of & | < >, and runs
without any console.

Exit status: 0 all good, 1 a check failed, 77 Wine or tmux is missing.
"""

import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import picture  # noqa: E402
import tmux_pane  # noqa: E402
from checks import SKIP, check  # noqa: E402
import checks  # noqa: E402
from sequences import (USAGE_TEXT, check_step_outputs, read_sequences,  # noqa: E402
                       sequence_batch)

# Seconds the batch may take; Wine starts a program in about half a second.
BATCH_LIMIT = 300
# The pause counts 36 tick changes: at least 35 whole tick periods.
PAUSE_LEAST = 35 * 65536 / 1193180
# What may come on top: starting the program, its drawing, a batch line and
# starting the probe, on a busy machine.
PAUSE_SLACK = 3.0
HEADER = struct.Struct("<hhhhQI")

# Names that reach the program as UTF-16, through the environment: a batch
# file's own bytes would go through the console's code page. Every character
# code page 437 has keeps one cell; others, and the glyphs on the bytes the
# console acts on ("•◘○◙♪"), are "?"; so is the emoji, one character in two
# UTF-16 units.
UTF16_ARCHIVE = "café.zip"
UTF16_FILE = "naïve café ½ π ☺ 日本 € 😀 •◘○◙♪.txt"
# Escape sequences and every other control code show as glyphs.
CONTROL_ARCHIVE = "\x1b[2J\x1b[31mRED\x1b[0m"
CONTROL_FILE = "".join(map(chr, [*range(0x01, 0x07), 0x0B, 0x0C, *range(0x0E, 0x20), 0x7F]))
# A bell goes to standard output, here the console itself, amid the drawing.
BELL_ARCHIVE = "A\aB"
HUGE_ARCHIVE = "N" * 2000
PROMPT = "Press any key to continue:"
# Keys typed at the start screen, as tmux names them: a letter, which must
# not be echoed, and a cursor key, several bytes on the terminal and one key
# to the console, none of which may stay behind for the next reader.
CONSOLE_KEYS = ["x", "Up"]


def wine_environment(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8", LC_ALL="C.UTF-8")


def stop_wine(prefix):
    """Ends every process of this prefix's Wine, and nothing else."""
    subprocess.run(["wineserver", "-k"], env=wine_environment(prefix),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def batch_lines(steps):
    def status(n):
        # The redirection first: "echo 12 1>>FILE" would redirect handle 1.
        return [">>STATUS.TXT echo %s %%ERRORLEVEL%%" % n]

    lines = sequence_batch(steps, "QOBVIEW.EXE", "DUMP.EXE", status)
    # Windows only: names from the environment (see UTF16_ARCHIVE).
    lines += ['QOBVIEW.EXE "%U_ARCHIVE%" "%U_FILE%" 1000 0 0 E', "DUMP.EXE UTF16.BIN",
              'QOBVIEW.EXE "%C_ARCHIVE%" "%C_FILE%" 1000 0 0 E', "DUMP.EXE CONTROL.BIN",
              'QOBVIEW.EXE "%B_ARCHIVE%" FILE.TXT 1000 0 0 E', "DUMP.EXE BELL.BIN"]
    # A name that runs past the last row scrolls all but the first line.
    lines += ["QOBVIEW.EXE %s FILE.TXT 1000 0 0 -" % HUGE_ARCHIVE, "DUMP.EXE HUGE.BIN"]
    # At the end of input the start screen does not wait.
    lines.append("QOBVIEW.EXE ARCH.EXT FILE.TXT 1000 0 0 + <NUL")
    lines += status("nul-key")
    # The start screen waits for a key typed on the console (see CONSOLE_KEYS).
    for key in CONSOLE_KEYS:
        lines += ["echo x>WAITING_%s.TXT" % key, "QOBVIEW.EXE ARCH.EXT FILE.TXT 1000 0 0 +"]
        lines += status("key-" + key)
        lines.append("DUMP.EXE KEY_%s.BIN" % key)
    lines.append("echo done>DONE.TXT")
    return lines


def read(work, name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def read_dump(data):
    """(picture, seconds, waiting keys) of a dump.exe record, or None."""
    if data is None or len(data) < HEADER.size:
        return None
    columns, rows, column, row, time_100ns, keys = HEADER.unpack_from(data)
    if (columns, rows) != (picture.COLUMNS, picture.ROWS) or \
            len(data) != HEADER.size + 4 * columns * rows:
        raise ValueError("a console window of %dx%d" % (columns, rows))
    values = struct.unpack_from("<%dH" % (2 * columns * rows), data, HEADER.size)
    cells = ["".join(chr(values[2 * (r * columns + c)]) for c in range(columns))
             for r in range(rows)]
    attributes = [[values[2 * (r * columns + c) + 1] & 0xFF for c in range(columns)]
                  for r in range(rows)]
    return picture.Picture(cells, (column + 1, row + 1), attributes), time_100ns / 1e7, keys


def wait_for_file(path, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def wait_for_prompt(pane, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if PROMPT in tmux_pane.screen(pane).cells[19]:
            return True
        time.sleep(0.1)
    return False


def pane_script(work, prefix, batch, done_file, wine_log="/dev/null"):
    """A pane's script: Wine on that batch, its status saved, then idle."""
    env = wine_environment(prefix)
    exports = ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LANG", "LC_ALL"]
    # Ctrl-C reaches the terminal's whole foreground group: the script lives
    # on to record Wine's status.
    lines = ["trap : INT"]
    lines += ["export %s=%s" % (name, shell_quote(env[name])) for name in exports]
    lines += ["export U_ARCHIVE=%s U_FILE=%s" % (shell_quote(UTF16_ARCHIVE),
                                                 shell_quote(UTF16_FILE)),
              "export C_ARCHIVE=%s C_FILE=%s" % (shell_quote(CONTROL_ARCHIVE),
                                                 shell_quote(CONTROL_FILE)),
              "export B_ARCHIVE=%s" % shell_quote(BELL_ARCHIVE),
              "cd " + shell_quote(work),
              "wine cmd /c %s 2>%s" % (batch, shell_quote(wine_log)),
              "echo $? >%s" % done_file,
              "sleep 86400"]
    return ("\n".join(lines) + "\n").encode("utf-8")


def run_console_batch(work, prefix, log):
    """The main batch in a pane; types the keys at the start screens."""
    tmux_pane.open_pane("batch", pane_script(work, prefix, "RUN.BAT", "WINE_STATUS"))
    limit = BATCH_LIMIT
    for key in CONSOLE_KEYS:
        if not wait_for_file(os.path.join(work, "WAITING_%s.TXT" % key), limit):
            log.append("the batch did not reach the key prompt for %s" % key)
            return
        if not wait_for_prompt("batch"):
            log.append("no key prompt on the console")
        # A key typed before the program reads waits in the console's input.
        tmux_pane.send_keys("batch", key)
        limit = 60
    if not wait_for_file(os.path.join(work, "WINE_STATUS"), 60):
        log.append("the batch did not end after the key")


def cmd_hiccup(work, steps):
    """Now and then (two batches in seven here) Wine's cmd fails to start
    one program of the batch: that step's status is 9009, "not recognised",
    or a dump never comes, while the same batch passes whole on the next
    try. A fault of the emulation, not of qobview.exe: what it looked like,
    or None."""
    statuses = (read(work, "STATUS.TXT") or b"").decode("ascii", "replace").split()
    if "9009" in statuses[1::2]:
        return "cmd could not start a program (status 9009)"
    for n, verb, _, _ in steps:
        if verb == "screen" and read(work, "S%d.BIN" % n) is None:
            return "cmd did not run the dump after sequences.txt:%d" % n
    return None


def run_control_c(work, prefix):
    """Ctrl-C at the key prompt of a qobview.exe that Wine starts without
    cmd, which would take the Ctrl-C too and end before it could tell the
    status: Wine's exit status (the low byte of the Windows status), or None
    when the program did not end within 20 s."""
    env = wine_environment(prefix)
    names = ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LANG", "LC_ALL"]
    lines = ["trap : INT"] + ["export %s=%s" % (n, shell_quote(env[n])) for n in names]
    lines += ["cd " + shell_quote(work), "echo x >WAITC.TXT",
              "wine QOBVIEW.EXE ARCH.EXT FILE.TXT 1000 0 0 +", "echo $? >CTRLC_STATUS",
              "sleep 86400"]
    tmux_pane.open_pane("ctrlc", ("\n".join(lines) + "\n").encode("utf-8"))
    if not wait_for_file(os.path.join(work, "WAITC.TXT"), 60) or not wait_for_prompt("ctrlc"):
        return None
    tmux_pane.send_keys("ctrlc", "C-c")
    if not wait_for_file(os.path.join(work, "CTRLC_STATUS"), 20):
        return None
    time.sleep(0.2)  # the shell's echo may still be writing
    return int(read(work, "CTRLC_STATUS") or b"-1")


# The worked example's archive name: what cmd.exe acts on outside quotes.
EXAMPLE_ARCHIVE = "R&D <IN|OUT> DATA.ZIP"


def run_example(work, prefix, example):
    """examples/archive-session.bat as a batch author runs it, with a name
    full of & | < >, in a directory of its own (where a name that escaped its
    quotes would leave files); the key for the start screen from KEY.TXT.
    True when the batch ended within its time."""
    shutil.copy(example, os.path.join(work, "SESSION.BAT"))
    os.makedirs(os.path.join(work, "EXAMPLE"), exist_ok=True)
    with open(os.path.join(work, "EXAMPLE.BAT"), "wb") as f:
        f.write(b"@echo off\r\ncls\r\ncd EXAMPLE\r\n"
                b'call ..\\SESSION.BAT ..\\QOBVIEW.EXE "%s" <..\\KEY.TXT\r\n'
                b"cd ..\r\nDUMP.EXE EXAMPLE.BIN\r\n" % EXAMPLE_ARCHIVE.encode("ascii"))
    tmux_pane.open_pane("example", pane_script(work, prefix, "EXAMPLE.BAT", "EXAMPLE_STATUS"))
    return wait_for_file(os.path.join(work, "EXAMPLE_STATUS"), BATCH_LIMIT)


def run_traced(work, prefix):
    """A first draw and an update with Wine's relay trace on: for each run,
    the console calls it made, in order."""
    with open(os.path.join(work, "TRACED.BAT"), "wb") as f:
        f.write(b"@echo off\r\ncls\r\nset WINEDEBUG=+relay\r\n"
                b"QOBVIEW.EXE ARCH.EXT FILE.TXT 1000 0 0 E\r\n"
                b"QOBVIEW.EXE ARCH.EXT FILE.TXT 1000 500 0 E\r\n")
    log = os.path.join(work, "relay.log")
    tmux_pane.open_pane("traced", pane_script(work, prefix, "TRACED.BAT", "TRACED_STATUS", log))
    if not wait_for_file(os.path.join(work, "TRACED_STATUS"), 120):
        return None
    # Only the two runs are traced: each is one thread, named by its id.
    runs = {}
    call = re.compile(r"^([0-9a-f]+):Call KERNEL32\.(\w*Console\w*|CreateFileW)\(")
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            found = call.match(line)
            if found:
                runs.setdefault(found.group(1), []).append(found.group(2))
    return [runs[thread] for thread in sorted(runs)]


def run_without_console(work, prefix, arguments, stdin=subprocess.DEVNULL):
    """qobview.exe with no terminal at all, so no console: (status, output)."""
    with open(os.path.join(work, "NOCONSOLE.TXT"), "wb") as out:
        result = subprocess.run(["wine", "QOBVIEW.EXE"] + arguments, cwd=work, stdin=stdin,
                                stdout=out, stderr=subprocess.DEVNULL, start_new_session=True,
                                env=wine_environment(prefix), timeout=60)
    return result.returncode, read(work, "NOCONSOLE.TXT")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="qobview.exe")
    parser.add_argument("--dump", required=True, help="dump.exe")
    parser.add_argument("--sequences", required=True)
    parser.add_argument("--qob-bat", required=True, help="the demonstration's stand-in")
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--example", required=True, help="examples/archive-session.bat")
    parser.add_argument("--work", required=True, help="the programs' directory")
    parser.add_argument("--prefix", required=True, help="WINEPREFIX, made on first use")
    args = parser.parse_args()

    if shutil.which("wine") is None or not tmux_pane.available():
        print("Wine or tmux is not installed (tools/install-test-tools installs them as root);"
              " skipped")
        return SKIP

    work = os.path.abspath(args.work)
    prefix = os.path.abspath(args.prefix)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(args.program, os.path.join(work, "QOBVIEW.EXE"))
    shutil.copy(args.dump, os.path.join(work, "DUMP.EXE"))
    shutil.copy(args.qob_bat, os.path.join(work, "QOB.BAT"))
    with open(os.path.join(work, "KEY.TXT"), "wb") as f:
        f.write(b"k")
    steps = read_sequences(args.sequences)
    with open(os.path.join(work, "RUN.BAT"), "wb") as f:
        f.write("".join(line + "\r\n" for line in batch_lines(steps)).encode("ascii"))

    # The first start makes the prefix (about 700 MB, several seconds).
    started = time.monotonic()
    subprocess.run(["wine", "cmd", "/c", "exit"], cwd=work, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=wine_environment(prefix), timeout=600)
    print("Wine ready in %.1f s" % (time.monotonic() - started))

    def check_screen(where, text, data, expected, keys_left=0):
        try:
            dump = read_dump(data)
        except ValueError as e:
            check(False, where, text, "    " + str(e))
            return
        if dump is None:
            check(False, where, text, "    no screen dump")
            return
        actual, _, keys = dump
        found = picture.differences(expected, actual)
        check(not found, where, text, "".join("    %s\n" % line for line in found[:40]) +
              "  screen:\n" + picture.render(actual))
        check(keys == keys_left, where, text + " (keys left)",
              "    %d key presses waiting, expected %d" % (keys, keys_left))

    def fixture(name):
        return picture.load(os.path.join(args.fixtures, name + ".txt"))

    # Whatever ends the test, the panes and Wine's processes go with it.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(1))
    tmux_pane.start()
    try:
        log = []
        started = time.monotonic()
        run_console_batch(work, prefix, log)
        print("the batch took %.1f s" % (time.monotonic() - started))
        hiccup = cmd_hiccup(work, steps)
        if hiccup:
            # Once only: a second one fails the test as it stands.
            print("%s; the batch again, once" % hiccup)
            tmux_pane.tmux("kill-session", "-t", "batch")
            stop_wine(prefix)
            keep = {"QOBVIEW.EXE", "DUMP.EXE", "QOB.BAT", "KEY.TXT", "RUN.BAT"}
            for name in os.listdir(work):
                if name not in keep and os.path.isfile(os.path.join(work, name)):
                    os.remove(os.path.join(work, name))
            log = []
            run_console_batch(work, prefix, log)
        for line in log:
            check(False, "console", line)
        ctrl_c_status = run_control_c(work, prefix)
        traced = run_traced(work, prefix)
        started = time.monotonic()
        example_ended = run_example(work, prefix, args.example)
        print("the example session took %.1f s" % (time.monotonic() - started))
    finally:
        tmux_pane.stop()
        stop_wine(prefix)

    statuses = {}
    for line in (read(work, "STATUS.TXT") or b"").decode("ascii", "replace").splitlines():
        words = line.split()
        if len(words) == 2:
            statuses[words[0]] = int(words[1])

    for n, verb, tail, text in steps:
        where = "sequences.txt:%d" % n
        check_step_outputs(verb, n, statuses.get(str(n)), lambda name: read(work, name),
                           lambda ok, detail: check(ok, where, text, detail))
        if verb == "pause":
            before = read_dump(read(work, "B%d.BIN" % n))
            after = read_dump(read(work, "A%d.BIN" % n))
            if before is None or after is None:
                check(False, where, text, "    no times around the pause")
            else:
                seconds = after[1] - before[1]
                print("%s: the pause and its surroundings took %.3f s" % (where, seconds))
                check(PAUSE_LEAST <= seconds <= PAUSE_LEAST + PAUSE_SLACK, where, text,
                      "    took %.3f s, expected %.3f s (+%.1f)" %
                      (seconds, PAUSE_LEAST, PAUSE_SLACK))
        if verb == "screen":
            check_screen(where, text, read(work, "S%d.BIN" % n), fixture(tail))

    utf16 = fixture("progress_utf8_names")
    utf16 = utf16._replace(cells=[row.replace("cafΘ.zip", "café.zip") for row in utf16.cells])
    check_screen("UTF-16 names", UTF16_FILE, read(work, "UTF16.BIN"), utf16)
    control = fixture("progress_control_names")
    control = control._replace(cells=[row.replace("⌂¢??", "⌂   ") for row in control.cells])
    check_screen("control codes in names", repr(CONTROL_FILE), read(work, "CONTROL.BIN"), control)

    got = statuses.get("nul-key")
    check(got == 0, "input from NUL", "start screen", "    exit status %s, expected 0" % got)

    check_screen("a bell in a name", repr(BELL_ARCHIVE), read(work, "BELL.BIN"),
                 picture.with_name(fixture("progress_0"), "AB"))

    check_screen("a name that scrolls the screen", "N x 2000", read(work, "HUGE.BIN"),
                 fixture("end_huge_name"))

    for key in CONSOLE_KEYS:
        where = "%s typed on the console" % key
        got = statuses.get("key-" + key)
        check(got == 0, where, "start screen", "    exit status %s, expected 0" % got)
        check_screen(where, "start screen", read(work, "KEY_%s.BIN" % key), fixture("start"))

    # STATUS_CONTROL_C_EXIT, as Windows programs end on Ctrl-C; a key would
    # give 0. Wine's exit status holds the low byte.
    check(ctrl_c_status == 0xC000013A & 0xFF, "Ctrl-C", "at the key prompt",
          "    exit status %s, expected %d (0xC000013A)" % (ctrl_c_status, 0xC000013A & 0xFF))

    where = "examples/archive-session.bat"
    example = read(os.path.dirname(args.example), os.path.basename(args.example))
    check(b"\n" not in example.replace(b"\r\n", b""), where, "CR LF line ends",
          "    a line ends in a bare line feed")
    check(example_ended, where, EXAMPLE_ARCHIVE, "    the session did not end")
    end = fixture("end")
    end = picture.with_name(end, EXAMPLE_ARCHIVE)._replace(cursor=(1, picture.ROWS))
    check_screen(where, EXAMPLE_ARCHIVE + " (the end screen and the line after it)",
                 read(work, "EXAMPLE.BIN"), end)
    left = os.listdir(os.path.join(work, "EXAMPLE"))
    check(not left, where, EXAMPLE_ARCHIVE, "    files made by redirection: %r" % left)

    # Never a call per cell: a run reads the window at most once, writes the
    # changed rows once and places the cursor once.
    where = "console calls"
    check(traced is not None and len(traced) == 2, where, "first draw and update",
          "    traced runs: %r" % (traced,))
    for name, calls in zip(["first draw", "update"], traced or []):
        print("console calls, %s: %s" % (name, ", ".join(calls)))
        once = ["CreateFileW", "GetConsoleScreenBufferInfo", "ReadConsoleOutputW",
                "WriteConsoleOutputW", "SetConsoleCursorPosition"]
        # The C runtime's start-up sets a Ctrl-C handler of its own, and
        # start-up sets the program's.
        limits = dict(dict.fromkeys(once, 1), SetConsoleCtrlHandler=2)
        check(all(calls.count(c) <= n for c, n in limits.items()) and set(calls) <= set(limits),
              where, name, "    %s" % ", ".join(calls))
        check("WriteConsoleOutputW" in calls, where, name, "    nothing written")

    # No console at all: nothing drawn, nothing on standard output, the usual
    # status; the usage text as ever.
    where = "without a console"
    for arguments, want_status, want_output in [
            (["ARCH.EXT", "FILE.TXT", "1000", "0", "0", "E"], 0, b""),
            (["ARCH.EXT", "FILE.TXT", "1000", "500", "0", "E"], 0, b""),
            (["ARCH.EXT", "", "0", "0", "0", "+"], 0, b""),
            (["ARCH.EXT"], 1, USAGE_TEXT)]:
        status, output = run_without_console(work, prefix, arguments)
        check((status, output) == (want_status, want_output), where, " ".join(arguments),
              "    status %d and output %r, expected %d and %r" %
              (status, output, want_status, want_output))

    stop_wine(prefix)
    print("qobview.exe: %d bytes; %d checks from %d steps and the Windows runs" %
          (os.path.getsize(args.program), checks.count(), len(steps)))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
