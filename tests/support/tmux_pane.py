"""A private tmux server whose 80x25 panes run shell scripts, and the
screen of a pane read back as a picture (see picture.py).

Nothing of the user's setup leaks in: no configuration file (-f /dev/null),
a socket of our own in a directory of our own, a fixed environment
(C.UTF-8, TERM=xterm for the server, /bin/sh), the status line off.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

import picture

# Seconds a step may take before the test counts it as hung.
WAIT_LIMIT = 60

# ANSI colour number (red 1, blue 4) to the PC's (blue 1, red 4).
ANSI_TO_PC = [0, 4, 2, 6, 1, 5, 3, 7]
# Set in an attribute for anything a PC attribute cannot be (bold,
# reverse, 256 colours...), so that it never matches an expected one.
FOREIGN = 0x100

_SGR = re.compile(r"\x1b\[([0-9;:]*)m")

_base = None
_directory = None
_environment = None


def available():
    return shutil.which("tmux") is not None


def start():
    global _base, _directory, _environment
    _directory = tempfile.mkdtemp(prefix="qobview-tmux.")
    _environment = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": _directory,
        "TMUX_TMPDIR": _directory,
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "TERM": "xterm",
        "SHELL": "/bin/sh",
    }
    _base = ["tmux", "-u", "-f", "/dev/null", "-L", "qobview-test-%d" % os.getpid()]
    # A session that idles keeps the server up between the tests' panes.
    tmux("new-session", "-d", "-s", "idle", "-x", "80", "-y", "25", "sleep 86400",
         ";", "set-option", "-g", "status", "off")


def stop():
    subprocess.run(_base + ["kill-server"], env=_environment,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(_directory, ignore_errors=True)


def directory():
    return _directory


def tmux(*arguments, timeout=WAIT_LIMIT):
    result = subprocess.run(_base + list(arguments), env=_environment, timeout=timeout,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("tmux %s failed: %s" % (arguments[0], result.stderr.decode()))
    return result.stdout.decode("utf-8")


def open_pane(name, script):
    """A new 80x25 session called name whose pane runs the script (bytes)."""
    path = os.path.join(_directory, name + ".sh")
    with open(path, "wb") as f:
        f.write(script)
    tmux("new-session", "-d", "-s", name, "-x", "80", "-y", "25", "sh " + path)


def wait_for(channel):
    """Returns once a script in a pane has run `tmux wait-for -S channel`."""
    tmux("wait-for", channel)


def signal(channel):
    tmux("wait-for", "-S", channel)


def send_keys(name, *keys):
    tmux("send-keys", "-t", name, *keys)


def value(name, format_text):
    return tmux("display-message", "-p", "-t", name, format_text).strip()


def _apply_sgr(parameters, state):
    values = [int(p) if p else 0 for p in re.split("[;:]", parameters)]
    i = 0
    while i < len(values):
        v = values[i]
        if v == 0:
            state.update(fg=None, bg=None, blink=False, foreign=False)
        elif v in (5, 6):
            state["blink"] = True
        elif v == 25:
            state["blink"] = False
        elif 30 <= v <= 37:
            state["fg"] = ANSI_TO_PC[v - 30]
        elif 90 <= v <= 97:
            state["fg"] = 8 + ANSI_TO_PC[v - 90]
        elif v == 39:
            state["fg"] = None
        elif 40 <= v <= 47:
            state["bg"] = ANSI_TO_PC[v - 40]
        elif v == 49:
            state["bg"] = None
        elif v in (38, 48) and i + 2 < len(values) and values[i + 1] == 5:
            n = values[i + 2]
            colour = ANSI_TO_PC[n] if n < 8 else 8 + ANSI_TO_PC[n - 8] if n < 16 else FOREIGN
            if v == 48 and colour >= 8:
                colour = FOREIGN  # the PC has no bright backgrounds without blink
            state["fg" if v == 38 else "bg"] = colour
            i += 2
        elif v in (22, 23, 24, 27, 28, 29):
            state["foreign"] = False
        else:
            # Bold, reverse, true colour, bright backgrounds: no PC attribute.
            state["foreign"] = True
            if v in (38, 48):
                i = len(values)
        i += 1


def _attribute(state):
    fg = 7 if state["fg"] is None else state["fg"]
    bg = 0 if state["bg"] is None else state["bg"]
    value = (fg | bg << 4 | (0x80 if state["blink"] else 0)) & 0xFF
    if state["foreign"] or fg >= FOREIGN or bg >= FOREIGN:
        value |= FOREIGN
    return value


def screen(name):
    """The pane's screen as a picture. tmux reports no colours for cells
    past the last one a line has used (erased cells at its end): those are
    blanks with the attribute None."""
    text = tmux("capture-pane", "-p", "-e", "-N", "-t", name)
    lines = text.split("\n")[:picture.ROWS]
    state = dict(fg=None, bg=None, blink=False, foreign=False)
    cells, attributes = [], []
    for line in lines:
        row, colours = [], []
        at = 0
        while at < len(line):
            sgr = _SGR.match(line, at)
            if sgr:
                _apply_sgr(sgr.group(1), state)
                at = sgr.end()
                continue
            if line[at] < " ":
                raise ValueError("a control character in the captured screen: %r" % line)
            row.append(line[at])
            colours.append(_attribute(state))
            at += 1
        if len(row) > picture.COLUMNS:
            raise ValueError("a captured row longer than %d cells: %r" % (picture.COLUMNS, line))
        missing = picture.COLUMNS - len(row)
        cells.append("".join(row) + " " * missing)
        attributes.append(colours + [None] * missing)
    while len(cells) < picture.ROWS:
        cells.append(" " * picture.COLUMNS)
        attributes.append([None] * picture.COLUMNS)
    x, y = value(name, "#{cursor_x} #{cursor_y}").split()
    return picture.Picture(cells, (int(x) + 1, int(y) + 1), attributes)


def settled_screen(name, until=None):
    """The screen once two reads in a row agree (and until(screen) holds):
    tmux may still be taking in the last bytes a program wrote."""
    deadline = time.monotonic() + WAIT_LIMIT
    last = screen(name)
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = screen(name)
        if now == last and (until is None or until(now)):
            return now
        last = now
    return last
