#!/usr/bin/env python3
"""The terminal build under hostile conditions: signals and end of input
in the key wait, closed and failing standard streams, no terminal, odd
window sizes, a terminal that hangs up mid-draw, huge arguments and names
made of control codes.

    faults_test.py QOBVIEW FIXTURE_DIR TEST_CLASS...

Most cases run qobview on a pseudo-terminal of the test's own and read
every byte the terminal receives; InTmux looks at the screens a real
terminal emulator shows. Subprocess deadlines only detect hangs; nothing
here measures speed. Exits 77 (skipped) when the selected tests need tmux
and it is missing.
"""

import fcntl
import os
import pty
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.dont_write_bytecode = True
for layer in ("terminal", "support"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", layer))

import picture  # noqa: E402
import terminal_stream  # noqa: E402
import terminal_test  # noqa: E402
import tmux_pane  # noqa: E402

QOBVIEW = None

USAGE = terminal_test.USAGE
progress = terminal_test.progress
# Linux takes no single argument longer than this (128 KiB with its NUL).
LONGEST_ARGUMENT = 131071

# --- a pseudo-terminal of our own -------------------------------------------


def open_terminal(columns=80, rows=25):
    """A new pseudo-terminal (master, slave) of the given window size."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave


def start(arguments, slave=None, streams=("tty", "tty", "tty"), controlling=True, ignored=(),
          env=None):
    """qobview in a new session. Each standard stream is "tty" (the slave
    side), None (closed) or what subprocess takes; with controlling, the
    slave becomes its controlling terminal. Signals in ignored start out
    ignored, as a shell leaves them for a background job or nohup."""
    def prepare():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if controlling:
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)
        for fd, stream in enumerate(streams):
            if stream is None:
                os.close(fd)

    files = [slave if stream == "tty" else stream for stream in streams]
    return subprocess.Popen([QOBVIEW] + [a.encode() if isinstance(a, str) else a
                                         for a in arguments],
                            stdin=files[0], stdout=files[1], stderr=files[2],
                            start_new_session=True, preexec_fn=prepare, env=env)


def pump(master, sent, until, what):
    """Reads what the terminal receives into sent (a bytearray) until
    until() holds; fails when that takes longer than any run can."""
    deadline = time.monotonic() + tmux_pane.WAIT_LIMIT
    while not until():
        if time.monotonic() > deadline:
            raise AssertionError("hung: %s" % what)
        if master is None:
            time.sleep(0.02)
            continue
        ready, _, _ = select.select([master], [], [], 0.02)
        if ready:
            try:
                sent += os.read(master, 65536)
            except OSError:  # EIO: nobody has the slave side open
                time.sleep(0.02)


def finish(master, process, sent, what):
    """Waits for qobview to end, reading the terminal; returns the status
    as subprocess gives it (negative: ended by that signal)."""
    try:
        pump(master, sent, lambda: process.poll() is not None, what)
    except AssertionError:
        process.kill()
        process.wait()
        raise
    while master is not None and select.select([master], [], [], 0)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        sent += chunk
    return process.returncode


def blocked(pid):
    """Whether the process sleeps in a system call (True when /proc cannot
    tell)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            first = f.read().split()[0]
    except (OSError, IndexError):
        return True
    return first.isdigit()


def key_mode(slave):
    return not termios.tcgetattr(slave)[3] & termios.ICANON


def wait_for_key_wait(master, process, slave, sent, what):
    """Returns once qobview sits in its key wait: the terminal out of
    canonical mode and the process asleep in a system call."""
    def waiting():
        if process.poll() is not None:
            raise AssertionError("%s: ended (status %d) without waiting for a key"
                                 % (what, process.returncode))
        return key_mode(slave) and blocked(process.pid)
    pump(master, sent, waiting, what + ": the key wait")


def run_on_terminal(arguments, columns=80, rows=25, key=None,
                    streams=("tty", subprocess.DEVNULL, "tty"), **options):
    """Runs qobview to its end on a new terminal, its controlling one;
    returns its status and the bytes the terminal received. Standard
    output is elsewhere, so the terminal gets only what the screen sends.
    key, if given, is typed ahead with echo off, for the start screen."""
    master, slave = open_terminal(columns, rows)
    try:
        if key is not None:
            mode = termios.tcgetattr(slave)
            mode[3] &= ~termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, mode)
            os.write(master, key)
        process = start(arguments, slave, streams=streams, **options)
        os.close(slave)
        slave = None
        sent = bytearray()
        status = finish(master, process, sent, "%d x %d, %r" % (columns, rows,
                                                               [a[:20] for a in arguments]))
        return status, bytes(sent)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)


def run_detached(arguments, stdin=subprocess.DEVNULL, ignored=(), stdout=subprocess.PIPE):
    """Runs qobview with no controlling terminal; returns the completed
    process (stdout and stderr captured where they are pipes)."""
    def prepare():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for number in ignored:
            signal.signal(number, signal.SIG_IGN)
    return subprocess.run([QOBVIEW] + list(arguments), stdin=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, start_new_session=True, preexec_fn=prepare,
                          timeout=tmux_pane.WAIT_LIMIT)


# Names that try to act on the terminal. Escape sequences of every kind
# (erase, colours, window title, clipboard, device queries, reset,
# alternate screen, character sets, save/restore cursor, index), the C1
# controls as raw bytes (not UTF-8: kept, and shown as code page 437's
# upper half) and spelt in UTF-8 (no code page 437 glyph: "?"), byte
# strings that are not UTF-8 (overlong forms of ESC and CSI, a surrogate,
# bytes above U+10FFFF, truncated characters, stray continuation bytes)
# and every C0 control byte with DEL.
ESCAPES = (b"\x1b[2J\x1b[31mRED\x1b[0m\x1b]0;title\x07\x1b]52;c;QUJD\x1b\\\x1bP+q544e\x1b\\"
           b"\x1b[6n\x1b[c\x1bc\x1b[?1049h\x1b(0lqk\x1b#8\x1b7\x1b8\x1bD\x1bM\x1bE\x1b[3;1r"
           b"\x1b[?25l\x1b[99;99H\x1b[1000S")
C1_RAW = bytes(range(0x80, 0xA0))
C1_UTF8 = "".join(chr(c) for c in range(0x80, 0xA0)).encode("utf-8")
NOT_UTF8 = (b"\xc0\x9b\xc1\x9b\xe0\x80\x9b\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80\x80\x80"
            b"\xf8\x88\x80\x80\x80\xfe\xff \xe2\x82 \xc2 \x80\xbf \xf0\x9f\x98")
CONTROLS = bytes(range(0x01, 0x20)) + b"\x7f"
HOSTILE = {"escapes": ESCAPES, "c1-raw": C1_RAW, "c1-utf8": C1_UTF8, "not-utf8": NOT_UTF8,
           "controls": CONTROLS, "all": ESCAPES + C1_RAW + C1_UTF8 + NOT_UTF8 + CONTROLS}


class TerminalStream(unittest.TestCase):
    """Every byte the terminal receives is a documented sequence or a
    glyph, and every move stays inside the window."""

    def assert_clean(self, sent, columns, rows, what):
        problems = terminal_stream.check(sent, columns, rows)
        if problems:
            self.fail("%s:\n%s" % (what, "\n".join(problems[:20])))

    def test_the_checker_rejects_what_it_should(self):
        # The checker itself, on streams a faulty build could send.
        for case, bad in enumerate([ESCAPES, C1_RAW, C1_UTF8, NOT_UTF8, b"A\x07", b"\x1b[1;80HAB",
                    b"\x1b[26;1H", b"\x1b[85C", b"\x1b[2;25r", b"\x1b[44m", b"\x1b[1m\x1b[m",
                    "日".encode()]):
            with self.subTest(case=case):
                self.assertNotEqual([], terminal_stream.check(bad, 80, 25))
        self.assertEqual([], terminal_stream.check(
            b"\x1b[0;37;44m\x1b[2J\x1b[2;2H\xe2\x94\x8c\x1b[3C\xe2\x96\x93\x1b[2;25r\x1b[3S"
            b"\x1b[r\x1b[5;1H\x1b[10X\x1b[25;80H?\x1b[24;1H\x1b[m", 80, 25))

    def test_hostile_names_reach_the_terminal_as_glyphs(self):
        for kind, name in HOSTILE.items():
            for arguments in [progress(1000, 0, archive=name, file=name, command="E"),
                              progress(1000, 0, archive=name, file=name, command=name),
                              progress(2, 3, archive=name, file=name, command=name)]:
                with self.subTest(name=kind, command=arguments[5][:1], done=arguments[3]):
                    status, sent = run_on_terminal(arguments)
                    self.assertEqual(0, status)
                    self.assert_clean(sent, 80, 25, kind)
        # The archive screens, once each with every kind of name at once.
        name = HOSTILE["all"]
        for command, key in [("+", b"k"), ("-", None)]:
            with self.subTest(command=command):
                status, sent = run_on_terminal(progress(1000, 0, archive=name, command=command),
                                               key=key)
                self.assertEqual(0, status)
                self.assert_clean(sent, 80, 25, "archive screen " + command)

    def test_bells_go_to_standard_output_only(self):
        # Standard output is a pipe here: the terminal gets no bell, the
        # pipe nothing but the bells.
        master, slave = open_terminal()
        read_end, write_end = os.pipe()
        process = start(progress(1000, 0, file=CONTROLS + b"\x07\x07"), slave,
                        streams=("tty", write_end, "tty"))
        os.close(slave)
        os.close(write_end)
        sent = bytearray()
        self.assertEqual(0, finish(master, process, sent, "bells"))
        os.close(master)
        with os.fdopen(read_end, "rb") as f:
            self.assertEqual(b"\a\a\a", f.read())
        self.assert_clean(bytes(sent), 80, 25, "bells")

    def test_every_window_size_keeps_moves_inside(self):
        # Smaller and larger than the screens, one row or column, beyond
        # the 255 the video BIOS can report, and the 80x25 fallback when
        # the size is unknown (0x0).
        runs = {"long names": progress(1000, 0, archive="N" * 120, file="F\n" * 30),
                "update": progress(1000, 500), "last update": progress(1000, 1000),
                "overlong bar": progress(2, 3),
                "hostile names": progress(1000, 0, archive=HOSTILE["all"], file=HOSTILE["all"])}
        sizes = [(40, 10), (80, 24), (79, 25), (132, 50), (1, 1), (2, 2), (80, 1), (1, 25),
                 (300, 300), (0, 0)]
        for columns, rows in sizes:
            for run, arguments in runs.items():
                with self.subTest(size="%dx%d" % (columns, rows), run=run):
                    status, sent = run_on_terminal(arguments, columns, rows)
                    self.assertEqual(0, status)
                    self.assert_clean(sent, columns or 80, rows or 25, "window")
        for columns, rows in [(40, 10), (132, 50)]:
            with self.subTest(size="%dx%d" % (columns, rows), command="+"):
                status, sent = run_on_terminal(progress(1000, 0, command="+"), columns, rows,
                                               key=b"k")
                self.assertEqual(0, status)
                self.assert_clean(sent, columns, rows, "start screen")


class LongArguments(unittest.TestCase):
    """Arguments as long as the kernel passes: the same screen as their
    short forms (the console cuts formatted text at 1023 characters, and
    numbers keep their value behind leading zeros), so output stays
    bounded whatever their length."""

    def test_each_argument_at_128_kib_gives_the_screen_of_its_short_form(self):
        n = LONGEST_ARGUMENT
        smiles = "☺" * (n // 3) + "."  # 3 bytes each in UTF-8, one cell each
        cases = {
            "archive": (progress(1000, 0, archive="N" * n), progress(1000, 0, archive="N" * 2000)),
            "file": (progress(1000, 0, file="F" * n), progress(1000, 0, file="F" * 2000)),
            "file of line feeds": (progress(1000, 0, file="\n" * n),
                                   progress(1000, 0, file="\n" * 2000)),
            "file of tabs": (progress(1000, 0, file="\t" * n), progress(1000, 0, file="\t" * 2000)),
            "file of UTF-8": (progress(1000, 0, file=smiles), progress(1000, 0, file=smiles[:2000])),
            "total": (progress("0" * (n - 4) + "1000", 500), progress(1000, 500)),
            "done": (progress(1000, "0" * (n - 3) + "500"), progress(1000, 500)),
            "reserved": (progress(1000, 0)[:4] + ("7" * n, "E"), progress(1000, 0)),
            "command": (progress(1000, 0, command="T" * n), progress(1000, 0, command="T")),
        }
        for case, (long_form, short_form) in cases.items():
            with self.subTest(argument=case):
                self.assertEqual(n, max(len(a.encode()) for a in long_form))
                status, sent = run_on_terminal(long_form)
                self.assertEqual(0, status)
                self.assertEqual(run_on_terminal(short_form), (status, sent))
                self.assertEqual([], terminal_stream.check(sent, 80, 25))

    def test_all_six_at_128_kib(self):
        n = LONGEST_ARGUMENT
        for command in ["E", "+", "-"]:
            with self.subTest(command=command):
                arguments = ["N" * n, "F" * n, "9" * n, "8" * n, "7" * n, command * n]
                status, sent = run_on_terminal(arguments, key=b"k" if command == "+" else None)
                self.assertEqual(0, status)
                self.assertEqual([], terminal_stream.check(sent, 80, 25))
                self.assertLess(len(sent), 64 * 1024)

    def test_wrong_counts_of_long_or_many_arguments_give_the_usage_text(self):
        n = LONGEST_ARGUMENT
        for arguments in [["N" * n], ["N" * n] * 7, [""] * 20000, ["test"] + ["x" * n]]:
            with self.subTest(count=len(arguments), longest=max(map(len, arguments))):
                result = run_detached(arguments)
                self.assertEqual((1, USAGE, b""), (result.returncode, result.stdout,
                                                   result.stderr))

    def test_an_empty_argument_vector_gives_the_usage_text(self):
        # execve with no argv[0] at all: the kernel may add an empty one.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        empty = (ctypes.c_char_p * 1)(None)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.dup2(write_end, 1)
            libc.execve(QOBVIEW.encode(), empty, empty)
            os._exit(99)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as f:
            out = f.read()
        _, status = os.waitpid(pid, 0)
        self.assertEqual((1, USAGE), (os.waitstatus_to_exitcode(status), out))


class KeyWait(unittest.TestCase):
    """The start screen's wait: signals, end of input, odd descriptors."""

    def run_to_key_wait(self, slave, master, **options):
        process = start(progress(1000, 0, command="+"), slave, **options)
        sent = bytearray()
        wait_for_key_wait(master, process, slave, sent, "start screen")
        return process, sent

    def test_signals_restore_the_mode_and_end_the_program_by_the_signal(self):
        # Typed (the line discipline signals the foreground group) or sent.
        # The terminal tests check SIGINT, SIGTERM and SIGHUP through a
        # shell's $?; here the wait status itself says "signalled".
        cases = [("ctrl-c", signal.SIGINT, b"\x03"), ("ctrl-backslash", signal.SIGQUIT, b"\x1c"),
                 ("term", signal.SIGTERM, None), ("hup", signal.SIGHUP, None),
                 ("int", signal.SIGINT, None), ("hang-up", signal.SIGHUP, "close")]
        for case, number, how in cases:
            with self.subTest(signal=case):
                master, slave = open_terminal()
                before = termios.tcgetattr(slave)
                process, sent = self.run_to_key_wait(slave, master)
                if how == "close":
                    os.close(master)
                    master = None
                elif how:
                    os.write(master, how)
                else:
                    process.send_signal(number)
                self.assertEqual(-number, finish(master, process, sent, case))
                if master is not None:
                    self.assertEqual(before, termios.tcgetattr(slave), "mode after " + case)
                    os.close(master)
                os.close(slave)

    def test_ignored_signals_stay_ignored_and_a_key_still_ends_the_wait(self):
        # As for a job started in the background by a shell without job
        # control, or under nohup.
        ignored = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP)
        master, slave = open_terminal()
        before = termios.tcgetattr(slave)
        process, sent = self.run_to_key_wait(slave, master, ignored=ignored)
        os.write(master, b"\x03\x1c")
        process.send_signal(signal.SIGHUP)
        os.write(master, b"k")
        self.assertEqual(0, finish(master, process, sent, "ignored signals"))
        self.assertEqual(before, termios.tcgetattr(slave))
        os.close(master)
        os.close(slave)

    def test_end_of_input_ends_the_wait(self):
        arguments = progress(1000, 0, command="+")
        # An empty pipe whose writer has gone; one that goes while the
        # wait is on.
        read_end, write_end = os.pipe()
        os.close(write_end)
        result = run_detached(arguments, stdin=read_end)
        os.close(read_end)
        self.assertEqual((0, b"", b""), (result.returncode, result.stdout, result.stderr))
        read_end, write_end = os.pipe()
        process = subprocess.Popen([QOBVIEW] + list(arguments), stdin=read_end,
                                   stdout=subprocess.DEVNULL, start_new_session=True)
        os.close(read_end)
        pump(None, bytearray(), lambda: blocked(process.pid), "pipe wait")
        os.close(write_end)
        self.assertEqual(0, process.wait(timeout=tmux_pane.WAIT_LIMIT))
        # A terminal that is not the controlling one, hung up during the
        # wait: read gives EIO, no signal comes.
        master, slave = open_terminal()
        process, sent = self.run_to_key_wait(slave, master, controlling=False,
                                             streams=("tty", subprocess.DEVNULL,
                                                      subprocess.DEVNULL))
        os.close(master)
        self.assertEqual(0, finish(None, process, sent, "hung-up terminal"))
        os.close(slave)
        # The controlling terminal hung up with SIGHUP ignored (nohup).
        master, slave = open_terminal()
        process, sent = self.run_to_key_wait(slave, master, ignored=(signal.SIGHUP,))
        os.close(master)
        self.assertEqual(0, finish(None, process, sent, "hung-up, SIGHUP ignored"))
        os.close(slave)

    def test_a_non_blocking_terminal_still_waits_for_its_key(self):
        # Another program may leave the terminal's open file non-blocking;
        # the flag is shared by everyone using it.
        master, slave = open_terminal()
        flags = fcntl.fcntl(slave, fcntl.F_GETFL)
        fcntl.fcntl(slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        before = termios.tcgetattr(slave)
        process, sent = self.run_to_key_wait(slave, master)
        os.write(master, b"k")
        self.assertEqual(0, finish(master, process, sent, "non-blocking"))
        self.assertEqual(before, termios.tcgetattr(slave))
        self.assertEqual(0, struct.unpack("i", fcntl.ioctl(slave, termios.TIOCINQ,
                                                           b"\0\0\0\0"))[0], "key left unread")
        os.close(master)
        os.close(slave)


class StandardStreams(unittest.TestCase):
    """Closed or failing standard descriptors: the status stays as the
    protocol says, and output meant for them reaches nothing else."""

    def test_closed_descriptors(self):
        screen = progress(1000, 0, file="BELL\a")
        start_screen = progress(1000, 0, command="+")
        # (streams, arguments, status, what the terminal may receive)
        cases = [
            ((None, "tty", "tty"), ["x"], 1, USAGE.replace(b"\n", b"\r\n")),
            (("tty", None, "tty"), ["x"], 1, b""),
            (("tty", None, "tty"), screen, 0, "screen"),
            (("tty", "tty", None), ["x"], 1, USAGE.replace(b"\n", b"\r\n")),
            ((None, None, None), ["x"], 1, b""),
            ((None, None, None), screen, 0, "screen"),
            ((None, None, None), start_screen, 0, "screen"),
            ((None, "tty", "tty"), start_screen, 0, "screen"),
        ]
        for streams, arguments, status, expected in cases:
            closed = "".join("012"[fd] for fd in range(3) if streams[fd] is None)
            with self.subTest(closed=closed, arguments=arguments[:1]):
                master, slave = open_terminal()
                before = termios.tcgetattr(slave)
                process = start(arguments, slave, streams=streams)
                sent = bytearray()
                self.assertEqual(status, finish(master, process, sent, "closed " + closed))
                self.assertEqual(before, termios.tcgetattr(slave))
                os.close(master)
                os.close(slave)
                if expected == "screen":
                    self.assertIn("Processing archive: ARCH.EXT".encode(), sent)
                    self.assertEqual([], terminal_stream.check(bytes(sent), 80, 25))
                else:
                    self.assertEqual(expected, bytes(sent))

    def test_failing_standard_output(self):
        with open("/dev/full", "wb") as full:
            for arguments, status in [(["x"], 1), (progress(1000, 0, file="\a"), 0)]:
                with self.subTest(arguments=arguments[:2]):
                    self.assertEqual(status, run_detached(arguments, stdout=full).returncode)
        # A reader that has gone: SIGPIPE ends the usage run, as for any
        # program; with SIGPIPE ignored the write fails and the status
        # stays 1.
        for ignored, status in [((), -signal.SIGPIPE), ((signal.SIGPIPE,), 1)]:
            with self.subTest(sigpipe="ignored" if ignored else "default"):
                read_end, write_end = os.pipe()
                os.close(read_end)
                result = run_detached(["x"], stdout=write_end, ignored=ignored)
                os.close(write_end)
                self.assertEqual(status, result.returncode)

    def test_no_screen_to_draw_on(self):
        # No controlling terminal, or a dumb one (TERM=dumb: no cursor
        # addressing): nothing reaches the terminal, the pipes or standard
        # error, the terminal's mode is as it was, every screen exits 0, and
        # the start screen still reads its key from standard input.
        dumb = dict(os.environ, TERM="dumb")
        pipes = ("tty", subprocess.PIPE, subprocess.PIPE)
        # (what, controlling, streams, environment)
        setups = [("no controlling terminal", False, pipes, None),
                  ("dumb controlling terminal", True, pipes, dumb),
                  ("dumb terminal on every stream", True, ("tty", "tty", "tty"), dumb),
                  ("dumb terminal on standard output", False, ("tty", "tty", "tty"), dumb)]
        for what, controlling, streams, env in setups:
            for arguments in [progress(1000, 0), progress(1000, 500),
                              progress(1000, 0, command="+"), progress(1000, 1000, command="-")]:
                with self.subTest(what, command=arguments[5], done=arguments[3]):
                    master, slave = open_terminal()
                    before = termios.tcgetattr(slave)
                    process = start(arguments, slave, controlling=controlling, streams=streams,
                                    env=env)
                    sent = bytearray()
                    if arguments[5] == "+":
                        wait_for_key_wait(master, process, slave, sent, what)
                        os.write(master, b"k")
                    out, err = process.communicate(timeout=tmux_pane.WAIT_LIMIT)
                    self.assertEqual(0, finish(master, process, sent, what))
                    self.assertEqual((b"", b"", b""), (bytes(sent), out or b"", err or b""))
                    self.assertEqual(before, termios.tcgetattr(slave))
                    os.close(master)
                    os.close(slave)


class HangUp(unittest.TestCase):
    """The terminal goes away while qobview writes to it: output stopped
    (as by Ctrl-S), so the first write blocks, then the master closed. A
    hang-up signal or a normal end are both fine; hanging is not."""

    def test_hang_up_during_a_blocked_write(self):
        # A huge name blocks the one write at the end of the run; line
        # feeds in a small window fill the output buffer, so the write
        # that blocks comes mid-draw and more follow on the dead terminal.
        draws = {"end of run": (80, 25, progress(1000, 0, archive="N" * 2000)),
                 "mid-draw": (40, 10, progress(1000, 0, file="\n" * 2000))}
        endings = {"controlling": (True, (), -signal.SIGHUP),
                   "controlling, SIGHUP ignored": (True, (signal.SIGHUP,), 0),
                   "not controlling": (False, (), 0)}
        for draw, (columns, rows, arguments) in draws.items():
            for command in ["E", "+", "-"]:
                for ending, (controlling, ignored, status) in endings.items():
                    with self.subTest(draw=draw, command=command, terminal=ending):
                        master, slave = open_terminal(columns, rows)
                        termios.tcflow(slave, termios.TCOOFF)
                        process = start(arguments[:5] + (command,), slave,
                                        controlling=controlling, ignored=ignored)
                        os.close(slave)
                        # Nothing gets through: it must block in a write.
                        pump(None, bytearray(), lambda: blocked(process.pid), "a blocked write")
                        os.close(master)
                        self.assertEqual(status, finish(None, process, bytearray(), "hung up"))


class InTmux(unittest.TestCase):
    """Windows other than 80x25 and panes killed under the program, in a
    real terminal emulator."""
    needs_tmux = True

    @classmethod
    def setUpClass(cls):
        tmux_pane.start()

    @classmethod
    def tearDownClass(cls):
        tmux_pane.stop()

    def open_pane(self, name, columns, rows, runs):
        """A pane of the given size running each argument list in turn,
        each run's status appended to the pane's status file."""
        status = terminal_test.status_file(name)
        lines = []
        for arguments in runs:
            lines.append(terminal_test.invocation(*arguments))
            lines.append(b"echo $? >>" + terminal_test.quote(status) + b"\n")
        lines.append(b"tmux wait-for -S %s-done\n" % name.encode())
        path = os.path.join(tmux_pane.directory(), name + ".sh")
        with open(path, "wb") as f:
            f.write(terminal_test.script(lines))
        tmux_pane.tmux("new-session", "-d", "-s", name, "-x", str(columns), "-y", str(rows),
                       "sh " + path)

    def pane_screen(self, name, columns, rows):
        """The whole pane: rows of cells and of PC attributes (None where
        tmux reports no colour), and the cursor (column, row), 1-based."""
        text = tmux_pane.tmux("capture-pane", "-p", "-e", "-N", "-t", name)
        state = dict(fg=None, bg=None, blink=False, foreign=False)
        cells, attributes = [], []
        for line in text.split("\n")[:rows]:
            row, colours, at = [], [], 0
            while at < len(line):
                sgr = tmux_pane._SGR.match(line, at)
                if sgr:
                    tmux_pane._apply_sgr(sgr.group(1), state)
                    at = sgr.end()
                    continue
                row.append(line[at])
                colours.append(tmux_pane._attribute(state))
                at += 1
            self.assertLessEqual(len(row), columns, "a row wider than the pane")
            cells.append("".join(row) + " " * (columns - len(row)))
            attributes.append(colours + [None] * (columns - len(row)))
        while len(cells) < rows:
            cells.append(" " * columns)
            attributes.append([None] * columns)
        x, y = tmux_pane.value(name, "#{cursor_x} #{cursor_y}").split()
        return cells, attributes, (int(x) + 1, int(y) + 1)

    def test_larger_window_shows_the_screens_in_its_top_left_corner(self):
        # Everything beyond 80x25 stays blank; the 80x25 corner is the
        # expected picture, cursor included. Screens whose text wraps or
        # scrolls follow the window's edges instead (as on a PC in a
        # larger text mode), so only unwrapped screens are compared.
        columns, rows = 132, 50
        cases = [("wide-0", progress(1000, 0), "progress_0"),
                 ("wide-500", progress(1000, 500), "progress_500_over_blank"),
                 ("wide-end", progress(1000, 500, command="-"), "end"),
                 ("wide-start", progress(1000, 0, command="+"), "start")]
        for name, arguments, expected in cases:
            with self.subTest(screen=expected):
                self.open_pane(name, columns, rows, [arguments])
                if arguments[5] == "+":
                    self.wait_for_prompt(name, columns, rows)
                    tmux_pane.send_keys(name, "x")
                tmux_pane.wait_for(name + "-done")
                self.assertEqual([0], terminal_test.read_statuses(name))
                cells, attributes, cursor = self.settled(name, columns, rows)
                corner = picture.Picture([row[:80] for row in cells[:25]], cursor,
                                         [row[:80] for row in attributes[:25]])
                found = picture.differences(terminal_test.fixture(expected), corner)
                self.assertEqual([], found, "\n" + picture.render(corner))
                self.assertEqual([" " * (columns - 80)] * 25, [row[80:] for row in cells[:25]])
                self.assertEqual([" " * columns] * (rows - 25), cells[25:])

    def test_smaller_windows_keep_the_cursor_and_the_first_line(self):
        # 80x24, the classic terminal, shows all but the screens' blank
        # last row. 40x10 cannot hold the layout: text wraps at column 40
        # and whatever is addressed below row 10 scrolls rows 2 to 10, so
        # the picture is not compared; the cursor stays inside and row 1,
        # which is never scrolled, stays blank.
        panes = [("file", [progress(1000, 0), progress(1000, 500), progress(1000, 1000)],
                  "progress_1000"),
                 ("start", [progress(1000, 0, command="+")], "start"),
                 ("end", [progress(1000, 0, command="-")], "end")]
        for columns, rows in [(80, 24), (40, 10)]:
            for pane, runs, expected in panes:
                name = "small-%dx%d-%s" % (columns, rows, pane)
                with self.subTest(size="%dx%d" % (columns, rows), screen=pane):
                    self.open_pane(name, columns, rows, runs)
                    if pane == "start":
                        self.wait_for_key_mode(name)
                        tmux_pane.send_keys(name, "x")
                    tmux_pane.wait_for(name + "-done")
                    self.assertEqual([0] * len(runs), terminal_test.read_statuses(name))
                    cells, _, cursor = self.settled(name, columns, rows)
                    self.assertTrue(1 <= cursor[0] <= columns and 1 <= cursor[1] <= rows, cursor)
                    self.assertEqual(" " * columns, cells[0])
                    if rows == 24:
                        picture_24 = terminal_test.fixture(expected)
                        self.assertEqual(picture_24.cells[:24], cells)
                        self.assertEqual(picture_24.cursor, cursor)

    def wait_for_prompt(self, name, columns, rows):
        def prompted():
            return "Press any key to continue:" in self.pane_screen(name, columns, rows)[0][19]
        self.poll(prompted, "the prompt in " + name)

    def wait_for_key_mode(self, name):
        tty = tmux_pane.value(name, "#{pane_tty}")
        self.poll(lambda: key_mode_of(tty), "the key wait in " + name)

    def poll(self, condition, what):
        deadline = time.monotonic() + tmux_pane.WAIT_LIMIT
        while not condition():
            if time.monotonic() > deadline:
                self.fail("hung: " + what)
            time.sleep(0.05)

    def settled(self, name, columns, rows):
        last = self.pane_screen(name, columns, rows)
        deadline = time.monotonic() + tmux_pane.WAIT_LIMIT
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.pane_screen(name, columns, rows)
            if now == last:
                return now
            last = now
        return last

    def test_stopped_and_continued_wait_reads_one_key_again(self):
        # Ctrl-Z at the prompt of a job-control shell: while stopped the
        # terminal is in its old mode; after fg the wait is back in key
        # mode, so one key without Enter ends it.
        bash = shutil.which("bash")
        if not bash:
            self.skipTest("no bash for job control")
        name, marker = "stop", "STOP.QOB"
        tmux_pane.tmux("new-session", "-d", "-s", name, "-x", "80", "-y", "25",
                       "%s --norc --noprofile --noediting -i" % bash)
        tty = tmux_pane.value(name, "#{pane_tty}")
        self.poll(lambda: not key_mode_of(tty), "the shell's prompt")
        with open(tty, "rb") as f:
            before = termios.tcgetattr(f.fileno())
        tmux_pane.send_keys(name, "%s %s F 1 0 0 +" % (QOBVIEW, marker), "Enter")
        self.poll(lambda: terminal_test.qobview_pid(marker) is not None, "qobview started")
        pid = terminal_test.qobview_pid(marker)
        self.poll(lambda: key_mode_of(tty), "the key wait")
        tmux_pane.send_keys(name, "C-z")
        self.poll(lambda: process_state(pid) == "T", "qobview stopped")
        with open(tty, "rb") as f:
            self.assertEqual(before, termios.tcgetattr(f.fileno()), "mode while stopped")
        tmux_pane.send_keys(name, "fg", "Enter")
        self.poll(lambda: key_mode_of(tty) and process_state(pid) == "S", "the wait again")
        tmux_pane.send_keys(name, "k")
        self.poll(lambda: not running(pid), "qobview ended by one key")
        tmux_pane.tmux("kill-session", "-t", name)

    def test_killed_pane_ends_the_program(self):
        # The pane closes under the end screen's pause and under the key
        # wait: the program must go, by SIGHUP or by itself.
        for command in ["-", "+"]:
            with self.subTest(command=command):
                name = "kill" + {"-": "end", "+": "start"}[command]
                marker = name.upper() + ".QOB"
                self.open_pane(name, 80, 25, [progress(1000, 0, archive=marker, command=command)])
                self.poll(lambda: terminal_test.qobview_pid(marker) is not None,
                          "qobview started")
                pid = terminal_test.qobview_pid(marker)
                if command == "+":
                    self.wait_for_key_mode(name)
                else:
                    self.poll(lambda: "Finished processing archive: " + marker
                              in self.pane_screen(name, 80, 25)[0][9], "the end screen")
                tmux_pane.tmux("kill-session", "-t", name)
                self.poll(lambda: not running(pid), "qobview ended after the pane closed")


def key_mode_of(tty):
    with open(tty, "rb") as f:
        return key_mode(f.fileno())


def process_state(pid):
    """The state letter /proc gives (S sleeping, T stopped), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def running(pid):
    """Whether pid is a live process (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


if __name__ == "__main__":
    # Started with a standard descriptor closed, a pseudo-terminal opened
    # here would take its number and be lost in the child's redirections.
    for fd in range(3):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)
    # The pseudo-terminals here are xterm-like, whatever terminal (or none,
    # or a dumb one) ran the tests.
    os.environ["TERM"] = "xterm"
    QOBVIEW = os.path.abspath(sys.argv[1])
    terminal_test.QOBVIEW = QOBVIEW
    terminal_test.FIXTURES = sys.argv[2]
    selected = sys.argv[3:]
    classes = [globals()[name.split(".")[0]] for name in selected]
    if any(getattr(c, "needs_tmux", False) for c in classes) and not tmux_pane.available():
        print("SKIP: tmux is not installed")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"] + selected)
