#!/usr/bin/env python3
"""The terminal build end to end.

    terminal_test.py QOBVIEW FIXTURE_DIR TEST_CLASS...

InTmux: the real binary in a private tmux at 80x25, driven the way an
archiver drives it; each screen read back (cells as glyphs, colours as PC
attributes, the cursor) and compared with the expected pictures that the
unit tests use. WithoutTmux: runs with no terminal, the bytes sent to a
terminal, standard output, the demonstration command.

Exits 77 (skipped) when the selected tests need tmux and it is missing.
"""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import picture  # noqa: E402
import tmux_pane  # noqa: E402

QOBVIEW = None
FIXTURES = None

USAGE = b"\nUsage: qobview arg1 arg2 arg3 arg4 arg5 arg6\n"

# Names that try to act on the terminal: escape sequences (erase the
# screen, red), every control byte the console does not itself interpret,
# a lone byte 0x9B (CSI in 8-bit terminals; not UTF-8, so kept), and the
# C1 controls CSI and NEL spelt in UTF-8 (not in code page 437: "?").
CONTROL_ARCHIVE = b"\x1b[2J\x1b[31mRED\x1b[0m"
CONTROL_FILE = (bytes(range(0x01, 0x07)) + b"\x0b\x0c" + bytes(range(0x0e, 0x20)) + b"\x7f"
                + b"\x9b\xc2\x9b\xc2\x85")
# UTF-8 names: characters code page 437 has keep one cell each, others are
# "?", and a Latin-1 byte (not UTF-8) stays the byte it is. The glyphs on
# the bytes the console acts on (bell, backspace, tab, line feed, carriage
# return: "•◘○◙♪") are "?" as well: they would ring or move instead.
UTF8_ARCHIVE = b"caf\xe9.zip"
UTF8_FILE = "naïve café ½ π ☺ 日本 € 😀 •◘○◙♪.txt".encode("utf-8")


def fixture(name):
    return picture.load(os.path.join(FIXTURES, name + ".txt"))


def quote(argument):
    if isinstance(argument, str):
        argument = argument.encode("utf-8")
    return b"'" + argument.replace(b"'", b"'\\''") + b"'"


def invocation(*arguments):
    return b'"$Q" ' + b" ".join(quote(a) for a in arguments) + b"\n"


def progress(total, done, archive="ARCH.EXT", file="FILE.TXT", command="E"):
    return (archive, file, str(total), str(done), "0", command)


def script(lines):
    """A pane script: the lines, then the pane idles so its screen stays."""
    head = b"Q=" + quote(QOBVIEW) + b"\ncd " + quote(tmux_pane.directory()) + b"\n"
    return head + b"".join(lines) + b"exec sleep 86400\n"


def status_file(name):
    return os.path.join(tmux_pane.directory(), name + ".status")


def read_statuses(name):
    with open(status_file(name)) as f:
        return [int(word) for word in f.read().split()]


def open_steps(name, runs):
    """A pane that runs each argument list in turn and, after each, stops
    until the test has looked at the screen."""
    lines = []
    for step, arguments in enumerate(runs):
        lines.append(invocation(*arguments))
        lines.append(b"echo $? >>" + quote(status_file(name)) + b"\n")
        lines.append(b"tmux wait-for -S %s-ran-%d\n" % (name.encode(), step))
        lines.append(b"tmux wait-for %s-go-%d\n" % (name.encode(), step))
    tmux_pane.open_pane(name, script(lines))


def qobview_pid(marker):
    """The running qobview whose arguments hold marker (ours alone)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0] == QOBVIEW.encode() and marker.encode() in argv:
            return int(entry)
    return None


class InTmux(unittest.TestCase):
    needs_tmux = True

    @classmethod
    def setUpClass(cls):
        tmux_pane.start()

    @classmethod
    def tearDownClass(cls):
        tmux_pane.stop()

    def assert_screen(self, expected, actual, what):
        found = picture.differences(expected, actual)
        if found:
            self.fail("%s differs:\n%s\nthe screen:\n%s" % (what, "\n".join(found[:40]),
                                                            picture.render(actual)))

    def check_steps(self, name, runs, expected):
        """After each run of a pane opened by open_steps, compares the
        screen with the expected picture (None: not looked at)."""
        for step, wanted in enumerate(expected):
            tmux_pane.wait_for("%s-ran-%d" % (name, step))
            if wanted is not None:
                self.assert_screen(fixture(wanted), tmux_pane.settled_screen(name),
                                   "%s after run %d %s" % (name, step + 1, runs[step]))
            tmux_pane.signal("%s-go-%d" % (name, step))
        self.assertEqual([0] * len(runs), read_statuses(name))

    def run_and_compare(self, name, runs, expected):
        open_steps(name, runs)
        self.check_steps(name, runs, expected)

    # --- screens -------------------------------------------------------

    def test_typical_file_first_draw_then_updates(self):
        runs = [progress(1000, 0), progress(1000, 500), progress(1000, 1000)]
        self.run_and_compare("typical", runs, ["progress_0", "progress_500", "progress_1000"])

    def test_shorter_bar_leaves_the_longer_one_beyond_it(self):
        runs = [progress(1000, 0), progress(1000, 999), progress(1000, 500)]
        self.run_and_compare("shrink", runs, [None, None, "progress_999_then_500"])

    def test_overlong_bars_run_on_and_wrap(self):
        self.run_and_compare("over2", [progress(2, 0), progress(2, 3)],
                             [None, "progress_3_of_2"])
        self.run_and_compare("over1700", [progress(1000, 0), progress(1000, 1700)],
                             [None, "progress_1700_of_1000"])

    def test_update_over_a_blank_screen_paints_only_its_cells(self):
        self.run_and_compare("blank", [progress(1000, 500)], ["progress_500_over_blank"])

    def test_long_names_run_over_the_frame_and_wrap(self):
        runs = [progress(1000, 0, archive="N" * 50, file="F" * 70)]
        self.run_and_compare("long", runs, ["progress_long_names"])

    def test_line_feeds_in_a_name_scroll_all_but_the_first_line(self):
        name = "\n".join("LINE %d" % i for i in range(1, 17))
        runs = [progress(1000, 0, file=name)]
        self.run_and_compare("scroll", runs, ["progress_line_feeds_scroll"])

    def test_control_bytes_in_names_show_as_glyphs(self):
        runs = [progress(1000, 0, archive=CONTROL_ARCHIVE, file=CONTROL_FILE)]
        self.run_and_compare("control", runs, ["progress_control_names"])

    def test_utf8_names_keep_one_cell_per_character(self):
        runs = [progress(1000, 0, archive=UTF8_ARCHIVE, file=UTF8_FILE)]
        self.run_and_compare("utf8", runs, ["progress_utf8_names"])

    def test_end_screens(self):
        # Both pause two seconds: they run side by side.
        plain = [progress(1000, 500, command="-")]
        huge = [progress(1000, 0, archive="N" * 2000, command="-")]
        open_steps("end", plain)
        open_steps("endhuge", huge)
        self.check_steps("end", plain, ["end"])
        self.check_steps("endhuge", huge, ["end_huge_name"])

    # --- the key wait --------------------------------------------------

    def wait_for_prompt(self, name):
        def waiting(screen):
            return "Press any key to continue:" in screen.cells[19]
        return tmux_pane.settled_screen(name, until=waiting)

    def terminal_mode(self, name):
        """stty's view of the pane's terminal, from outside."""
        with open(tmux_pane.value(name, "#{pane_tty}"), "rb") as tty:
            return subprocess.run(["stty", "-a"], stdin=tty, stdout=subprocess.PIPE,
                                  check=True).stdout.decode()

    def test_start_screen_waits_for_a_key_without_echo(self):
        runs = [progress(1000, 0, command="+")]
        open_steps("start", runs)
        waiting = self.wait_for_prompt("start")
        self.assert_screen(fixture("start")._replace(cursor=(43, 20)), waiting,
                           "the start screen while it waits")
        mode = self.terminal_mode("start").split()
        self.assertIn("-icanon", mode)
        self.assertIn("-echo", mode)
        tmux_pane.send_keys("start", "x")
        self.check_steps("start", runs, ["start"])

    def test_a_key_is_read_whole(self):
        # tmux sends each of these as one write of its bytes; whatever the
        # wait leaves unread is found by a reader that runs right after it.
        reader = ("import os, select, sys, termios, tty\n"
                  "tty.setraw(0, termios.TCSANOW)\n"
                  "left = b''\n"
                  "while select.select([0], [], [], 0.3)[0]:\n"
                  "    left += os.read(0, 64)\n"
                  "open(sys.argv[1], 'w').write(left.hex())\n")
        keys = {"up": ["Up"], "f5": ["F5"], "f1": ["F1"], "esc": ["Escape"], "alt": ["M-x"],
                "alt-up": ["M-Up"], "rxvt-alt-up": ["-H", "1b", "1b", "5b", "41"],
                "utf8": ["-l", "é"], "enter": ["Enter"]}
        for key, send in keys.items():
            with self.subTest(key=key):
                self.check_key_is_read_whole(key, send, reader)

    def check_key_is_read_whole(self, key, send, reader):
        name = "key-" + key
        left = os.path.join(tmux_pane.directory(), name + ".left")
        lines = [invocation(*progress(1000, 0, command="+")),
                 b"echo $? >>" + quote(status_file(name)) + b"\n",
                 quote(sys.executable) + b" -c " + quote(reader) + b" " + quote(left) + b"\n",
                 b"tmux wait-for -S %s-done\n" % name.encode()]
        tmux_pane.open_pane(name, script(lines))
        self.wait_for_prompt(name)
        tmux_pane.send_keys(name, *send)
        tmux_pane.wait_for(name + "-done")
        with open(left) as f:
            self.assertEqual("", f.read(), "bytes of %s left after the wait" % key)
        self.assertEqual([0], read_statuses(name))

    def test_terminal_mode_survives_signals_at_the_key_prompt(self):
        cases = [("ctrl-c", signal.SIGINT), ("term", signal.SIGTERM), ("hup", signal.SIGHUP)]
        for case, number in cases:
            with self.subTest(signal=case):
                self.check_mode_survives(case, number)

    def check_mode_survives(self, case, number):
        name = "signal-" + case
        marker = name.upper() + ".QOB"
        before = os.path.join(tmux_pane.directory(), name + ".before")
        after = os.path.join(tmux_pane.directory(), name + ".after")
        lines = [b"trap true INT\n",  # the script carries on; qobview gets SIGINT as usual
                 b"stty -g >" + quote(before) + b"\n",
                 invocation(*progress(1000, 0, archive=marker, command="+")),
                 b"echo $? >>" + quote(status_file(name)) + b"\n",
                 b"stty -g >" + quote(after) + b"\n",
                 b"tmux wait-for -S %s-done\n" % name.encode()]
        tmux_pane.open_pane(name, script(lines))
        self.wait_for_prompt(name)
        self.assertIn("-icanon", self.terminal_mode(name).split())
        if number == signal.SIGINT:
            tmux_pane.send_keys(name, "C-c")
        else:
            os.kill(qobview_pid(marker), number)
        tmux_pane.wait_for(name + "-done")
        with open(before) as b, open(after) as a:
            self.assertEqual(b.read(), a.read(), "terminal mode after %s" % case)
        self.assertEqual([128 + number], read_statuses(name), "ended by %s" % case)

    # --- the end screen's pause ---------------------------------------

    def open_pause(self, name, marker):
        """A pane that records the mode, shows an end screen, records the
        mode again and reads one line, the way the next reader would."""
        directory = tmux_pane.directory()
        lines = [b"stty -g >" + quote(os.path.join(directory, name + ".before")) + b"\n",
                 # The file name is not shown: it only tells this run from others.
                 invocation(*progress(1000, 500, file=marker, command="-")),
                 b"echo $? >>" + quote(status_file(name)) + b"\n",
                 b"stty -g >" + quote(os.path.join(directory, name + ".after")) + b"\n",
                 b"read -r line; printf %s \"$line\" >"
                 + quote(os.path.join(directory, name + ".read")) + b"\n",
                 b"tmux wait-for -S %s-done\n" % name.encode()]
        tmux_pane.open_pane(name, script(lines))
        tmux_pane.settled_screen(name, until=lambda screen: "Finished" in screen.cells[9])
        self.assertIsNotNone(qobview_pid(marker), "the pause ended before the test looked")

    def pause_results(self, name):
        directory = tmux_pane.directory()
        with open(os.path.join(directory, name + ".before")) as b, \
                open(os.path.join(directory, name + ".after")) as a:
            return b.read() == a.read()

    def test_keys_typed_during_the_pause_stay_queued_and_unseen(self):
        marker = "PAUSE.QOB"
        self.open_pause("pause", marker)
        self.assertIn("-echo", self.terminal_mode("pause").split())
        tmux_pane.send_keys("pause", "xyz", "Enter")
        self.assertIsNotNone(qobview_pid(marker), "the keys came after the pause")
        tmux_pane.wait_for("pause-done")
        self.assert_screen(fixture("end"), tmux_pane.settled_screen("pause"),
                           "the end screen after keys typed during its pause")
        self.assertTrue(self.pause_results("pause"), "terminal mode after the pause")
        with open(os.path.join(tmux_pane.directory(), "pause.read")) as f:
            self.assertEqual("xyz", f.read(), "what the next reader got")
        self.assertEqual([0], read_statuses("pause"))

    def test_terminal_mode_survives_sigterm_during_the_pause(self):
        marker = "PAUSETERM.QOB"
        self.open_pause("pause-term", marker)
        os.kill(qobview_pid(marker), signal.SIGTERM)
        tmux_pane.send_keys("pause-term", "Enter")
        tmux_pane.wait_for("pause-term-done")
        self.assertTrue(self.pause_results("pause-term"), "terminal mode after SIGTERM")
        self.assertEqual([128 + signal.SIGTERM], read_statuses("pause-term"))


# Escape sequences the terminal build may send (see src/platform/posix).
SENT_SEQUENCE = re.compile(rb"\x1b\[(?:[0-9]*(?:;[0-9]*)*)[HCmJXrS]")


def run_on_pty(arguments, columns=0, rows=0):
    """Runs qobview with a new pseudo-terminal as its controlling terminal
    and standard streams; returns its status and every byte it sent."""
    master, slave = pty.openpty()
    if columns:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    child = subprocess.Popen([QOBVIEW] + list(arguments), stdin=slave, stdout=slave,
                             stderr=slave, start_new_session=True, preexec_fn=take_terminal)
    os.close(slave)
    sent = b""
    while True:
        ready, _, _ = select.select([master], [], [], tmux_pane.WAIT_LIMIT)
        if not ready:
            child.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the terminal's last user has gone
            break
        if not chunk:
            break
        sent += chunk
    os.close(master)
    return child.wait(), sent


def run_detached(arguments, stdout=subprocess.PIPE, env=None, cwd=None):
    """Runs qobview without a controlling terminal, standard input empty."""
    return subprocess.run([QOBVIEW] + list(arguments), stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, start_new_session=True, env=env, cwd=cwd,
                          timeout=tmux_pane.WAIT_LIMIT)


class WithoutTmux(unittest.TestCase):
    def test_without_a_terminal_every_screen_succeeds_silently(self):
        runs = [progress(1000, 0), progress(1000, 500), progress(1000, 0, command="+"),
                progress(1000, 1000, command="-")]
        for arguments in runs:
            result = run_detached(arguments)
            self.assertEqual(0, result.returncode, arguments)
            self.assertEqual(b"", result.stdout, arguments)
            self.assertEqual(b"", result.stderr, arguments)
        with tempfile.TemporaryFile() as log:
            result = run_detached(progress(1000, 0), stdout=log)
            log.seek(0)
            self.assertEqual((0, b""), (result.returncode, log.read()))

    def test_standard_output_is_a_plain_text_stream(self):
        for arguments in [(), ("a", "b", "c", "d", "e"), ("TEST",), ("test", "x")]:
            result = run_detached(arguments)
            self.assertEqual((1, USAGE), (result.returncode, result.stdout), arguments)
        self.assertEqual(46, len(USAGE))
        # The bell in a name goes to standard output, as on DOS.
        result = run_detached(progress(1000, 0, file="A\aB"))
        self.assertEqual((0, b"\a"), (result.returncode, result.stdout))

    def test_demonstration_runs_the_archiver_through_the_shell(self):
        with tempfile.TemporaryDirectory() as where:
            bin_dir = os.path.join(where, "bin")
            os.mkdir(bin_dir)
            log = os.path.join(where, "qob.log")
            with open(os.path.join(bin_dir, "qob"), "w") as f:
                f.write('#!/bin/sh\nfor a in "$@"; do echo "$a"; done >"$QOB_LOG"\n'
                        'echo "$QOB_MARK" >>"$QOB_LOG"\n')
            os.chmod(os.path.join(bin_dir, "qob"), 0o755)
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                       QOB_LOG=log, QOB_MARK="from qobview's environment")
            work = os.path.join(where, "work")
            os.mkdir(work)
            result = run_detached(["test"], env=env, cwd=work)
            self.assertEqual((1, USAGE), (result.returncode, result.stdout))
            with open(log) as f:
                self.assertEqual(["t", "qob*.EXE", "-hep", "-*", "from qobview's environment"],
                                 f.read().split("\n")[:-1])

    def assert_only_glyphs_and_sequences(self, sent):
        try:
            text = SENT_SEQUENCE.sub(b"", sent).decode("utf-8")
        except UnicodeDecodeError as error:
            self.fail("not UTF-8 outside the escape sequences: %s" % error)
        controls = [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0]
        self.assertEqual([], controls, "control codes outside the escape sequences")

    def test_terminal_bytes_are_glyphs_and_known_sequences_only(self):
        for arguments in [progress(1000, 0, archive=CONTROL_ARCHIVE, file=CONTROL_FILE),
                          progress(1000, 0, archive=UTF8_ARCHIVE, file=UTF8_FILE),
                          progress(2, 3, archive=CONTROL_ARCHIVE),
                          progress(1000, 0, archive="N" * 2000, command="-")]:
            status, sent = run_on_pty(arguments, 80, 25)
            self.assertEqual(0, status)
            self.assert_only_glyphs_and_sequences(sent)
            self.assertTrue(sent.endswith(b"\x1b[m"), "colours left set")
            for name in (CONTROL_ARCHIVE, CONTROL_FILE):
                self.assertNotIn(name, sent)

    def test_an_update_is_small(self):
        # A window size of 0x0 (unknown) takes the 80x25 fallback.
        status, first = run_on_pty(progress(1000, 0))
        status, update = run_on_pty(progress(1000, 500))
        self.assertEqual(0, status)
        self.assert_only_glyphs_and_sequences(update)
        self.assertLess(len(update), 200, update)
        self.assertLess(len(first), 2000)


if __name__ == "__main__":
    # The pseudo-terminals here are xterm-like, whatever terminal (or none,
    # or a dumb one) ran the tests.
    os.environ["TERM"] = "xterm"
    QOBVIEW = os.path.abspath(sys.argv[1])
    FIXTURES = sys.argv[2]
    selected = sys.argv[3:]
    classes = [globals()[name.split(".")[0]] for name in selected]
    if any(getattr(c, "needs_tmux", False) for c in classes) and not tmux_pane.available():
        print("SKIP: tmux is not installed")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"] + selected)
