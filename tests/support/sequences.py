"""The sequence table (tests/dos/sequences.txt) that the DOS and Windows
layers replay in one batch file each: reading it, the batch lines that
replay it, and the checks of a step's exit status and standard output.
The table's head says what each verb asks for.
"""

# Line feeds are CR LF on both: DOS and Windows text streams.
USAGE_TEXT = b"\r\nUsage: qobview arg1 arg2 arg3 arg4 arg5 arg6\r\n"
DEMO_ARGUMENTS = b"[t] [qob*.EXE] [-hep] [-*] []\r\n"


def read_sequences(path):
    """(line number, verb, command tail, text) for each step."""
    steps = []
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.rstrip("\n")
            if not text or text.startswith("#"):
                continue
            verb, _, rest = text.partition(" ")
            steps.append((number, verb, rest.replace("\\t", "\t"), text))
    return steps


def sequence_batch(steps, program_name, dump_name, status_lines):
    """The batch lines that replay the sequence table with program_name,
    dumping screens with dump_name; status_lines(n) records step n's exit
    status. Files are named after the step's line number."""
    lines = ["@echo off", "cls"]
    for n, verb, tail, text in steps:
        program = program_name + (" " + tail if tail else "")
        if verb == "cls":
            lines.append("cls")
        elif verb == "screen":
            lines.append("%s S%d.BIN" % (dump_name, n))
        elif verb == "run":
            lines.append(program)
            lines.extend(status_lines(n))
        elif verb == "key":
            lines.append(program + " <KEY.TXT")
            lines.extend(status_lines(n))
        elif verb == "pause":
            lines.append("%s B%d.BIN" % (dump_name, n))
            lines.append(program)
            lines.extend(status_lines(n))
            lines.append("%s A%d.BIN" % (dump_name, n))
        elif verb in ("usage", "demo"):
            lines.append("if exist QOBARGS.TXT del QOBARGS.TXT")
            lines.append(program + " >O%d.TXT" % n)
            lines.extend(status_lines(n))
            lines.append("if exist QOBARGS.TXT ren QOBARGS.TXT Q%d.TXT" % n)
        else:
            raise SystemExit("sequences.txt:%d: unknown verb %s" % (n, verb))
    return lines


def check_step_outputs(verb, n, status, read_file, check):
    """Step n's exit status, and for the usage and demonstration steps its
    standard output and the command line QOB.BAT received; check(ok,
    detail) records each. read_file(name) gives a file's bytes or None."""
    if verb in ("run", "key", "pause", "usage", "demo"):
        want = 1 if verb in ("usage", "demo") else 0
        check(status == want, "    exit status %s, expected %d" % (status, want))
    if verb in ("usage", "demo"):
        output = read_file("O%d.TXT" % n)
        check(output == USAGE_TEXT, "    standard output %r, expected %r" % (output, USAGE_TEXT))
        received = read_file("Q%d.TXT" % n)
        want = DEMO_ARGUMENTS if verb == "demo" else None
        check(received == want, "    QOB.BAT received %r, expected %r" % (received, want))
