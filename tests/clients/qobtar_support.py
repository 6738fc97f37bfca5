"""What qobtar's client tests share: the one way of checking; running qobtar
with what it prints checked, a limit on a hang, signals; a snapshot of a
directory tree; small fixtures (tar bytes from member descriptions, random
and compressible bytes, a one-file ISO 9660 image); FIFOs; a small tmpfs.

A test script hands its modes to main(), which sets QOBTAR (the program
under test), runs the mode in a temporary directory and reports.
"""

import base64
import collections
import contextlib
import fcntl
import io
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

SKIP = 77
HANG_LIMIT = 30  # seconds after which a run counts as hung
SIGNAL_LIMIT = 5  # seconds from a signal to the end, generously
MTIME = 1_000_000_000  # members' time
EARLIER_MTIME = 1_500_000_000  # an earlier file's time

# Runs a command as the user nobody.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

QOBTAR = None  # the program under test, set by main()


# --- Checking ---------------------------------------------------------------------------

failures = []
_checks = 0


def check(ok, message):
    """Counts one check; a failing one is printed at once and kept."""
    global _checks
    _checks += 1
    if not ok:
        failures.append(message)
        print("FAIL:", message)
    return ok


def report():
    """Prints the outcome; returns the script's exit status."""
    if failures:
        print(f"{len(failures)} of {_checks} checks failed")
        return 1
    print(f"all {_checks} checks passed")
    return 0


def main(doc, modes, prefix, needs=()):
    """A test script's whole run. Its arguments are MODE QOBTAR, or QOBTAR
    alone where MODES is one function rather than a dictionary of them. The
    mode is called with a temporary directory and may return SKIP; so does
    a QOBTAR of "none" (a build without libarchive) or a tool of NEEDS
    missing."""
    global QOBTAR
    args = sys.argv[1:]
    if callable(modes) and len(args) == 1:
        test = modes
    elif not callable(modes) and len(args) == 2 and args[0] in modes:
        test, args = modes[args[0]], args[1:]
    else:
        print(doc)
        return 2
    if args[0] == "none" or not os.path.exists(args[0]):
        print("SKIP: qobtar was not built (no libarchive)")
        return SKIP
    for tool in needs:
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    QOBTAR = os.path.abspath(args[0])
    with tempfile.TemporaryDirectory(prefix=prefix) as top:
        if test(top) == SKIP:
            return SKIP
    return report()


# --- Files ------------------------------------------------------------------------------

def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data, mode=None, mtime=None):
    """DATA at PATH (text or bytes), its directory made as needed."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


# --- A tree on disk ---------------------------------------------------------------------

class Entry(collections.namedtuple("Entry", "kind data mode mtime links")):
    """One entry of a snapshot; shown without the parts not asked for."""

    def __repr__(self):
        shown = tuple(self)
        while shown and shown[-1] is None:
            shown = shown[:-1]
        return repr(shown)

    __str__ = __repr__


KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "dir", stat.S_IFLNK: "link", stat.S_IFIFO: "fifo",
         stat.S_IFCHR: "char", stat.S_IFBLK: "block", stat.S_IFSOCK: "socket"}


def snapshot(root, modes=True, times=True, dir_times=True, links=False):
    """Relative path -> Entry of everything below ROOT: its kind ("file",
    "dir", "link", "fifo", "char", ...); its data: a file's bytes, a link's
    target, a device's (major, minor); its permission bits (MODES); its
    time in whole seconds (TIMES; a directory's only with DIR_TIMES); with
    LINKS, a file's count of hard links. A symbolic link is its target
    alone: not every tool gives a link its mode and time."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            kind = KINDS[stat.S_IFMT(st.st_mode)]
            key = os.path.relpath(path, root)
            if kind == "link":
                found[key] = Entry(kind, os.readlink(path), None, None, None)
                continue
            if kind == "file":
                data = read_bytes(path)
            elif kind in ("char", "block"):
                data = (os.major(st.st_rdev), os.minor(st.st_rdev))
            else:
                data = None
            found[key] = Entry(kind, data, stat.S_IMODE(st.st_mode) if modes else None,
                               int(st.st_mtime) if times and (dir_times or kind != "dir") else None,
                               st.st_nlink if links and kind == "file" else None)
    return found


def file_entry(data, mode, mtime):
    """A file's Entry as a snapshot with modes and times has it."""
    return Entry("file", data, mode, mtime, None)


def files_in(root):
    """Relative path -> the bytes of each file below ROOT."""
    return {name: entry.data for name, entry in snapshot(root).items() if entry.kind == "file"}


def check_tree(what, expected, got, where="on disk", theirs="expected"):
    """One check that snapshot GOT is EXPECTED; the message names each entry
    that differs, both ways."""
    return check(got == expected, f"{what}: {where}: " + ", ".join(
        f"{name}: {str(got.get(name))[:70]} ({theirs}: {str(expected.get(name))[:70]})"
        for name in sorted(set(got) | set(expected)) if got.get(name) != expected.get(name)))


def check_no_fake(what, root, members, mtime=MTIME):
    """No file below ROOT at a member's name has its size and time (MTIME)
    without its content. MEMBERS: name -> data."""
    found = snapshot(root)
    for name, data in members.items():
        entry = found.get(name)
        if entry and entry.kind == "file" and len(entry.data) == len(data) \
                and entry.mtime == mtime and entry.data != data:
            check(False, f"{what}: {name} has the member's size and time but not its content")


# --- Fixtures ---------------------------------------------------------------------------

def member(name, kind, payload=b""):
    """A member for tar_bytes: data for a file, the target for a link."""
    if kind == tarfile.REGTYPE:
        return (name, payload)
    return (name, b"", kind, payload)


def tar_bytes(members, format=tarfile.USTAR_FORMAT, mtime=MTIME):
    """A tar of MEMBERS: (name, data) or (name, data, kind, link target);
    names and targets bytes (written as they are) or text. Files 0644,
    directories 0755, devices 1,3 (/dev/null's numbers), all of time
    MTIME."""
    def text(value):
        return value if isinstance(value, str) else value.decode("utf-8", "surrogateescape")

    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format, encoding="utf-8",
                      errors="surrogateescape") as tar:
        for entry in members:
            name, data, kind, target = (tuple(entry) + (tarfile.REGTYPE, b""))[:4]
            info = tarfile.TarInfo(text(name))
            info.type = kind
            info.linkname = text(target)
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.mtime = mtime
            if kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
                info.devmajor, info.devminor = 1, 3
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return buffer.getvalue()


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def compressible_bytes(size, seed):
    """Bytes every compressor takes time over: base64 of noise."""
    return base64.b64encode(random_bytes(size * 3 // 4, seed))[:size]


def both16(n):
    return struct.pack("<H", n) + struct.pack(">H", n)


def both32(n):
    return struct.pack("<I", n) + struct.pack(">I", n)


def directory_record(name, extent, size, is_dir=False, system_use=b""):
    body = both32(extent) + both32(size) + bytes(7) + bytes([2 if is_dir else 0, 0, 0]) + both16(1)
    body += bytes([len(name)]) + name + (b"\0" if len(name) % 2 == 0 else b"")
    record = body + system_use
    return bytes([len(record) + 2, 0]) + record


def iso_image(blocks, root, name, data, at, root_use=b"", file_use=b"", areas=None):
    """An ISO 9660 image of BLOCKS blocks of 2048 bytes: the root directory
    at block ROOT (system use ROOT_USE in its "." record), holding one file
    NAME (system use FILE_USE) whose DATA is at block AT; AREAS: block ->
    bytes written there besides."""
    block = 2048
    image = bytearray(blocks * block)
    pvd = bytearray(block)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[80:88] = both32(blocks)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(block)
    pvd[140:144] = struct.pack("<I", 19)  # a path table, never read
    pvd[156:190] = directory_record(b"\0", root, block, is_dir=True)
    pvd[881] = 1
    image[16 * block:17 * block] = pvd
    image[17 * block:17 * block + 7] = b"\xffCD001\x01"
    records = (directory_record(b"\0", root, block, True, root_use)
               + directory_record(b"\x01", root, block, True)
               + directory_record(name, at, len(data), False, file_use))
    image[root * block:root * block + len(records)] = records
    for where, content in (areas or {}).items():
        image[where * block:where * block + len(content)] = content
    image[at * block:at * block + len(data)] = data
    return bytes(image)


# --- Running qobtar and checking what it prints -----------------------------------------

CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")


def check_printed(what, stream, data):
    """Valid UTF-8, no control character but the line feed; on stderr no
    blank line."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        check(False, f"{what}: {stream} not UTF-8 at {e.start}: {data[max(0, e.start - 40):e.start + 40]!r}")
        return
    match = CONTROL.search(text)
    check(not match, f"{what}: {stream} holds control character {match.group() if match else ''!r}:"
                     f" {text[:300]!r}")
    if stream == "stderr":
        check("\n\n" not in text and not text.startswith("\n"), f"{what}: blank line on stderr: {text!r}")


def env(locale="C", **extra):
    """The environment of a run: a fixed locale and search path."""
    return dict(os.environ, LC_ALL=locale, PATH="/usr/bin:/bin", **extra)


def start_command(command, cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, environment=None,
                  user=None):
    """COMMAND in a session of its own, without a terminal; as the user
    nobody where USER says so."""
    prefix = AS_NOBODY if user == "nobody" else []
    return subprocess.Popen(prefix + list(command), cwd=cwd, env=environment or env(), stdin=stdin,
                            stdout=stdout, stderr=subprocess.PIPE, start_new_session=True)


def start(args, cwd, **options):
    """qobtar with ARGS, as start_command starts a command."""
    return start_command([QOBTAR, *args], cwd, **options)


def finish(what, process, timeout=HANG_LIMIT, archive_out=False, printed=True):
    """Waits for PROCESS (its session killed after TIMEOUT); with PRINTED
    checks what it printed (stdout only when it is not an archive:
    ARCHIVE_OUT). Returns (status, stdout, stderr); status None when it had
    to be killed."""
    try:
        out, err = process.communicate(timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        check(False, f"{what}: still running after {timeout} s; killed")
        status = None
    out, err = out or b"", err or b""
    if printed:
        if not archive_out:
            check_printed(what, "stdout", out)
        check_printed(what, "stderr", err[:1 << 20])
    return status, out, err


def run_command(what, command, cwd, timeout=HANG_LIMIT, archive_out=False, printed=False,
                **options):
    """COMMAND run as start_command runs it, waited for as finish waits
    (what it prints unchecked unless PRINTED)."""
    return finish(what, start_command(command, cwd, **options), timeout=timeout,
                  archive_out=archive_out, printed=printed)


def run(what, args, cwd, timeout=HANG_LIMIT, archive_out=False, **options):
    """qobtar with ARGS: (status, stdout, stderr). What it prints is checked
    on the way (check_printed): UTF-8 with no control byte but the line
    feed, and no blank line on stderr."""
    return run_command(what, [QOBTAR, *args], cwd, timeout=timeout, archive_out=archive_out,
                       printed=True, **options)


def read_args(mode, archive, into=None, options=()):
    """qobtar's arguments to read ARCHIVE with MODE, "-t" or "-x" (into
    INTO), without a start screen."""
    return ["-y", *options, mode + "f", archive] + (["-C", into] if mode == "-x" else [])


def read_refused(name, path, work):
    """-t and -x of the archive NAME at PATH, each into a directory of its
    own below WORK: each ends (a hung run is killed and fails) with status
    1 or 2 and a message that names the archive. Yields (mode, directory,
    stderr) of each, for the caller's own checks."""
    for mode in ("-t", "-x"):
        what = f"{mode} {name}"
        into = os.path.join(work, name + mode)
        os.makedirs(into)
        began = time.monotonic()
        status, _, err = run(what, read_args(mode, path, into), work)
        said = err.decode("utf-8", "replace").split("\n")[0][:200]
        print(f"  {what}: {time.monotonic() - began:.1f} s, status {status}, "
              f"stderr {len(err)} bytes: {said}")
        check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
        check(says(err, name), f"{what}: no message names the archive: {err[:300]!r}")
        yield mode, into, err


def read_head(stream, size):
    """At least SIZE bytes from STREAM, or what it gives before its end."""
    head = b""
    while len(head) < size:
        chunk = stream.read1(65536)
        if not chunk:
            break
        head += chunk
    return head


OCTAL_OF_LETTER = {"a": 7, "b": 8, "t": 9, "n": 10, "v": 11, "f": 12, "r": 13}


def octal_escapes(text):
    r"""bsdtar's letter escapes (\a, \n...) as the octal ones (\007, \012)."""
    return re.sub(r"\\(\\|[abtnvfr])",
                  lambda m: m.group(0) if m.group(1) == "\\" else "\\%03o" % OCTAL_OF_LETTER[m.group(1)],
                  text)


def says(err, *parts):
    """Whether one line of ERR holds every one of PARTS: strings (escapes
    compared in their octal form) or member numbers."""
    text = octal_escapes(err.decode("utf-8", "replace"))

    def holds(line, part):
        if isinstance(part, int):
            return re.search(r"(?<![\w.])#?%d(?![\w.])" % part, line) is not None
        return part in line

    return any(all(holds(line, part) for part in parts) for line in text.split("\n"))


# --- Signals ----------------------------------------------------------------------------

def wait_signalled(what, process, number, sent_at):
    """Waits for a signalled qobtar: it ends by that signal within
    SIGNAL_LIMIT. Returns the seconds it took (None: it did not end)."""
    try:
        process.wait(timeout=SIGNAL_LIMIT)
    except subprocess.TimeoutExpired:
        check(False, f"{what}: still running {SIGNAL_LIMIT} s after signal {number}")
        return None
    took = time.monotonic() - sent_at
    print(f"  {what}: ended {took:.2f} s after signal {number}, status {process.returncode}")
    check(process.returncode == -number,
          f"{what}: status {process.returncode}, not ended by signal {number}")
    return took


def interrupt_when_stuck(what, args, cwd):
    """qobtar with ARGS, on an archive the library gets stuck on: still
    running after a second, it ends by SIGINT at once."""
    process = start(args, cwd)
    time.sleep(1)
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        wait_signalled(what, process, signal.SIGINT, time.monotonic())
    finish(what, process, timeout=1)


# --- FIFOs ------------------------------------------------------------------------------

def open_writer(fifo, process):
    """The writing end of FIFO once PROCESS opened it for reading; None when
    it never did."""
    deadline = time.monotonic() + HANG_LIMIT
    while time.monotonic() < deadline and process.poll() is None:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet
            time.sleep(0.01)
            continue
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return fd
    return None


class Drain:
    """Reads SOURCE to its end on a thread of its own: a FIFO (its path) or
    a pipe (a file object) that a run writes into."""

    def __init__(self, source):
        self._data = bytearray()
        self._thread = threading.Thread(target=self._drain, args=(source,), daemon=True)
        self._thread.start()

    def _drain(self, source):
        if isinstance(source, (str, bytes)):
            with open(source, "rb") as f:
                self._data.extend(f.read())
        else:
            self._data.extend(source.read())

    def result(self, timeout=HANG_LIMIT):
        """What came through, once the writer closed it (or TIMEOUT passed)."""
        self._thread.join(timeout)
        return bytes(self._data)


# --- A small disk -----------------------------------------------------------------------

@contextlib.contextmanager
def small_disk(work, size="1m", inodes=None):
    """A tmpfs of SIZE (and INODES, where given) at WORK/disk for the block;
    None where this machine allows none."""
    disk = os.path.join(work, "disk")
    os.makedirs(disk, exist_ok=True)
    options = "size=" + size + (f",nr_inodes={inodes}" if inodes else "")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", disk],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        print(f"  skipped: cannot mount a tmpfs at {disk}")
        yield None
        return
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", disk], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def remount_read_only(disk):
    subprocess.run(["mount", "-o", "remount,ro", disk], check=True)


def disk_reason(read_only):
    """The system's reason for a write that a small disk refuses."""
    return "Read-only file system" if read_only else "No space left on device"


# --- Stand-ins preloaded into qobtar ----------------------------------------------------

def build_shim(work, name, source, language="c"):
    """The shared library built in WORK from SOURCE (C, or C++ where
    LANGUAGE says so), for LD_PRELOAD; None, said, where no compiler for it
    is installed. A source that does not build is the test's failure."""
    if language == "c":
        compiler, suffix = shutil.which("cc") or shutil.which("gcc"), "c"
    else:
        compiler, suffix = shutil.which("c++") or shutil.which("g++"), "cpp"
    if not compiler:
        print(f"skipped: no {language} compiler for the {name} shim")
        return None
    source_path = os.path.join(work, f"{name}.{suffix}")
    library = os.path.join(work, f"lib{name}.so")
    write_bytes(source_path, source.encode())
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", library, source_path,
                            "-ldl"], capture_output=True, text=True)
    if built.returncode != 0:
        raise RuntimeError(f"the {name} shim does not build:\n{built.stderr}")
    return library


# pthread_create refused as when the system has no thread left, by what
# refusing_threads sets.
THREAD_REFUSAL = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* QOB_REFUSE_THREAD=N: the N-th call fails with EAGAIN; N+ : every call
   from the N-th on. QOB_THREAD_LOG: a file each call appends "s" (started)
   or "r" (refused) to. */
typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
static int calls;

static int refused(int call)
{
    const char *n = getenv("QOB_REFUSE_THREAD");
    if (!n || atoi(n) <= 0)
        return 0;
    return strchr(n, '+') ? call >= atoi(n) : call == atoi(n);
}

static void note(int refuse)
{
    const char *log = getenv("QOB_THREAD_LOG");
    if (!log)
        return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, refuse ? "r" : "s", 1) != 1) {
        }
        close(fd);
    }
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg)
{
    static create_fn real;
    if (!real)
        real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    int refuse = refused(__atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST));
    note(refuse);
    return refuse ? EAGAIN : real(thread, attr, start, arg);
}
"""


def build_thread_refusal(work):
    """THREAD_REFUSAL built in WORK (None, said, without a C compiler)."""
    return build_shim(work, "refuse_thread", THREAD_REFUSAL)


def refusing_threads(shim, n, onward=False, log=None):
    """The environment that preloads SHIM (build_thread_refusal's) refusing
    the N-th thread start, or with ONWARD every one from the N-th on; LOG,
    where given, notes each start."""
    extra = {"LD_PRELOAD": shim, "QOB_REFUSE_THREAD": f"{n}{'+' if onward else ''}"}
    if log:
        extra["QOB_THREAD_LOG"] = log
    return extra
