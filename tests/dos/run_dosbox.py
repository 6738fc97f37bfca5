#!/usr/bin/env python3
"""Runs QOBVIEW.COM in DOSBox and checks what it did.

Every sequence of sequences.txt goes into one batch file, run in one
headless DOSBox start. DUMP.COM saves video memory and the cursor where the
sequences ask for a screen; the batch also keeps every exit status, every
standard output and what the demonstration's QOB.BAT received. Afterwards
each screen is compared with its expected picture in tests/fixtures, cell
for cell (character and attribute) and the cursor.

Last, the same program built to take any processor for one below the 386
must print its refusal, exit 1 and leave the screen as it was.

Exit status: 0 all good, 1 a check failed, 77 DOSBox is not installed.
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import picture  # noqa: E402
from checks import SKIP, check  # noqa: E402
import checks  # noqa: E402
from sequences import check_step_outputs, read_sequences, sequence_batch  # noqa: E402

REFUSAL_TEXT = b"QOBVIEW needs a 386 or later processor.\r\n"
PAUSE_TICKS = 36
# The pause ends on its 36th tick change; the ticks counted around it also
# take in the program's loading and drawing and a few batch lines, which
# may cross one or two more ticks.
PAUSE_SLACK = 2
VIDEO_BYTES = 4000


def batch_lines(steps):
    def status(n):
        return ["set E=0", "if errorlevel 1 set E=1", "if errorlevel 2 set E=2",
                "echo %d E%%E%%>>STATUS.TXT" % n]

    lines = sequence_batch(steps, "QOBVIEW.COM", "DUMP.COM", status)
    # The refusal; a screen to keep comes first.
    lines.append("QOBVIEW.COM ARCH.EXT FILE.TXT 1000 500 0 E")
    lines.append("DUMP.COM OLDBEFOR.BIN")
    lines.append("OLDCPU.COM ARCH.EXT FILE.TXT 1000 0 0 E >OLDCPU.TXT")
    lines.extend(["set E=0", "if errorlevel 1 set E=1", "if errorlevel 2 set E=2",
                  "echo E%E%>OLDCPU.ERR"])
    lines.append("DUMP.COM OLDAFTER.BIN")
    lines.append("echo done>DONE.TXT")
    return lines


def find(work, name):
    """A file DOS wrote, whatever case DOSBox gave its name."""
    for entry in os.listdir(work):
        if entry.upper() == name.upper():
            return os.path.join(work, entry)
    return None


def read(work, name):
    path = find(work, name)
    if path is None:
        return None
    with open(path, "rb") as f:
        return f.read()


def read_screen(data):
    """The picture of a DUMP.COM file (video memory, the cursor's column and
    row, the tick count), or None."""
    if data is None or len(data) != VIDEO_BYTES + 7:
        return None
    return picture.from_video(data[:VIDEO_BYTES], data[VIDEO_BYTES], data[VIDEO_BYTES + 1])


def run_dosbox(work, conf):
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=work)
    command = ["dosbox", "-conf", conf, "-c", "mount c " + work, "-c", "c:",
               "-c", "call RUN.BAT", "-c", "exit"]
    try:
        result = subprocess.run(command, env=env, cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=240)
        return result.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        output = (e.stdout or b"").decode("utf-8", "replace")
        return output + "\n(DOSBox did not finish within 240 s)"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="QOBVIEW.COM")
    parser.add_argument("--dump", required=True, help="DUMP.COM")
    parser.add_argument("--old-processor", required=True,
                        help="the program built to refuse any processor")
    parser.add_argument("--sequences", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--work", required=True, help="directory mounted as C:")
    args = parser.parse_args()

    if shutil.which("dosbox") is None:
        print("DOSBox is not installed (tools/install-test-tools installs it as root); skipped")
        return SKIP

    here = os.path.dirname(os.path.abspath(__file__))
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(args.program, os.path.join(work, "QOBVIEW.COM"))
    shutil.copy(args.dump, os.path.join(work, "DUMP.COM"))
    shutil.copy(args.old_processor, os.path.join(work, "OLDCPU.COM"))
    shutil.copy(os.path.join(here, "QOB.BAT"), os.path.join(work, "QOB.BAT"))
    with open(os.path.join(work, "KEY.TXT"), "wb") as f:
        f.write(b"k")
    steps = read_sequences(args.sequences)
    with open(os.path.join(work, "RUN.BAT"), "wb") as f:
        f.write("".join(line + "\r\n" for line in batch_lines(steps)).encode("cp437"))

    log = run_dosbox(work, os.path.join(here, "dosbox.conf"))
    if read(work, "DONE.TXT") is None:
        print("The batch did not run to its end. DOSBox said:\n" + log)
        return 1

    statuses = {}
    for line in (read(work, "STATUS.TXT") or b"").decode("cp437").split():
        if line.startswith("E"):
            statuses[number] = int(line[1:])
        else:
            number = int(line)

    for n, verb, tail, text in steps:
        where = "sequences.txt:%d" % n
        check_step_outputs(verb, n, statuses.get(n), lambda name: read(work, name),
                           lambda ok, detail: check(ok, where, text, detail))
        if verb == "pause":
            before, after = read(work, "B%d.BIN" % n), read(work, "A%d.BIN" % n)
            if before is None or after is None:
                check(False, where, text, "    no tick counts")
            else:
                ticks = (int.from_bytes(after[-4:], "little") -
                         int.from_bytes(before[-4:], "little")) % 0x1800B0
                print("%s: the pause took %d ticks" % (where, ticks))
                check(PAUSE_TICKS <= ticks <= PAUSE_TICKS + PAUSE_SLACK, where, text,
                      "    took %d ticks, expected %d (+%d)" % (ticks, PAUSE_TICKS, PAUSE_SLACK))
        if verb == "screen":
            actual = read_screen(read(work, "S%d.BIN" % n))
            if actual is None:
                check(False, where, text, "    no screen dump")
                continue
            expected = picture.load(os.path.join(args.fixtures, tail + ".txt"))
            found = picture.differences(expected, actual)
            check(not found, where, text, "".join("    %s\n" % line for line in found[:40]) +
                  "  screen:\n" + picture.render(actual))

    refusal = read(work, "OLDCPU.TXT")
    check(refusal == REFUSAL_TEXT, "OLDCPU.COM", "the refusal",
          "    standard output %r, expected %r" % (refusal, REFUSAL_TEXT))
    status = read(work, "OLDCPU.ERR")
    check(status == b"E1\r\n", "OLDCPU.COM", "the refusal", "    exit status %r, expected E1" % status)
    before, after = read(work, "OLDBEFOR.BIN"), read(work, "OLDAFTER.BIN")
    check(before is not None and after is not None and
          before[:VIDEO_BYTES + 3] == after[:VIDEO_BYTES + 3], "OLDCPU.COM", "the refusal",
          "    the screen or the cursor changed")

    size = os.path.getsize(args.program)
    print("QOBVIEW.COM: %d bytes; %d checks from %d steps in one DOSBox run" %
          (size, checks.count(), len(steps)))
    return checks.finish()

if __name__ == "__main__":
    sys.exit(main())
