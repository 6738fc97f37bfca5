#!/usr/bin/env python3
"""Takes the pictures in docs/images from the real programs.

    screenshots.py SOURCE_DIR BUILD_DIR IMAGE_DIR

Everything runs on a private X server (Xvfb), so nothing shows on the
user's screen:

  terminal.png  build/qobview in an xterm: a file's first draw, then an
                update to two thirds;
  dos.png       build/dos/QOBVIEW.COM in DOSBox, the same two runs, saved
                by DOSBox's own screenshot (Ctrl-F5);
  windows.png   build/windows/qobview.exe in Wine's console window, the
                same two runs, taken from the X server;
  qobtar.png    build/qobtar extracting a .tar.gz in an xterm, caught in
                the middle of a large member: the archive is fed through a
                FIFO that stops there until the picture is taken.

Each picture becomes a palette PNG of at most 80 KB. A picture whose tools
are missing is left as it was, with a message, and the exit status is 1.
"""

import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

MAX_BYTES = 80 * 1024
# The two runs every qobview picture shows.
ARCHIVE = "SOURCES.ZIP"
FILE = "src/screens/file_progress.cpp"
RUNS = [(6144, 0), (6144, 4096)]
# What the xterms look like: the first of the usual monospaced fonts, its
# own line drawing (continuous frame lines), no blinking cursor.
XTERM_LOOK = ["-fa", "DejaVu Sans Mono", "-fs", "11", "-bg", "black", "-fg", "grey",
              "-b", "0", "-xrm", "XTerm*forceBoxChars: true",
              "-xrm", "XTerm*cursorBlink: false"]


class Skipped(Exception):
    """A picture that cannot be taken here, and why."""


def wait_until(condition, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("%s did not happen within %d s" % (what, limit))


def have(*commands):
    missing = [c for c in commands if shutil.which(c) is None]
    if missing:
        raise Skipped("missing " + ", ".join(missing))


class XServer:
    """A private Xvfb; the display number is the one it says it took."""

    def __enter__(self):
        have("Xvfb", "xdotool", "import", "convert")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"], pass_fds=(write_end,),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait()

    def run(self, *command):
        return subprocess.run(list(command), env=self.env, check=True,
                              stdout=subprocess.PIPE).stdout.decode()

    def window(self, *search):
        """The id of the one window a search of xdotool's finds."""
        def found():
            ids = subprocess.run(["xdotool", "search", "--onlyvisible"] + list(search),
                                 env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.split()
            return ids[-1].decode() if ids else None
        return wait_until(found, 60, "a window (%s)" % " ".join(search))

    def geometry(self, window):
        text = self.run("xdotool", "getwindowgeometry", window)
        width, height = re.search(r"Geometry: (\d+)x(\d+)", text).groups()
        return int(width), int(height)

    def capture(self, window, path, width=None, height=None):
        """The window's pixels as the X server has them."""
        command = ["import", "-window", window]
        if width:
            command += ["-crop", "%dx%d+0+0" % (width, height), "+repage"]
        self.run(*command, path)


def squeeze(source, target):
    """A palette PNG of at most MAX_BYTES: the screens have a few colours."""
    # -strip: no dates in the file, so a picture of the same screen is the same file.
    subprocess.run(["convert", source, "-strip", "-colors", "16", "PNG8:" + target], check=True)
    if shutil.which("optipng"):
        subprocess.run(["optipng", "-quiet", "-o5", target], check=True)
    size = os.path.getsize(target)
    if size > MAX_BYTES:
        raise RuntimeError("%s is %d bytes, more than %d" % (target, size, MAX_BYTES))
    return size


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def xterm_running(x, script, work):
    """An xterm of 80x25 at the top left that runs script with sh."""
    have("xterm")
    return subprocess.Popen(["xterm", "-geometry", "80x25+0+0"] + XTERM_LOOK +
                            ["-e", "sh", script], cwd=work, env=x.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def terminal(x, build, work, raw):
    qobview = os.path.join(build, "qobview")
    if not os.access(qobview, os.X_OK):
        raise Skipped("no %s" % qobview)
    ready = os.path.join(work, "ready")
    script = os.path.join(work, "terminal.sh")
    with open(script, "w") as f:
        for total, done in RUNS:
            f.write("%s %s %s %d %d 0 A\n" % (shell_quote(qobview), ARCHIVE, FILE, total, done))
        f.write("touch ready\nexec sleep 600\n")
    xterm = xterm_running(x, script, work)
    try:
        wait_until(lambda: os.path.exists(ready), 60, "qobview's two runs in the xterm")
        window = x.window("--pid", str(xterm.pid))
        time.sleep(1)  # xterm paints after its input
        x.capture(window, raw)
    finally:
        stop(xterm)


def source_tree_archive(source):
    """A .tar.gz of the project's own sources under demo/, and last a
    member of 8 MB of random bytes (it does not compress, so the archive's
    bytes run level with it), whose middle is where the feed stops."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for directory in ("src", "clients", "examples"):
            for root, dirs, files in os.walk(os.path.join(source, directory)):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(root, name)
                    tar.add(path, "demo/" + os.path.relpath(path, source))
        blob = os.urandom(8 << 20)
        info = tarfile.TarInfo("demo/media/intro-video.bin")
        info.size = len(blob)
        info.mtime = time.time()
        tar.addfile(info, io.BytesIO(blob))
    return data.getvalue()


def qobtar_extract_command(qobtar, archive):
    """qobtar's command line to extract archive into out/, without the
    start screen: tar's form where qobtar takes it, else its first one."""
    usage = subprocess.run([qobtar, "--help"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT).stdout.decode("utf-8", "replace")
    if "-c ARCHIVE PATH" in usage:
        return [qobtar, "-y", "-x", archive, "-C", "out"]
    return [qobtar, "-y", "-x", "-f", archive, "-C", "out"]


def qobtar(x, source, build, work, raw):
    program = os.path.join(build, "qobtar")
    if not os.access(program, os.X_OK):
        raise Skipped("no %s (libarchive's headers were missing at build time)" % program)
    # qobtar finds qobview beside itself, as the build puts them.
    if not os.access(os.path.join(build, "qobview"), os.X_OK):
        raise Skipped("no %s" % os.path.join(build, "qobview"))
    data = source_tree_archive(source)
    fifo = os.path.join(work, "demo.tar.gz")
    os.mkfifo(fifo)
    os.mkdir(os.path.join(work, "out"))
    stopped, release = threading.Event(), threading.Event()

    def feed():
        # Up to the big member's middle, then nothing until the picture is
        # taken; qobtar waits for input (it gives up after eight seconds).
        # The big member's bytes go in steps, so that the display's runs
        # (about ten a second, each at a block) see it on its way.
        with open(fifo, "wb") as f:
            start = max(0, len(data) - (8 << 20) - (1 << 16))
            middle = len(data) - (4 << 20)
            f.write(data[:start])
            for at in range(start, middle, 1 << 16):
                f.write(data[at:min(at + (1 << 16), middle)])
                f.flush()
                time.sleep(0.02)
            stopped.set()
            release.wait(30)
            try:
                f.write(data[middle:])
            except BrokenPipeError:
                pass  # qobtar gave up waiting: the picture is taken anyway

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    script = os.path.join(work, "qobtar.sh")
    with open(script, "w") as f:
        f.write(" ".join(map(shell_quote, qobtar_extract_command(program, "demo.tar.gz"))) +
                "\nexec sleep 600\n")
    xterm = xterm_running(x, script, work)
    try:
        wait_until(stopped.is_set, 60, "qobtar reading the archive")
        window = x.window("--pid", str(xterm.pid))
        # The last run before the stop has drawn by now.
        time.sleep(1.5)
        x.capture(window, raw)
    finally:
        release.set()
        feeder.join(30)
        stop(xterm)


def dos(x, source, build, work, raw):
    have("dosbox")
    program = os.path.join(build, "dos", "QOBVIEW.COM")
    if not os.path.exists(program):
        raise Skipped("no %s" % program)
    drive = os.path.join(work, "c")
    captures = os.path.join(work, "captures")
    os.makedirs(drive)
    os.makedirs(captures)
    shutil.copy(program, os.path.join(drive, "QOBVIEW.COM"))
    # WAIT.COM: read one key without echo (INT 21h AH=08h), then return,
    # which ends the program. It keeps the screen as the last run left it.
    with open(os.path.join(drive, "WAIT.COM"), "wb") as f:
        f.write(bytes([0xB4, 0x08, 0xCD, 0x21, 0xC3]))
    dos_file = FILE.replace("/", "\\").upper()
    lines = ["@echo off"]
    lines += ["QOBVIEW.COM %s %s %d %d 0 A" % (ARCHIVE, dos_file, total, done)
              for total, done in RUNS]
    lines.append("WAIT.COM")
    with open(os.path.join(drive, "SHOW.BAT"), "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("ascii"))
    conf = os.path.join(work, "captures.conf")
    with open(conf, "w") as f:
        f.write("[dosbox]\ncaptures=%s\n" % captures)
    env = dict(x.env, SDL_AUDIODRIVER="dummy", HOME=work)
    dosbox = subprocess.Popen(
        ["dosbox", "-conf", os.path.join(source, "tests", "dos", "dosbox.conf"),
         "-conf", conf, "-c", "mount c " + drive, "-c", "c:", "-c", "call SHOW.BAT",
         "-c", "exit"], cwd=work, env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # DOSBox names the running program in its window's title.
        window = x.window("--name", "Program: +WAIT")
        x.run("xdotool", "windowfocus", "--sync", window)
        x.run("xdotool", "key", "--window", window, "ctrl+F5")
        def whole_screenshot():
            # Whole once its last chunk (IEND) is written.
            for name in os.listdir(captures):
                with open(os.path.join(captures, name), "rb") as f:
                    if name.endswith(".png") and f.read().endswith(b"IEND\xaeB`\x82"):
                        return os.path.join(captures, name)
            return None
        shutil.copy(wait_until(whole_screenshot, 30, "DOSBox's screenshot"), raw)
    finally:
        stop(dosbox)


def windows(x, build, work, raw):
    have("wine", "wineserver")
    program = os.path.join(build, "windows", "qobview.exe")
    if not os.path.exists(program):
        raise Skipped("no %s (MinGW-w64 was missing at build time)" % program)
    prefix = os.path.abspath(os.path.join(build, "screenshots", "wineprefix"))
    os.makedirs(prefix, exist_ok=True)
    env = dict(x.env, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    shutil.copy(program, os.path.join(work, "qobview.exe"))
    lines = ["@echo off"]
    lines += ["qobview.exe %s %s %d %d 0 A" % (ARCHIVE, FILE.replace("/", "\\"), total, done)
              for total, done in RUNS]
    # The console keeps the screen while pause waits for a key; its prompt
    # goes to NUL.
    lines += ["echo x>READY.TXT", "pause >NUL"]
    with open(os.path.join(work, "SHOW.BAT"), "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("ascii"))
    # The first run in a new prefix makes it (a minute or two).
    subprocess.run(["wineboot", "-i"], env=env, cwd=work, timeout=600,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    console = subprocess.Popen(["wine", "wineconsole", "cmd", "/c", "SHOW.BAT"],
                               env=env, cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(os.path.join(work, "READY.TXT")), 120,
                   "qobview.exe's two runs in Wine's console")
        window = x.window("--name", "cmd.exe")
        time.sleep(1)
        width, height = x.geometry(window)
        # The window is whole columns of cells and the scroll bar beside
        # them; the picture is the cells.
        x.capture(window, raw, width - width % 80, height)
    finally:
        subprocess.run(["wineserver", "-k"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stop(console)


def main():
    source, build, images = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(images, exist_ok=True)
    pictures = [
        ("terminal.png", lambda x, w, raw: terminal(x, build, w, raw)),
        ("qobtar.png", lambda x, w, raw: qobtar(x, source, build, w, raw)),
        ("dos.png", lambda x, w, raw: dos(x, source, build, w, raw)),
        ("windows.png", lambda x, w, raw: windows(x, build, w, raw)),
    ]
    failed = False
    try:
        with XServer() as xserver:
            for name, take in pictures:
                with tempfile.TemporaryDirectory() as work:
                    raw = os.path.join(work, "raw.png")
                    target = os.path.join(images, name)
                    try:
                        take(xserver, work, raw)
                        size = squeeze(raw, target)
                        print("screenshots: %s (%d bytes)" % (os.path.relpath(target), size))
                    except Skipped as e:
                        print("screenshots: %s left as it was: %s" % (name, e))
                        failed = True
                    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
                        print("screenshots: %s failed: %s" % (name, e))
                        failed = True
    except Skipped as e:
        print("screenshots: no pictures: %s" % e)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
