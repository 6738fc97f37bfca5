#!/usr/bin/env python3
"""qobtar, the GNU tar client, end to end.

  qobtar_test.py protocol SOURCE_DIR
      qobtar against a stand-in display that records every run's arguments
      and where its standard input and output lead, and always fails. Fast:
      no terminal, no pauses.
  qobtar_test.py terminal SOURCE_DIR BUILD_DIR
      installs the build into a temporary prefix, checks the installed files,
      then runs the installed qobtar with the real qobview in tmux at 80x25
      and compares the screens with the expected pictures.

Exits 77 (skipped) when a tool the test needs is missing.
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import picture  # noqa: E402

SKIP = 77
WAIT_LIMIT = 120  # seconds before a run that never ends counts as hung

# Names that break naive quoting: blanks, quotes, "$", ";", a command
# substitution, a leading "-" and a newline.
TREE = {
    "a b/plain.txt": b"hello\n",
    "a b/dollar $HOME.txt": b"$HOME $(touch INJECTED_1)\n",
    "a b/semi;touch INJECTED_2": b"x" * 70000,
    "a b/quo'te\"s/-dash": b"y" * 30000,
    "a b/new\nline": b"z" * 5000,
}
TREE_ROOT = "a b"
# Short enough to fit the end screen's frame.
ARCHIVE = "a $x 'q';$(touch INJECTED_A).tar"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def make_tree(where):
    for name, data in TREE.items():
        path = os.path.join(where, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def read_tree(root):
    """Relative path -> contents for every file below root."""
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def no_injection(work):
    leaked = [n for n in os.listdir(work) if n.startswith("INJECTED")]
    check(not leaked, f"a name was run as a command: {leaked}")


def plain_tar(work, *args):
    subprocess.run(["tar", *args], cwd=work, check=True)


def have_gnu_tar():
    try:
        out = subprocess.run(["tar", "--version"], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "GNU tar" in out


# --- protocol: a recording stand-in for qobview --------------------------------

# Appends one record per run: the six arguments, then where descriptors 0
# and 1 lead. Fails on purpose: a failing display must not fail the archive.
FAKE_VIEW = r"""#!/bin/sh
input=$(readlink /proc/$$/fd/0)
output=$(readlink /proc/$$/fd/1)
{
    for a in "$@"; do printf '%s\037' "$a"; done
    printf '%s\037%s\036' "$input" "$output"
} >>"$QOB_FAKE_LOG"
exit 3
"""


def read_log(path):
    if not os.path.exists(path):
        return []
    runs = []
    for record in read_bytes(path).decode("utf-8", "surrogateescape").split("\x1e")[:-1]:
        fields = record.split("\x1f")
        runs.append({"args": fields[:-2], "stdin": fields[-2], "stdout": fields[-1]})
    os.remove(path)
    return runs


def check_sequence(what, runs, label, letter, total, start_screen, finished=True, steps=True):
    """The display runs of one qobtar call, in the protocol's order: the start
    screen (unless -y), the first draw (DONE 0), rising amounts, 100 percent
    when tar succeeded, the end screen."""
    if not check(runs, f"{what}: the display never ran"):
        return
    for run in runs:
        args = run["args"]
        if not check(len(args) == 6, f"{what}: {len(args)} arguments: {args}"):
            return
        check(args[0] == label and args[1] == label,
              f"{what}: archive and file shown as {args[0]!r}, {args[1]!r}, not {label!r}")
        check(args[4] == "0", f"{what}: reserved argument {args[4]!r}")
        check(run["stdout"] == "/dev/null",
              f"{what}: the display's standard output leads to {run['stdout']!r}")
        check(run["stdin"] in ("/dev/tty", "/dev/null"),
              f"{what}: the display's standard input leads to {run['stdin']!r}")
    commands = [r["args"][5] for r in runs]
    if start_screen:
        check(commands[0] == "+", f"{what}: no start screen first: {commands}")
        runs = runs[1:]
    else:
        check("+" not in commands, f"{what}: a start screen despite -y: {commands}")
    check(commands[-1] == "-", f"{what}: the last run is not the end screen: {commands}")
    progress = runs[:-1]
    if not check(progress and all(r["args"][5] == letter for r in progress),
                 f"{what}: progress runs not all {letter!r}: {commands}"):
        return
    check(progress[0]["args"][3] == "0", f"{what}: the first progress run is not DONE 0")
    amounts = [(int(r["args"][2]), int(r["args"][3])) for r in progress]
    whole = amounts[0][0]
    if total is not None:
        check(whole == total, f"{what}: total {whole}, expected {total}")
    if whole < 2:
        # Unknown total: an empty bar until 100 percent at the end.
        check(amounts[:-1] == [(whole, 0)], f"{what}: the bar moved without a total: {amounts}")
        if finished:
            check(amounts[-1] == (100, 100), f"{what}: no 100 percent at the end: {amounts}")
        return
    dones = [d for t, d in amounts if t == whole]
    check(len(dones) == len(amounts), f"{what}: the total changes: {amounts}")
    check(dones == sorted(dones) and dones[-1] <= whole,
          f"{what}: amounts go back or past the total: {dones}")
    if finished:
        check(dones[-1] == whole, f"{what}: no 100 percent at the end: {dones}")
    if finished and steps:
        check(len(set(dones)) >= 3,
              f"{what}: no progress between the first draw and 100 percent: {dones}")


def test_protocol(source):
    if not have_gnu_tar():
        print("SKIP: GNU tar is not installed")
        return SKIP
    if not os.path.isdir("/proc/self/fd"):
        print("SKIP: no /proc to see where descriptors lead")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="qobtar-protocol.") as top:
        bin_dir = os.path.join(top, "bin")
        work = os.path.join(top, "work")
        os.makedirs(bin_dir)
        os.makedirs(work)
        qobtar = os.path.join(bin_dir, "qobtar")
        shutil.copy(os.path.join(source, "clients/qobtar/qobtar"), qobtar)
        with open(os.path.join(bin_dir, "qobview"), "w") as f:
            f.write(FAKE_VIEW)
        os.chmod(os.path.join(bin_dir, "qobview"), 0o755)
        log = os.path.join(top, "log")
        env = dict(os.environ, QOB_FAKE_LOG=log, PATH="/usr/bin:/bin")
        env.pop("TAR_OPTIONS", None)
        make_tree(work)
        plain_tar(work, "-c", "-f", "reference.tar", TREE_ROOT)
        reference = read_bytes(os.path.join(work, "reference.tar"))

        def qobtar_run(*args, stdin=None, stdout=subprocess.PIPE):
            return subprocess.run([qobtar, *args], cwd=work, env=env, stdin=stdin,
                                  stdout=stdout, stderr=subprocess.PIPE)

        # Create, with the start screen; the paths include one that starts with "-".
        os.makedirs(os.path.join(work, "-lead"))
        plain_tar(work, "-c", "-f", "lead.tar", "--", TREE_ROOT, "-lead")
        result = qobtar_run("-c", ARCHIVE, TREE_ROOT, "-lead")
        check(result.returncode == 0, f"create: status {result.returncode}: {result.stderr!r}")
        check(read_bytes(os.path.join(work, ARCHIVE)) == read_bytes(os.path.join(work, "lead.tar")),
              "create: the archive differs from plain tar's")
        check_sequence("create", read_log(log), ARCHIVE, "A",
                       len(read_bytes(os.path.join(work, "lead.tar"))), start_screen=True)
        no_injection(work)

        # Create onto standard output: nothing but the archive reaches it.
        with open(os.path.join(work, "piped.tar"), "wb") as out:
            result = qobtar_run("-y", "-c", "-", TREE_ROOT, stdout=out)
        check(result.returncode == 0, f"create to -: status {result.returncode}")
        check(read_bytes(os.path.join(work, "piped.tar")) == reference,
              "create to -: the archive on standard output differs from plain tar's")
        runs = read_log(log)
        check_sequence("create to -", runs, "(standard output)", "A", len(reference),
                       start_screen=False)

        # Extract from standard input, with the start screen: its key must not
        # come from the archive.
        target = os.path.join(work, "from stdin $x")
        os.makedirs(target)
        with open(os.path.join(work, "reference.tar"), "rb") as archive_in:
            result = qobtar_run("-x", "-", "-C", target, stdin=archive_in)
        check(result.returncode == 0, f"extract from -: status {result.returncode}")
        check(read_tree(os.path.join(target, TREE_ROOT)) == read_tree(os.path.join(work, TREE_ROOT)),
              "extract from -: the tree differs")
        runs = read_log(log)
        archive_path = os.path.realpath(os.path.join(work, "reference.tar"))
        check(all(r["stdin"] != archive_path for r in runs),
              "extract from -: the display was given the archive as standard input")
        check_sequence("extract from -", runs, "(standard input)", "E", 0, start_screen=True)

        # List a compressed archive: the total is the uncompressed size.
        subprocess.run(["gzip", "-k", "-n", "reference.tar"], cwd=work, check=True)
        result = qobtar_run("-y", "-t", "reference.tar.gz")
        listing = subprocess.run(["tar", "-t", "-f", "reference.tar"], cwd=work,
                                 capture_output=True, check=True).stdout
        check(result.returncode == 0, f"list: status {result.returncode}")
        check(result.stdout == listing, "list: the listing differs from plain tar's")
        check_sequence("list", read_log(log), "reference.tar.gz", "T", len(reference),
                       start_screen=False)

        # An archive beyond qobview's 32-bit amounts is shown in KiB. A sparse
        # tail of zeros after the end-of-archive blocks costs no disk and no time.
        with open(os.path.join(work, "reference.tar"), "rb") as f_in, \
                open(os.path.join(work, "huge.tar"), "wb") as f_out:
            f_out.write(f_in.read())
            f_out.truncate(5 << 30)
        result = qobtar_run("-y", "-t", "huge.tar")
        check(result.returncode == 0 and result.stdout == listing, "huge list: wrong listing")
        # tar seeks past the zeros: no steps between the first draw and the end.
        check_sequence("huge list", read_log(log), "huge.tar", "T", (5 << 30) // 1024,
                       start_screen=False, steps=False)
        os.remove(os.path.join(work, "huge.tar"))

        # tar's failure is qobtar's; the bar does not claim 100 percent.
        result = qobtar_run("-y", "-c", "partial.tar", TREE_ROOT, "missing path")
        check(result.returncode == 2, f"failing create: status {result.returncode}, not tar's 2")
        check(b"missing path" in result.stderr, "failing create: tar's message was lost")
        check_sequence("failing create", read_log(log), "partial.tar", "A", None,
                       start_screen=False, finished=False)
        result = qobtar_run("-y", "-x", "no such.tar")
        check(result.returncode == 2, f"missing archive: status {result.returncode}")

        # Without a display tar runs all the same.
        os.remove(os.path.join(bin_dir, "qobview"))
        result = qobtar_run("-y", "-c", "alone.tar", TREE_ROOT)
        check(result.returncode == 0, f"no display: status {result.returncode}")
        check(b"qobview not found" in result.stderr, "no display: no word of the missing display")
        check(read_bytes(os.path.join(work, "alone.tar")) == reference,
              "no display: the archive differs from plain tar's")

        for args in ([], ["-c", "x.tar"], ["-x", "a.tar", "stray"], ["-t"], ["-q", "-t", "a"]):
            result = qobtar_run(*args)
            check(result.returncode == 2 and b"usage:" in result.stderr,
                  f"usage error {args}: status {result.returncode}")
        no_injection(work)
    return 0


# --- terminal: the installed programs in tmux -----------------------------------

def load_picture(fixtures, name, archive_name):
    """An expected picture with a name in place of ARCH.EXT."""
    return picture.with_name(picture.load(os.path.join(fixtures, name)), archive_name)


class Tmux:
    def __init__(self, top):
        self.base = ["tmux", "-u", "-f", "/dev/null", "-L", f"qobtar-test-{os.getpid()}"]
        self.env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.env.pop("TMUX", None)
        self.env.pop("TAR_OPTIONS", None)
        # A session that keeps the server alive while it has no other.
        self.run("new-session", "-d", "-s", "keep", "-x", "80", "-y", "25", "sleep 3600")
        self.run("set-option", "-g", "status", "off")

    def run(self, *args):
        return subprocess.run(self.base + list(args), env=self.env, capture_output=True,
                              text=True, check=True).stdout

    def start(self, name, script):
        self.run("new-session", "-d", "-s", name, "-x", "80", "-y", "25",
                 "sh " + shlex.quote(script))
        size = self.run("display-message", "-p", "-t", name, "#{pane_width}x#{pane_height}")
        check(size.strip() == "80x25", f"{name}: pane is {size.strip()}, not 80x25")

    def rows(self, name):
        text = self.run("capture-pane", "-p", "-t", name)
        rows = text.split("\n")[:25]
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
    """Compares the pane with the expected picture, once it has stopped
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


def check_install(prefix, build):
    for path in ("bin/qobview", "bin/qobtar"):
        check(os.access(os.path.join(prefix, path), os.X_OK), f"install: no program {path}")
    for page in ("qobview.1", "qobtar.1"):
        path = os.path.join(prefix, "share/man/man1", page)
        if check(os.path.isfile(path), f"install: no manual page {page}"):
            result = subprocess.run(["groff", "-man", "-ww", "-z", path], capture_output=True,
                                    text=True) if shutil.which("groff") else None
            if result is not None:
                check(result.returncode == 0 and not result.stderr,
                      f"install: {page} renders with warnings: {result.stderr}")
    dos = os.path.join(build, "dos", "QOBVIEW.COM")
    if os.path.isfile(dos):
        check(read_bytes(os.path.join(prefix, "share/qobview/dos/QOBVIEW.COM")) == read_bytes(dos),
              "install: QOBVIEW.COM is not in share/qobview/dos")


def test_terminal(source, build):
    if not have_gnu_tar():
        print("SKIP: GNU tar is not installed")
        return SKIP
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
        check_install(prefix, build)
        qobtar = os.path.join(prefix, "bin/qobtar")
        fixtures = os.path.join(source, "tests/fixtures")
        work = os.path.join(top, "work")
        os.makedirs(work)
        make_tree(work)
        plain_tar(work, "-c", "-f", "reference.tar", TREE_ROOT)
        reference = read_bytes(os.path.join(work, "reference.tar"))
        tree = read_tree(os.path.join(work, TREE_ROOT))
        for directory in ("extracted", "from stdin"):
            os.makedirs(os.path.join(work, directory))

        # Each run in its own 80x25 session, all at once; the display's pause
        # then costs its two seconds only once. Names are quoted for the shell.
        q = shlex.quote
        runs = {
            "create": f"{q(qobtar)} -c {q(ARCHIVE)} {q(TREE_ROOT)}",
            "extract": f"{q(qobtar)} -y -x reference.tar -C extracted",
            "list": f"{q(qobtar)} -y -t reference.tar >listing",
            "stdout": f"{q(qobtar)} -y -c - {q(TREE_ROOT)} >piped.tar",
            "stdin": f"{q(qobtar)} -y -x - -C 'from stdin' <reference.tar",
        }
        tmux = Tmux(top)
        try:
            for name, command in runs.items():
                script = os.path.join(top, name + ".sh")
                with open(script, "w") as f:
                    # The pane stays open, and silent, after the run.
                    f.write(f"cd {q(work)} || exit\n{command}\necho $? >{q(name)}.status\n"
                            "exec sleep 3600\n")
                tmux.start(name, script)

            # The start screen waits for its key, from the terminal.
            if wait_for(lambda: "Press any key" in "\n".join(tmux.rows("create")),
                        "create: start screen"):
                # While it waits the cursor stands after the prompt.
                start = load_picture(fixtures, "start.txt", ARCHIVE)
                compare_screen("create: start screen", tmux, "create",
                               start._replace(cursor=(43, 20)))
            tmux.run("send-keys", "-t", "create", "y")

            labels = {"create": ARCHIVE, "extract": "reference.tar", "list": "reference.tar",
                      "stdout": "(standard output)", "stdin": "(standard input)"}
            for name in runs:
                status_file = os.path.join(work, name + ".status")
                if not wait_for(lambda: os.path.exists(status_file) and
                                read_bytes(status_file).endswith(b"\n"), f"{name}: run"):
                    continue
                check(read_bytes(status_file) == b"0\n",
                      f"{name}: qobtar exited with {read_bytes(status_file)!r}")
                compare_screen(f"{name}: end screen", tmux, name,
                               load_picture(fixtures, "end.txt", labels[name]))
        finally:
            tmux.close()

        check(read_bytes(os.path.join(work, ARCHIVE)) == reference,
              "create: the archive differs from plain tar's")
        check(read_bytes(os.path.join(work, "piped.tar")) == reference,
              "stdout: the archive on standard output differs from plain tar's")
        listing = subprocess.run(["tar", "-t", "-f", "reference.tar"], cwd=work,
                                 capture_output=True, check=True).stdout
        check(read_bytes(os.path.join(work, "listing")) == listing,
              "list: the listing differs from plain tar's")
        for directory in ("extracted", "from stdin"):
            check(read_tree(os.path.join(work, directory, TREE_ROOT)) == tree,
                  f"{directory}: the extracted tree differs")
        no_injection(work)
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "protocol":
        status = test_protocol(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "terminal":
        status = test_terminal(sys.argv[2], sys.argv[3])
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
