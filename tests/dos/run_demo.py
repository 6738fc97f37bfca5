#!/usr/bin/env python3
"""Plays the DOS demonstration batch file in DOSBox.

Two runs in one DOSBox start, the key for the start screen on redirected
standard input:
  - beside RECORD.COM standing in for QOBVIEW.COM in the current directory:
    the batch must make the same calls, argument for argument, as the
    shell's demonstration session (examples/archive-session.sh, run here
    with a recording stand-in and no sleeps);
  - installed as a package installs it, the batch file and QOBVIEW.COM in
    C:\\BIN on PATH, started from C:\\: the screen it leaves must be the end
    screen with the demonstration's archive name, and the cursor on the
    line below the frame.

Exit status: 0 all good, 1 a check failed, 77 DOSBox is not installed.
"""

import argparse
import difflib
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import picture  # noqa: E402
from checks import SKIP, check  # noqa: E402
import checks  # noqa: E402
from run_dosbox import read, read_screen, run_dosbox  # noqa: E402

ARCHIVE = "DEMO.QOB"

RUN_BAT = [
    "@echo off",
    "cls",
    "cd \\REC",
    "command /c DEMO.BAT <\\KEY.TXT",
    "cd \\",
    "set PATH=C:\\BIN;%PATH%",
    "command /c DEMO.BAT <KEY.TXT",
    "DUMP.COM END.BIN",
    "echo done>DONE.TXT",
]

STAND_IN = """#!/bin/sh
line=
for argument in "$@"; do
    line="$line${line:+ }[$argument]"
done
printf '%s\\n' "$line" >>"$RECORD"
"""


def session_calls(script):
    """The argument lists of the shell demonstration, one line per run."""
    with tempfile.TemporaryDirectory() as scratch:
        stand_in = os.path.join(scratch, "qobview")
        with open(stand_in, "w") as f:
            f.write(STAND_IN)
        os.chmod(stand_in, 0o755)
        sleep = os.path.join(scratch, "sleep")
        with open(sleep, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(sleep, 0o755)
        record = os.path.join(scratch, "record")
        env = dict(os.environ, RECORD=record,
                   PATH=scratch + os.pathsep + os.environ.get("PATH", ""))
        subprocess.run(["sh", script, stand_in, ARCHIVE], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        with open(record) as f:
            return f.read().splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="QOBVIEW.COM")
    parser.add_argument("--record", required=True, help="RECORD.COM")
    parser.add_argument("--dump", required=True, help="DUMP.COM")
    parser.add_argument("--batch", required=True, help="the demonstration batch file")
    parser.add_argument("--session", required=True, help="examples/archive-session.sh")
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--work", required=True, help="directory mounted as C:")
    args = parser.parse_args()

    if shutil.which("dosbox") is None:
        print("DOSBox is not installed (tools/install-test-tools installs it as root); skipped")
        return SKIP

    here = os.path.dirname(os.path.abspath(__file__))
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    for directory in ("REC", "BIN"):
        os.makedirs(os.path.join(work, directory))
        shutil.copy(args.batch, os.path.join(work, directory, "DEMO.BAT"))
    shutil.copy(args.record, os.path.join(work, "REC", "QOBVIEW.COM"))
    shutil.copy(args.program, os.path.join(work, "BIN", "QOBVIEW.COM"))
    shutil.copy(args.dump, os.path.join(work, "DUMP.COM"))
    with open(os.path.join(work, "KEY.TXT"), "wb") as f:
        f.write(b"k")
    with open(os.path.join(work, "RUN.BAT"), "wb") as f:
        f.write("".join(line + "\r\n" for line in RUN_BAT).encode("ascii"))

    log = run_dosbox(work, os.path.join(here, "dosbox.conf"))
    if read(work, "DONE.TXT") is None:
        print("The batch did not run to its end. DOSBox said:\n" + log)
        return 1

    expected = session_calls(args.session)
    recorded = (read(os.path.join(work, "REC"), "RECORD.TXT") or b"").decode("cp437")
    recorded = recorded.split("\r\n")[:-1]
    print("%s: %d runs recorded, %d in the shell's session" %
          (os.path.basename(args.batch), len(recorded), len(expected)))
    check(recorded == expected, "DEMO.BAT", "the calls of the shell's session",
          "\n".join(difflib.unified_diff(expected, recorded, "archive-session.sh", "DEMO.BAT",
                                         lineterm="")))

    actual = read_screen(read(work, "END.BIN"))
    if actual is None:
        check(False, "DEMO.BAT", "no screen dump after the installed run")
    else:
        end = picture.with_name(picture.load(os.path.join(args.fixtures, "end.txt")), ARCHIVE)
        expected_screen = end._replace(cursor=(1, end.cursor[1] + 1))
        found = picture.differences(expected_screen, actual)
        check(not found, "DEMO.BAT", "the last screen",
              "".join("    %s\n" % line for line in found[:40]) + "  screen:\n" +
              picture.render(actual))

    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
