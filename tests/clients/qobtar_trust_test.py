#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would.

  qobtar_trust_test.py text QOBTAR
      names, link targets and library messages with terminal controls,
      C1 controls and bytes that are not UTF-8: what is listed, what is
      said, what lands on disk inside and outside the target.
  qobtar_trust_test.py damage QOBTAR
      a damaged header in the middle, a member without a usable name, a
      warning, a flipped bit, a cut or a wrong gzip trailer: each is said,
      naming the archive, with status 1 in -t and -x alike.
  qobtar_trust_test.py create QOBTAR
      a create interrupted, on a full disk, in a read-only directory, to
      standard output, of a file that changes while it is read: an earlier
      archive stays byte for byte; a replaced one keeps its mode; a link
      or a FIFO as the target; an archive's name as long as a name can be.
  qobtar_trust_test.py extract QOBTAR
      an extract interrupted mid-member (from a FIFO: qobtar blocked in a
      read) and on a full disk: the earlier file untouched or nothing,
      never a file that looks whole; qobtar ends soon after the signal.
      An earlier entry of another kind than the member, and names as long
      as a name can be: the tree GNU tar leaves; a member that cannot be
      made leaves the earlier entry.
  qobtar_trust_test.py loops QOBTAR
      archives on which the library makes no progress: an end with a
      message and status 1, and no flood on stderr.
  qobtar_trust_test.py ends QOBTAR
      tar read as tar: members after the end-of-archive marker are not
      read (-i reads on), junk after it is no damage, in plain and
      compressed archives alike, each compared with bsdtar's and GNU tar's
      trees; a compressed stream is still read to its end and checked:
      gzip members one after another, xz in many blocks, a damaged trailer
      after the marker.
  qobtar_trust_test.py memory QOBTAR
      archives made to exhaust the reader end with a message; archives that
      legitimately need much memory (xz -9e, zstd --long=27, 7z with a
      64 MiB dictionary) read under the default limit, and fail under a
      smaller one with a message that names --memory-limit; its forms.
  qobtar_trust_test.py bitflips QOBTAR
      single flipped bits in archives of every checked format
      (bench/bitflip.py with a modest number of flips).

Every run of qobtar is checked on the way: what it prints (stdout and
stderr) is UTF-8 with no control byte but the line feed, and stderr has
no blank line. Runs have no terminal, so no display is shown.

QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import base64
import contextlib
import gzip
import io
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import shutil
import threading
import time
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The layer's one way of checking, and its failures, with qobtar's other tests.
from qobtar_test import check, failures, read_bytes  # noqa: E402

SKIP = 77
HANG_LIMIT = 30  # seconds after which a run counts as hung
SIGNAL_LIMIT = 5  # seconds from a signal to the end, generously
MTIME = 1_000_000_000  # members' time
EARLIER_MTIME = 1_500_000_000  # an earlier file's time

QOBTAR = None


def write_bytes(path, data, mode=None, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


# --- Running qobtar and checking what it prints ------------------------------------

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


def env():
    return dict(os.environ, LC_ALL="C", PATH="/usr/bin:/bin")


def start(args, cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
    """qobtar in a session of its own, without a terminal."""
    return subprocess.Popen([QOBTAR, *args], cwd=cwd, env=env(), stdin=stdin, stdout=stdout,
                            stderr=subprocess.PIPE, start_new_session=True)


def finish(what, process, timeout=HANG_LIMIT, archive_out=False):
    """Waits for PROCESS (killed after TIMEOUT); checks what it printed
    (stdout only when it is not an archive: ARCHIVE_OUT). Returns (status, stdout, stderr); status None when it had to be killed."""
    try:
        out, err = process.communicate(timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        check(False, f"{what}: still running after {timeout} s; killed")
        status = None
    out = out or b""
    if not archive_out:
        check_printed(what, "stdout", out)
    check_printed(what, "stderr", err[:1 << 20])
    return status, out, err


def run(what, args, cwd, stdin=subprocess.DEVNULL):
    return finish(what, start(args, cwd, stdin=stdin))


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


def mount_tmpfs(where, size="1m"):
    """A small tmpfs at WHERE; False when this machine does not allow it."""
    os.makedirs(where, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", where],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        print(f"  skipped: cannot mount a tmpfs at {where}")
        return False
    return True


@contextlib.contextmanager
def small_disk(work):
    """A 1 MiB tmpfs at WORK/disk for the block; None where this machine
    allows none."""
    disk = os.path.join(work, "disk")
    os.makedirs(work)
    if not mount_tmpfs(disk):
        yield None
        return
    try:
        yield disk
    finally:
        unmount(disk)


def disk_reason(read_only):
    return "Read-only file system" if read_only else "No space left on device"


def remount_read_only(where):
    subprocess.run(["mount", "-o", "remount,ro", where], check=True)


def unmount(where):
    subprocess.run(["umount", "-l", where], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def listing(root):
    """Relative path -> (kind, content or target, mode, mtime) of everything
    below ROOT."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            key = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                found[key] = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                found[key] = ("file", read_bytes(path), stat.S_IMODE(st.st_mode), int(st.st_mtime))
            else:
                found[key] = ("other", stat.S_IFMT(st.st_mode))
    return found


def check_no_fake(what, root, members):
    """No file below ROOT at a member's name has its size and time without
    its content."""
    found = listing(root)
    for name, data in members.items():
        kind, *rest = found.get(name, ("absent",))
        if kind == "file" and len(rest[0]) == len(data) and rest[2] == MTIME and rest[0] != data:
            check(False, f"{what}: {name} has the member's size and time but not its content")


# --- Fixtures -------------------------------------------------------------------------

def tar_bytes(members, format=tarfile.USTAR_FORMAT):
    """A tar of MEMBERS: (name, data) or (name, data, kind, link target);
    names are bytes, written as they are."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=format, encoding="utf-8",
                      errors="surrogateescape") as tar:
        for member in members:
            name, data, kind, target = (tuple(member) + (tarfile.REGTYPE, b""))[:4]
            info = tarfile.TarInfo(name.decode("utf-8", "surrogateescape"))
            info.type = kind
            info.linkname = target.decode("utf-8", "surrogateescape")
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            info.mode = 0o644
            info.mtime = MTIME
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return buffer.getvalue()


def random_bytes(size, seed):
    import random
    return random.Random(seed).randbytes(size)


# --- text -------------------------------------------------------------------------------

# Member names and how the listing shows them (escapes in octal form; \a
# and \n as bsdtar writes them count the same).
NAMES = [
    (b"\x1b]0;pwned\x07\x1b[2J", r"\033]0;pwned\007\033[2J"),  # retitle, clear
    ("csi-\u009b2J".encode(), r"csi-\302\2332J"),  # C1 CSI
    (b"caf\xff", r"caf\377"),  # not UTF-8
    (b"two\nlines", r"two\012lines"),
    (b"del\x7f", r"del\177"),
    ("d\u00e9j\u00e0 \u263a".encode(), "d\u00e9j\u00e0 \u263a"),  # UTF-8 as it is
]
EVIL_TARGET = b"\x1b]0;pwned\x07gone"


def test_text(top):
    work = os.path.join(top, "work")
    outside = os.path.join(top, "outside")
    os.makedirs(work)
    os.makedirs(outside)

    # Names: listed escaped, extracted as they are.
    names = os.path.join(work, "names.tar")
    members = [(raw, b"content of %d\n" % i) for i, (raw, _) in enumerate(NAMES)]
    members.append((b"esc-link", b"", tarfile.SYMTYPE, EVIL_TARGET))
    write_bytes(names, tar_bytes(members))
    status, out, err = run("-t names", ["-y", "-tf", names], work)
    check(status == 0, f"-t names: status {status}, not 0: {err!r}")
    lines = octal_escapes(out.decode("utf-8", "replace")).split("\n")
    for raw, shown in NAMES:
        check(shown in lines, f"-t names: {raw!r} not listed as {shown!r}: {lines}")
    into = os.path.join(work, "names-into")
    os.makedirs(into)
    status, out, err = run("-x names", ["-y", "-xf", names, "-C", into], work)
    check(status == 0, f"-x names: status {status}, not 0: {err!r}")
    for i, (raw, _) in enumerate(NAMES):
        path = os.path.join(into.encode(), raw)
        check(os.path.isfile(path) and read_bytes(path) == b"content of %d\n" % i,
              f"-x names: {raw!r} not extracted as it is")
    link = os.path.join(into.encode(), b"esc-link")
    check(os.path.islink(link) and os.readlink(link) == EVIL_TARGET,
          "-x names: the link with escapes in its target not made as it is")

    # Library messages quoting an archive's text; an archive's own name.
    quoted = os.path.join(work, "quoted.tar")
    write_bytes(quoted, tar_bytes([(b"ok.txt", b"ok\n"),
                                   (b"hard", b"", tarfile.LNKTYPE, EVIL_TARGET)]))
    into = os.path.join(work, "quoted-into")
    os.makedirs(into)
    status, _, err = run("-x hard link to an escaped target", ["-y", "-xf", quoted, "-C", into], work)
    check(status == 1, f"-x hard link to an escaped target: status {status}, not 1")
    check(says(err, r"\033]0;pwned\007gone"),
          f"-x hard link to an escaped target: the target is not named, escaped: {err!r}")

    missing = os.path.join(work.encode(), b"\x1b[2Jmissing\xff.tar")
    for mode in ("-t", "-x"):
        status, _, err = run(f"{mode} of a missing archive with escapes in its name",
                             ["-y", mode + "f", missing.decode("utf-8", "surrogateescape")], work)
        check(status == 2, f"{mode} missing archive: status {status}, not 2")
        check(says(err, r"\033[2Jmissing\377.tar", "No such file or directory"),
              f"{mode} missing archive: its escaped name and the reason not said: {err!r}")

    # A library message that ends with a line feed: "ZIP uncompressed data
    # is wrong size (...)\n".
    wrong = os.path.join(work, "wrong-size.zip")
    with zipfile.ZipFile(wrong, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("sized.txt", b"hello" * 100)
        z.writestr("after.txt", b"after\n")
    data = bytearray(read_bytes(wrong))
    struct.pack_into("<I", data, 22, 499)  # the local header's size
    central = data.index(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 499)
    write_bytes(wrong, data)
    for mode in ("-t", "-x"):
        args = ["-y", mode + "f", wrong] + (["-C", into] if mode == "-x" else [])
        status, _, err = run(f"{mode} wrong-size.zip", args, work)
        check(status == 1, f"{mode} wrong-size.zip: status {status}, not 1")
        check(says(err, "sized.txt"), f"{mode} wrong-size.zip: the member not named: {err!r}")

    check(os.listdir(outside) == [], f"text: written outside the target: {os.listdir(outside)}")


# --- damage -----------------------------------------------------------------------------

def damaged_header():
    data = bytearray(tar_bytes([(b"first.txt", b"1\n"), (b"second.txt", b"2" * 100),
                                (b"third.txt", b"3\n")]))
    data[1024 + 148] ^= 1  # the second header's checksum
    return bytes(data)


def empty_name():
    return tar_bytes([(b"first.txt", b"1\n"), (b"", b"nameless\n"), (b"third.txt", b"3\n")])


def unconvertible_name():
    """A pax header whose path is not UTF-8 (and says it is): libarchive
    warns that it cannot convert it."""
    data = tar_bytes([(b"first.txt", b"1\n"), ("second-\u00e9.txt".encode(), b"2\n"),
                      (b"third.txt", b"3\n")], format=tarfile.PAX_FORMAT)
    record = b"path=second-\xc3\xa9.txt\n"
    return data.replace(record, b"path=second-\xff\xfe.txt\n", 1)


# The gzip fixtures: stored deflate blocks, so a flipped bit in the member
# changes one byte of the data and nothing but the CRC-32 can tell.
GZ_DATA = bytes(range(256)) * 1024


def gz_tar():
    return gzip.compress(tar_bytes([(b"first.txt", b"1\n"), (b"data.bin", GZ_DATA),
                                    (b"third.txt", b"3\n")]), compresslevel=0, mtime=0)


def gz_flipped():
    data = bytearray(gz_tar())
    data[data.index(GZ_DATA[:256]) + 1000] ^= 0x10
    return bytes(data)


def gz_cut(keep):
    data = gz_tar()
    return data[:keep(len(data))]


def gz_trailer(offset, delta):
    data = bytearray(gz_tar())
    struct.pack_into("<I", data, len(data) - offset,
                     (struct.unpack_from("<I", data, len(data) - offset)[0] + delta) & 0xFFFFFFFF)
    return bytes(data)


# name, bytes, what a message must hold besides the archive's name (any one
# of them: the name before the member or its number), members that must
# still be listed and extracted.
DAMAGE = [
    ("bad-header.tar", damaged_header, ("first.txt", 2), ["first.txt", "third.txt"]),
    ("empty-name.tar", empty_name, ("first.txt", 2), ["first.txt", "third.txt"]),
    ("unconvertible-name.tar", unconvertible_name, ("first.txt", 2, "second-"),
     ["first.txt", "third.txt"]),
    ("flipped-bit.tar.gz", gz_flipped, ("",), ["first.txt", "third.txt"]),
    ("cut-in-member.tar.gz", lambda: gz_tar()[:gz_tar().index(GZ_DATA[:256]) + len(GZ_DATA) // 2], ("",),
     ["first.txt"]),
    ("cut-trailer.tar.gz", lambda: gz_cut(lambda n: n - 4), ("",), ["first.txt"]),
    ("no-trailer.tar.gz", lambda: gz_cut(lambda n: n - 8), ("",), ["first.txt"]),
    ("bad-length.tar.gz", lambda: gz_trailer(4, 1), ("",), ["first.txt", "data.bin", "third.txt"]),
    ("bad-crc.tar.gz", lambda: gz_trailer(8, 1), ("",), ["first.txt", "data.bin", "third.txt"]),
]


def test_damage(top):
    work = os.path.join(top, "work")
    outside = os.path.join(top, "outside")
    os.makedirs(work)
    os.makedirs(outside)
    for name, make, position, survivors in DAMAGE:
        path = os.path.join(work, name)
        write_bytes(path, make())
        into = os.path.join(work, name + "-into")
        os.makedirs(into)
        for mode in ("-t", "-x"):
            what = f"{mode} {name}"
            args = ["-y", mode + "f", path] + (["-C", into] if mode == "-x" else [])
            status, out, err = run(what, args, work)
            check(status == 1, f"{what}: status {status}, not 1: {err!r}")
            check(any(says(err, name, part) for part in position),
                  f"{what}: no message names the archive"
                  + (f" and the member's position ({' or '.join(map(str, position))})"
                     if position != ("",) else "")
                  + f": {err!r}")
            if mode == "-t":
                listed = out.decode("utf-8", "replace").split("\n")
                for member in survivors:
                    check(member in listed, f"{what}: {member} not listed: {listed}")
        for member in survivors:
            check(os.path.isfile(os.path.join(into, member)), f"-x {name}: {member} not extracted")
        if name.startswith("cut-in-member"):
            check_no_fake(f"-x {name}", into, {"data.bin": GZ_DATA})
    check(os.listdir(outside) == [], f"damage: written outside the target: {os.listdir(outside)}")


# --- create -----------------------------------------------------------------------------

EARLIER_ARCHIVE = b"the earlier archive, not to be lost\n" * 50


def wait_for_change(directory, target, before_names, before_stat, process, limit=20):
    """Waits until DIRECTORY gains an entry or TARGET changes: the create is
    under way. False when PROCESS ended first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        st = os.stat(target)
        if set(os.listdir(directory)) != before_names or (st.st_size, st.st_mtime_ns) != before_stat:
            return True
        time.sleep(0.01)
    return False


def create_interrupted(top, number):
    """A .tar.xz of a few MiB of random data (slow to compress) over an
    earlier archive; signal NUMBER once the create is under way."""
    what = f"create interrupted by signal {number}"
    work = os.path.join(top, f"create-signal-{number}")
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir)
    write_bytes(os.path.join(work, "big.bin"), random_bytes(6 << 20, number))
    target = os.path.join(out_dir, "backup.tar.xz")
    write_bytes(target, EARLIER_ARCHIVE, mode=0o640, mtime=EARLIER_MTIME)
    before = listing(out_dir)
    st = os.stat(target)
    process = start(["-y", "-cf", target, "big.bin"], work)
    if not wait_for_change(out_dir, target, set(before), (st.st_size, st.st_mtime_ns), process):
        check(False, f"{what}: the create ended or never started: {process.poll()}")
        finish(what, process)
        return
    time.sleep(0.3)  # into the member
    process.send_signal(number)
    wait_signalled(what, process, number, time.monotonic())
    finish(what, process)
    after = listing(out_dir)
    check(after == before, f"{what}: the directory changed: "
          + ", ".join(f"{n}: {str(after.get(n))[:60]}" for n in sorted(set(before) | set(after))
                      if before.get(n) != after.get(n)))


def create_to_stdout_interrupted(top):
    """To a pipe that qobtar fills and blocks on: the signal comes mid-member
    for certain. What it wrote must read as truncated."""
    what = "create to standard output interrupted"
    work = os.path.join(top, "create-stdout")
    os.makedirs(work)
    write_bytes(os.path.join(work, "big.bin"), random_bytes(4 << 20, 7))
    process = start(["-y", "-cf", "-", "big.bin"], work)
    head = b""
    while len(head) < 100_000:
        chunk = process.stdout.read1(65536) if hasattr(process.stdout, "read1") else process.stdout.read(65536)
        if not chunk:
            break
        head += chunk
    process.send_signal(signal.SIGINT)
    sent = time.monotonic()
    rest = bytearray()
    reader = threading.Thread(target=lambda: rest.extend(process.stdout.read()))
    reader.start()
    wait_signalled(what, process, signal.SIGINT, sent)
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    reader.join()
    err = process.stderr.read()
    check_printed(what, "stderr", err)
    written = head + bytes(rest)
    try:
        with tarfile.open(fileobj=io.BytesIO(written)) as tar:
            for member in tar:
                if member.isfile():
                    tar.extractfile(member).read()
        check(False, f"{what}: the {len(written)} bytes written read as a whole archive")
    except (tarfile.TarError, EOFError):
        pass


def create_changing_file(top, change):
    """A file that shrinks or grows while qobtar reads it (blocked on a full
    pipe mid-member): named, status 1."""
    what = f"create of a file that {change} while read"
    work = os.path.join(top, "create-" + change)
    os.makedirs(work)
    victim = os.path.join(work, "victim.bin")
    write_bytes(victim, random_bytes(2 << 20, 9))
    process = start(["-y", "-cf", "-", "victim.bin"], work)
    head = b""
    while len(head) < 100_000:
        chunk = process.stdout.read1(65536)
        if not chunk:
            break
        head += chunk
    if change == "shrinks":
        os.truncate(victim, 1 << 20)
    else:
        with open(victim, "ab") as f:
            f.write(b"more" * 65536)
    status, _, err = finish(what, process, archive_out=True)
    check(status == 1, f"{what}: status {status}, not 1")
    check(says(err, "victim.bin"), f"{what}: the file not named: {err!r}")


def create_on_small_disk(top, read_only, name="backup.tar", threads=None):
    what = "create in a read-only directory" if read_only else "create on a full disk"
    what += f" ({name}" + (f", {threads} threads)" if threads else ")")
    work = os.path.join(top, f"create-{'ro' if read_only else 'full'}-{name}")
    with small_disk(work) as disk:
        if disk is None:
            return
        target = os.path.join(disk, name)
        write_bytes(target, EARLIER_ARCHIVE, mode=0o600, mtime=EARLIER_MTIME)
        write_bytes(os.path.join(work, "big.bin"), random_bytes(2 << 20, 3))
        if read_only:
            remount_read_only(disk)
        before = listing(disk)
        options = [f"--threads={threads}"] if threads else []
        status, _, err = run(what, ["-y", *options, "-cf", target, "big.bin"], work)
        check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
        reason = disk_reason(read_only)
        check(says(err, reason), f"{what}: the reason ({reason}) not said: {err!r}")
        check(says(err, name), f"{what}: the archive not named: {err!r}")
        after = listing(disk)
        check(after == before, f"{what}: the directory changed: {sorted(after)} "
              + ("(the earlier archive changed)" if after.get(name) != before[name] else ""))


def compressible_bytes(size, seed):
    """Bytes every compressor takes time over: base64 of noise."""
    return base64.b64encode(random_bytes(size * 3 // 4, seed))[:size]


def create_interrupted_threaded(top, suffix, number):
    """A create of SUFFIX on several threads, stopped once data reaches the
    temporary, signalled while stopped and let go: wherever each thread
    was, qobtar ends by the signal soon and leaves the directory as it was."""
    what = f"create of {suffix} on 2 threads interrupted by signal {number}"
    work = os.path.join(top, f"create-threads-{suffix}-{number}")
    out_dir = os.path.join(work, "out")
    os.makedirs(out_dir)
    write_bytes(os.path.join(work, "big.bin"), compressible_bytes(96 << 20, number))
    target = os.path.join(out_dir, "backup" + suffix)
    write_bytes(target, EARLIER_ARCHIVE, mode=0o640, mtime=EARLIER_MTIME)
    before = listing(out_dir)
    process = start(["-y", "--threads=2", "-cf", target, "big.bin"], work)
    deadline = time.monotonic() + HANG_LIMIT
    stopped = False
    while time.monotonic() < deadline and process.poll() is None:
        temporaries = [n for n in os.listdir(out_dir) if n not in before]
        if any(os.path.getsize(os.path.join(out_dir, n)) > 0 for n in temporaries
               if os.path.exists(os.path.join(out_dir, n))):
            os.kill(process.pid, signal.SIGSTOP)
            stopped = True
            break
        time.sleep(0.002)
    if not check(stopped and process.poll() is None,
                 f"{what}: the create ended before data was written: {process.poll()}"):
        os.kill(process.pid, signal.SIGCONT)
        finish(what, process)
        return
    process.send_signal(number)
    sent = time.monotonic()
    os.kill(process.pid, signal.SIGCONT)
    wait_signalled(what, process, number, sent)
    finish(what, process)
    after = listing(out_dir)
    check(after == before, f"{what}: the directory changed: "
          + ", ".join(f"{n}: {str(after.get(n))[:60]}" for n in sorted(set(before) | set(after))
                      if before.get(n) != after.get(n)))


def create_into_stalled_fifo(top, suffix):
    """A create of SUFFIX on several threads into a FIFO that stops being
    read: the writer thread blocks on it. A signal still ends qobtar within
    a second or so, and what came through does not read as a whole archive."""
    what = f"create of {suffix} on 2 threads into a stalled FIFO"
    work = os.path.join(top, f"create-fifo-{suffix}")
    os.makedirs(work)
    write_bytes(os.path.join(work, "big.bin"), random_bytes(8 << 20, 12))
    fifo = os.path.join(work, "out" + suffix)
    os.mkfifo(fifo)
    process = start(["-y", "--threads=2", "-cf", fifo, "big.bin"], work)
    head = b""
    with open(fifo, "rb") as pipe:
        while len(head) < 200_000:
            chunk = pipe.read1(65536)
            if not chunk:
                break
            head += chunk
        time.sleep(0.2)  # every buffer fills; the writer blocks
        process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        wait_signalled(what, process, signal.SIGINT, sent)
        written = head + pipe.read()
    finish(what, process, archive_out=True)
    check(not reads_whole(written, suffix),
          f"{what}: the {len(written)} bytes written read as a whole archive")


def reads_whole(data, suffix):
    """Whether DATA, a SUFFIX archive, decompresses whole and its tar reads
    to the end."""
    tool = {".tar.gz": "gzip", ".tar.zst": "zstd"}[suffix]
    done = subprocess.run([tool, "-dc"], input=data, capture_output=True)
    if done.returncode != 0:
        return False
    try:
        with tarfile.open(fileobj=io.BytesIO(done.stdout)) as tar:
            for member in tar:
                if member.isfile():
                    tar.extractfile(member).read()
        return True
    except (tarfile.TarError, EOFError):
        return False


def create_replacing(top):
    """A replaced archive keeps its mode; a link as the target replaces the
    file it names; a FIFO as the target is written to."""
    work = os.path.join(top, "create-replace")
    os.makedirs(os.path.join(work, "real"))
    write_bytes(os.path.join(work, "member.txt"), b"member\n")

    def members(data):
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            return [(m.name, tar.extractfile(m).read()) for m in tar if m.isfile()]

    plain = os.path.join(work, "plain.tar")
    write_bytes(plain, EARLIER_ARCHIVE, mode=0o600)
    status, _, err = run("create over a 0600 archive", ["-y", "-cf", plain, "member.txt"], work)
    check(status == 0, f"create over a 0600 archive: status {status}: {err!r}")
    check(stat.S_IMODE(os.stat(plain).st_mode) == 0o600,
          f"create over a 0600 archive: mode now {stat.S_IMODE(os.stat(plain).st_mode):o}")
    check(members(read_bytes(plain)) == [("member.txt", b"member\n")],
          "create over a 0600 archive: the new archive does not hold member.txt")

    real = os.path.join(work, "real", "named.tar")
    write_bytes(real, EARLIER_ARCHIVE, mode=0o640)
    link = os.path.join(work, "link.tar")
    os.symlink("real/named.tar", link)
    status, _, err = run("create through a link", ["-y", "-cf", link, "member.txt"], work)
    check(status == 0, f"create through a link: status {status}: {err!r}")
    check(os.path.islink(link) and os.readlink(link) == "real/named.tar",
          "create through a link: the link itself was replaced")
    check(os.path.isfile(real) and members(read_bytes(real)) == [("member.txt", b"member\n")],
          "create through a link: the file it names does not hold the new archive")
    check(stat.S_IMODE(os.stat(real).st_mode) == 0o640, "create through a link: mode not kept")
    check(sorted(os.listdir(os.path.join(work, "real"))) == ["named.tar"],
          f"create through a link: left behind: {os.listdir(os.path.join(work, 'real'))}")

    fifo = os.path.join(work, "pipe.tar")
    os.mkfifo(fifo)
    received = bytearray()

    def drain():
        with open(fifo, "rb") as f:
            received.extend(f.read())

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    status, _, err = run("create into a FIFO", ["-y", "-cf", fifo, "member.txt"], work)
    reader.join(HANG_LIMIT)
    check(status == 0, f"create into a FIFO: status {status}: {err!r}")
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "create into a FIFO: the FIFO was replaced")
    try:
        check(members(bytes(received)) == [("member.txt", b"member\n")],
              "create into a FIFO: what came through is not the archive")
    except tarfile.TarError as e:
        check(False, f"create into a FIFO: what came through does not read: {e}")
    check(sorted(os.listdir(work)) == ["link.tar", "member.txt", "pipe.tar", "plain.tar", "real"],
          f"create: left behind: {sorted(os.listdir(work))}")


def create_long_name(top):
    """An archive whose name is 250 bytes long, over an earlier one: its
    temporary's name still fits."""
    what = "create of a 250-byte archive name"
    work = os.path.join(top, "create-long")
    os.makedirs(work)
    write_bytes(os.path.join(work, "member.txt"), b"member\n")
    name = "a" * 246 + ".tar"
    write_bytes(os.path.join(work, name), EARLIER_ARCHIVE)
    status, _, err = run(what, ["-y", "-cf", name, "member.txt"], work)
    check(status == 0 and not err, f"{what}: status {status}: {err!r}")
    with tarfile.open(os.path.join(work, name)) as tar:
        check(tar.getnames() == ["member.txt"], f"{what}: holds {tar.getnames()}")
    check(sorted(os.listdir(work)) == sorted([name, "member.txt"]),
          f"{what}: left behind: {sorted(n[:20] for n in os.listdir(work))}")


def create_special_files(top):
    """Directories holding FIFOs that nobody writes, beside files that are
    not in the cache (where the file system keeps one), so that qobtar
    reads ahead of its walk: neither the walk nor what reads ahead may wait
    on a FIFO, and the archive holds the members GNU tar writes, of the
    same kinds."""
    what = "create of directories with FIFOs"
    work = os.path.join(top, "create-special")
    tree = os.path.join(work, "tree")
    names = []
    for directory in ("one", "two", "three"):
        os.makedirs(os.path.join(tree, directory))
        os.mkfifo(os.path.join(tree, directory, "pipe"))
        names += [os.path.join(directory, "f%02d.txt" % i) for i in range(40)]
    for name in names:
        path = os.path.join(tree, name)
        with open(path, "wb") as f:
            f.write(name.encode() * 500)
            f.flush()
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    status, _, err = run(what, ["-y", "-czf", "q.tar.gz", "tree"], work)
    if not check(status == 0 and not err, f"{what}: status {status}: {err!r}"):
        return
    gnu = subprocess.run(["tar", "-czf", "g.tar.gz", "tree"], cwd=work, capture_output=True)
    if not check(gnu.returncode == 0, f"{what}: GNU tar: {gnu.stderr!r}"):
        return

    def kinds(name):
        with tarfile.open(os.path.join(work, name)) as tar:
            return sorted((m.name.rstrip("/"), m.type) for m in tar.getmembers())

    check(kinds("q.tar.gz") == kinds("g.tar.gz"),
          f"{what}: {kinds('q.tar.gz')[:8]} where GNU tar writes {kinds('g.tar.gz')[:8]}")


def create_metadata(top):
    """What a file holds beside its bytes (extended attributes, an ACL, a
    directory's default ACL, the nodump flag, holes), at the top of a tree
    and below a path longer than one system call takes: each member as
    bsdtar writes it, and with what was set."""
    what = "create of files' metadata"
    if os.geteuid() != 0 or not shutil.which("bsdtar") or not shutil.which("setfacl"):
        print(f"skipped: {what} needs root, bsdtar and setfacl")
        return
    work = os.path.join(top, "create-metadata")
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    # Each part of the deep path is short; the whole is past PATH_MAX.
    deep = "/".join(["d" * 200] * 22)
    places = [os.open(tree, os.O_RDONLY | os.O_DIRECTORY)]
    try:
        for part in deep.split("/"):
            os.mkdir(part, dir_fd=places[-1])
            places.append(os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=places[-1]))
        for place in (places[0], places[-1]):
            here = f"/proc/self/fd/{place}"
            with open(os.path.join(here, "file"), "wb") as f:
                f.write(b"bytes and more\n" * 100)
            with open(os.path.join(here, "holes"), "wb") as f:
                f.seek(1 << 20)
                f.write(b"end")
            os.mkdir(os.path.join(here, "dir"))
            os.mkfifo(os.path.join(here, "pipe"))
            os.symlink("file", os.path.join(here, "link"))
            for name in ("file", "holes", "dir"):
                os.setxattr(os.path.join(here, name), "user.note", name.encode() * 3)
            for acl, name in ((["-m", "u:nobody:r"], "file"), (["-m", "u:nobody:rw"], "pipe"),
                              (["-d", "-m", "u:nobody:rx"], "dir")):
                subprocess.run(["setfacl"] + acl + [name], cwd=here, check=True,
                               capture_output=True)
            subprocess.run(["chattr", "+d", "file"], cwd=here, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"skipped: {what}: this file system does not keep them: {e}")
        return
    finally:
        for place in places:
            os.close(place)
    status, _, err = run(what, ["-y", "-cf", "q.tar", "tree"], work)
    if not check(status == 0 and not err, f"{what}: status {status}: {err[-300:]!r}"):
        return
    done = subprocess.run(["bsdtar", "-cf", "b.tar", "tree"], cwd=work, capture_output=True)
    if not check(done.returncode == 0, f"{what}: bsdtar: {done.stderr[-300:]!r}"):
        return

    def members(name):
        kept = ("SCHILY.xattr.", "LIBARCHIVE.xattr.", "SCHILY.acl.", "SCHILY.fflags")
        found = {}
        with tarfile.open(os.path.join(work, name)) as tar:
            for m in tar.getmembers():
                data = tar.extractfile(m).read() if m.isreg() else None
                found[m.name.rstrip("/")] = {
                    "type": m.type, "mode": m.mode, "link": m.linkname, "data": data,
                    "sparse": m.sparse,
                    "pax": {k: v for k, v in m.pax_headers.items() if k.startswith(kept)}}
        return found

    ours, theirs = members("q.tar"), members("b.tar")
    for name in sorted(set(ours) | set(theirs)):
        short = name if len(name) < 60 else f"...{name[-40:]}"
        check(ours.get(name) == theirs.get(name),
              f"{what}: {short}: {ours.get(name)!r:.400} where bsdtar writes "
              f"{theirs.get(name)!r:.400}")
    for where in ("tree", "tree/" + deep):
        got = {n[len(where) + 1:]: m for n, m in ours.items()
               if n.startswith(where + "/") and "/" not in n[len(where) + 1:]}
        expected = ["dir", "file", "holes", "link", "pipe"] + (["d" * 200] if where == "tree" else [])
        if not check(sorted(got) == sorted(expected),
                     f"{what}: {where[-30:]} holds {sorted(got)}"):
            continue
        for name in ("file", "holes", "dir"):
            check(got[name]["pax"].get("SCHILY.xattr.user.note") == name * 3,
                  f"{what}: {where[-30:]}/{name}: no attribute: {got[name]['pax']}")
        check("user:nobody:r--" in got["file"]["pax"].get("SCHILY.acl.access", ""),
              f"{what}: {where[-30:]}/file: no ACL: {got['file']['pax']}")
        check("user:nobody:rw-" in got["pipe"]["pax"].get("SCHILY.acl.access", ""),
              f"{what}: {where[-30:]}/pipe: no ACL: {got['pipe']['pax']}")
        check("user:nobody:r-x" in got["dir"]["pax"].get("SCHILY.acl.default", ""),
              f"{what}: {where[-30:]}/dir: no default ACL: {got['dir']['pax']}")
        check("nodump" in got["file"]["pax"].get("SCHILY.fflags", ""),
              f"{what}: {where[-30:]}/file: no nodump flag: {got['file']['pax']}")
        check(got["holes"]["sparse"], f"{what}: {where[-30:]}/holes: stored without its holes")


def test_create(top):
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        create_interrupted(top, number)
    create_to_stdout_interrupted(top)
    for change in ("shrinks", "grows"):
        create_changing_file(top, change)
    for read_only in (False, True):
        create_on_small_disk(top, read_only)
    # The compression layer's writers: a write error in a codec thread.
    for name in ("backup.tar.gz", "backup.tar.zst", "backup.tar.xz", "backup.tar.bz2"):
        create_on_small_disk(top, False, name, threads=2)
    for suffix in (".tar.gz", ".tar.zst"):
        create_interrupted_threaded(top, suffix, signal.SIGINT)
        create_into_stalled_fifo(top, suffix)
    create_interrupted_threaded(top, ".tar.gz", signal.SIGTERM)
    create_replacing(top)
    create_long_name(top)
    if shutil.which("tar"):
        create_special_files(top)
    create_metadata(top)


# --- extract ----------------------------------------------------------------------------

MEMBER_SIZE = 1 << 20


def open_writer(fifo, process):
    """The writing end of FIFO once PROCESS opened it for reading; None when
    it never did."""
    import fcntl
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


def extract_interrupted(top, signals, earlier, compressor=None):
    """qobtar -x from a FIFO fed a member's first half, then SIGNALS: the
    earlier file untouched (EARLIER) or nothing. COMPRESSOR: the archive is
    compressed, and its decoding thread waits for input when the signal
    comes."""
    what = "extract interrupted by " + "+".join(signal.Signals(n).name for n in signals) \
        + (" over an earlier file" if earlier else "") + (f" ({compressor})" if compressor else "")
    work = os.path.join(top, "extract-" + "-".join(str(n) for n in signals) + ("-earlier" if earlier else "")
                        + (compressor or ""))
    into = os.path.join(work, "into")
    os.makedirs(into)
    data = random_bytes(MEMBER_SIZE, 5)
    archive = tar_bytes([(b"done.txt", b"complete\n"), (b"member.bin", data)])
    if compressor == "gzip":
        archive = gzip.compress(archive, compresslevel=1, mtime=0)
    elif compressor == "xz":
        import lzma
        archive = lzma.compress(archive, preset=0)
    if earlier:
        write_bytes(os.path.join(into, "member.bin"), b"earlier\n", mode=0o600, mtime=EARLIER_MTIME)
    fifo = os.path.join(work, "in.tar")
    os.mkfifo(fifo)
    process = start(["-y", "-xf", fifo, "-C", into], work)
    feed = open_writer(fifo, process)
    if feed is None:
        check(False, f"{what}: qobtar never opened the FIFO (status {process.poll()})")
        finish(what, process)
        return None
    try:
        try:
            os.write(feed, archive[:1024 + 512 + MEMBER_SIZE // 2])
        except BrokenPipeError:
            check(False, f"{what}: qobtar stopped reading before the member's middle")
        time.sleep(0.5)  # qobtar has read what it was given and waits for more
        for i, number in enumerate(signals):
            if i:
                time.sleep(0.05)
            process.send_signal(number)
        took = wait_signalled(what, process, signals[-1], time.monotonic())
    finally:
        os.close(feed)  # lets a qobtar that ignored the signal go on
    finish(what, process)
    after = listing(into)
    if len(signals) > 1:
        # A second signal ends it at once, after the same clean-up.
        left = [n for n in after if n not in ("done.txt", "member.bin")]
        check(not left, f"{what}: left behind: {left}")
        check_no_fake(what, into, {"member.bin": data})
        return took
    expected = {"done.txt": ("file", b"complete\n", 0o644, MTIME)}
    if earlier:
        expected["member.bin"] = ("file", b"earlier\n", 0o600, EARLIER_MTIME)
    check(after == expected, f"{what}: on disk: "
          + ", ".join(f"{n}: {str(after.get(n))[:70]}" for n in sorted(set(after) | set(expected))
                      if after.get(n) != expected.get(n)))
    check_no_fake(what, into, {"member.bin": data})
    return took


def extract_on_small_disk(top, read_only):
    what = "extract into a read-only directory" if read_only else "extract on a full disk"
    work = os.path.join(top, "extract-ro" if read_only else "extract-full")
    with small_disk(work) as disk:
        if disk is None:
            return
        big = random_bytes(2 << 20, 11)
        archive = os.path.join(work, "big.tar")
        write_bytes(archive, tar_bytes([(b"member.bin", big), (b"fresh.bin", big[::-1])]))
        write_bytes(os.path.join(disk, "member.bin"), b"earlier\n", mode=0o600, mtime=EARLIER_MTIME)
        if read_only:
            remount_read_only(disk)
        before = listing(disk)
        status, _, err = run(what, ["-y", "-xf", archive, "-C", disk], work)
        check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
        reason = disk_reason(read_only)
        check(says(err, reason), f"{what}: the reason ({reason}) not said: {err!r}")
        check(says(err, "member.bin"), f"{what}: the member not named: {err!r}")
        after = listing(disk)
        check(after == before, f"{what}: on disk: "
              + ", ".join(f"{n}: {str(after.get(n))[:70]}" for n in sorted(set(after) | set(before))
                          if after.get(n) != before.get(n)))
        check_no_fake(what, disk, {"member.bin": big, "fresh.bin": big[::-1]})


def tree(root):
    """Relative path -> (kind, content or target, mode, mtime) of everything
    below ROOT, directories and special files included."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            key = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                found[key] = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                found[key] = ("file", read_bytes(path), stat.S_IMODE(st.st_mode), int(st.st_mtime),
                              st.st_nlink)
            else:
                found[key] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), int(st.st_mtime),
                              os.major(st.st_rdev), os.minor(st.st_rdev))
    return found


def member(name, kind, payload=b""):
    """A member for tar_bytes: data for a file, the target for a link."""
    if kind == tarfile.REGTYPE:
        return (name, payload)
    return (name, b"", kind, payload)


def special_tar(members):
    """A tar of MEMBERS as member() makes them, directories 0755, devices
    1,3 (/dev/null's numbers)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data, *rest in members:
            kind, target = (tuple(rest) + (tarfile.REGTYPE, b""))[:2]
            info = tarfile.TarInfo(name.decode())
            info.type = kind
            info.linkname = target.decode()
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.mtime = MTIME
            info.devmajor, info.devminor = 1, 3
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return buffer.getvalue()


def earlier_file(d):
    write_bytes(os.path.join(d, "x"), b"earlier\n", mode=0o600, mtime=EARLIER_MTIME)


def earlier_directory(d, full=False):
    os.mkdir(os.path.join(d, "x"))
    if full:
        write_bytes(os.path.join(d, "x", "inside"), b"kept\n")


def earlier_link(d):
    os.mkdir(os.path.join(d, "real"))
    os.symlink("real", os.path.join(d, "x"))


def earlier_special(kind):
    def make(d):
        if kind == stat.S_IFIFO:
            os.mkfifo(os.path.join(d, "x"))
        else:
            os.mknod(os.path.join(d, "x"), 0o644 | kind, os.makedev(1, 3))
    return make


# An earlier entry named x, and what the archive has there.
KIND_CHANGES = [
    ("a file where the archive has a directory", earlier_file,
     [member(b"x", tarfile.DIRTYPE), member(b"x/f", tarfile.REGTYPE, b"inside\n")]),
    ("a file where the archive has an empty directory", earlier_file,
     [member(b"x", tarfile.DIRTYPE)]),
    ("a file where the archive has a FIFO", earlier_file, [member(b"x", tarfile.FIFOTYPE)]),
    ("a file where the archive has a device", earlier_file, [member(b"x", tarfile.CHRTYPE)]),
    ("a file where the archive has a symlink", earlier_file,
     [member(b"x", tarfile.SYMTYPE, b"elsewhere")]),
    ("a file where the archive has a hard link", earlier_file,
     [member(b"y", tarfile.REGTYPE, b"linked\n"), member(b"x", tarfile.LNKTYPE, b"y")]),
    ("an empty directory where the archive has a file", earlier_directory,
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("an empty directory where the archive has a symlink", earlier_directory,
     [member(b"x", tarfile.SYMTYPE, b"elsewhere")]),
    ("a full directory where the archive has a file", lambda d: earlier_directory(d, True),
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a full directory where the archive has a FIFO", lambda d: earlier_directory(d, True),
     [member(b"x", tarfile.FIFOTYPE)]),
    ("a symlink to a directory where the archive has a directory", earlier_link,
     [member(b"x", tarfile.DIRTYPE), member(b"x/f", tarfile.REGTYPE, b"inside\n")]),
    ("a symlink where the archive has a file", earlier_link,
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a FIFO where the archive has a file", earlier_special(stat.S_IFIFO),
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a device where the archive has a file", earlier_special(stat.S_IFCHR),
     [member(b"x", tarfile.REGTYPE, b"new\n")]),
    ("a device where the archive has a directory", earlier_special(stat.S_IFCHR),
     [member(b"x", tarfile.DIRTYPE)]),
]


def extract_over_other_kinds(top):
    """Each change of kind: qobtar leaves the tree GNU tar leaves, and fails
    where GNU tar fails."""
    if not shutil.which("tar"):
        print("  skipped: no GNU tar to compare changes of kind with")
        return
    for number, (what, make_earlier, members) in enumerate(KIND_CHANGES):
        if os.geteuid() != 0 and any(m[2:3] == (tarfile.CHRTYPE,) for m in members) \
                or os.geteuid() != 0 and "device" in what:
            continue  # devices are root's to make
        what = "extract over " + what
        work = os.path.join(top, f"kinds-{number}")
        archive = os.path.join(work, "a.tar")
        os.makedirs(work)
        write_bytes(archive, special_tar(members))
        trees = {}
        for tool in ("gnu", "qobtar"):
            into = os.path.join(work, tool)
            os.mkdir(into)
            make_earlier(into)
            for directory, dirs, files in os.walk(into):  # the same times in both trees
                for name in dirs + files:
                    os.utime(os.path.join(directory, name), (EARLIER_MTIME, EARLIER_MTIME),
                             follow_symlinks=False)
            if tool == "gnu":
                done = subprocess.run(["tar", "-xf", archive, "-C", into], env=env(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                status, err = done.returncode, done.stderr
            else:
                status, _, err = run(what, ["-y", "-xf", archive, "-C", into], work)
            trees[tool] = (status, tree(into))
            if tool == "qobtar":
                check(status in (0, 1), f"{what}: status {status}: {err!r}")
                check(status == 0 or says(err, "x"), f"{what}: the member not named: {err!r}")
        (gnu_status, gnu_tree), (status, found) = trees["gnu"], trees["qobtar"]
        check((status == 0) == (gnu_status == 0),
              f"{what}: status {status} where GNU tar's is {gnu_status}")
        check(found == gnu_tree, f"{what}: on disk: "
              + ", ".join(f"{n}: {str(found.get(n))[:60]} (GNU tar: {str(gnu_tree.get(n))[:60]})"
                          for n in sorted(set(found) | set(gnu_tree))
                          if found.get(n) != gnu_tree.get(n)))


def extract_cannot_make(top):
    """A member that cannot be made (no inode left) leaves the entry of
    another kind it would replace, where GNU tar removes it first."""
    what = "extract with no inode left"
    work = os.path.join(top, "extract-inodes")
    disk = os.path.join(work, "disk")
    os.makedirs(work)
    if not mount_tmpfs(disk, "1m,nr_inodes=8"):
        return
    try:
        for name in ("x", "y", "z"):
            write_bytes(os.path.join(disk, name), b"earlier " + name.encode() + b"\n",
                        mode=0o600, mtime=EARLIER_MTIME)
        filler = 0
        while True:  # every inode taken
            try:
                write_bytes(os.path.join(disk, f"fill{filler}"), b"")
            except OSError:
                break
            filler += 1
        archive = os.path.join(work, "a.tar")
        write_bytes(archive, special_tar([member(b"x", tarfile.DIRTYPE),
                                          member(b"y", tarfile.FIFOTYPE),
                                          member(b"z", tarfile.SYMTYPE, b"elsewhere")]))
        before = listing(disk)
        status, _, err = run(what, ["-y", "-xf", archive, "-C", disk], work)
        check(status == 1, f"{what}: status {status}, not 1")
        for name in ("x", "y", "z"):
            check(says(err, name, "No space left on device"),
                  f"{what}: {name} and the reason not said: {err!r}")
        after = listing(disk)
        check(after == before, f"{what}: on disk: "
              + ", ".join(f"{n}: {str(after.get(n))[:70]}" for n in sorted(set(after) | set(before))
                          if after.get(n) != before.get(n)))
    finally:
        unmount(disk)


def extract_long_names(top):
    """A member whose name is as long as a name can be replaces an earlier
    file, as with GNU tar."""
    what = "extract of a 255-byte name over an earlier file"
    work = os.path.join(top, "extract-long")
    name = b"n" * 255
    archive = os.path.join(work, "a.tar")
    os.makedirs(work)
    write_bytes(archive, tar_bytes([(name, b"new\n"), (b"d/" + name, b"deeper\n")],
                                   format=tarfile.PAX_FORMAT))
    trees = {}
    for tool in ("gnu", "qobtar"):
        if tool == "gnu" and not shutil.which("tar"):
            continue
        into = os.path.join(work, tool)
        os.makedirs(os.path.join(into, "d"))
        write_bytes(os.path.join(into, name.decode()), b"stale\n", mtime=EARLIER_MTIME)
        write_bytes(os.path.join(into, "d", name.decode()), b"stale\n", mtime=EARLIER_MTIME)
        if tool == "gnu":
            subprocess.run(["tar", "-xf", archive, "-C", into], env=env(), check=True)
        else:
            status, _, err = run(what, ["-y", "-xf", archive, "-C", into], work)
            check(status == 0 and not err, f"{what}: status {status}: {err!r}")
        trees[tool] = {k: v for k, v in tree(into).items() if k != "d"}
    found = trees["qobtar"]
    check(found.get(name.decode(), ("absent",))[:2] == ("file", b"new\n")
          and found.get("d/" + name.decode(), ("absent",))[:2] == ("file", b"deeper\n"),
          f"{what}: on disk: {sorted((k[:10], str(v)[:40]) for k, v in found.items())}")
    if "gnu" in trees:
        check(found == trees["gnu"], f"{what}: the tree differs from GNU tar's")


def test_extract(top):
    for signals, earlier in (((signal.SIGINT,), True), ((signal.SIGINT,), False),
                             ((signal.SIGTERM,), True), ((signal.SIGHUP,), True),
                             ((signal.SIGINT, signal.SIGINT), True)):
        extract_interrupted(top, signals, earlier)
    # The random member hardly compresses: half the bytes stop in its middle.
    extract_interrupted(top, (signal.SIGINT,), True, "gzip")
    extract_interrupted(top, (signal.SIGTERM,), False, "xz")
    for read_only in (False, True):
        extract_on_small_disk(top, read_only)
    extract_over_other_kinds(top)
    extract_cannot_make(top)
    extract_long_names(top)


# --- loops ------------------------------------------------------------------------------

def test_loops(top):
    """Each archive: -t and -x end with status 1 and a message naming the
    archive, stderr stays small; and a run signalled while the library is
    stuck ends by the signal at once. (A libarchive that sees the loop in the
    first header fails the open instead: status 2, which says as much.)"""
    work = os.path.join(top, "work")
    outside = os.path.join(top, "outside")
    os.makedirs(work)
    os.makedirs(outside)
    for name, data, stderr_limit in LOOPS:
        path = os.path.join(work, name)
        write_bytes(path, data())
        for mode in ("-t", "-x"):
            what = f"{mode} {name}"
            into = os.path.join(work, name + mode)
            os.makedirs(into)
            args = ["-y", mode + "f", path] + (["-C", into] if mode == "-x" else [])
            began = time.monotonic()
            status, _, err = run(what, args, work)
            took = time.monotonic() - began
            print(f"  {what}: {took:.1f} s, status {status}, stderr {len(err)} bytes")
            check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
            check(says(err, name), f"{what}: no message names the archive: {err[:300]!r}")
            check(len(err) <= stderr_limit, f"{what}: {len(err)} bytes on stderr, over {stderr_limit}")
        what = f"-t {name} signalled"
        process = start(["-y", "-tf", path], work)
        time.sleep(1)
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            wait_signalled(what, process, signal.SIGINT, time.monotonic())
        finish(what, process, timeout=1)
    # Compressed, from a pipe that stays open: the decoding thread waits
    # for input while the library loops on what it has; that is a stall.
    what = "-t ce-loop.iso.gz from a stalled pipe"
    fifo = os.path.join(work, "stalled.iso.gz")
    os.mkfifo(fifo)
    process = start(["-y", "-tf", fifo], work)
    feed = open_writer(fifo, process)
    try:
        if check(feed is not None, f"{what}: qobtar never opened the FIFO"):
            os.write(feed, gzip.compress(iso_ce_loop(), mtime=0))
            status, _, err = finish(what, process)
            check(status in (1, 2) and says(err, "stalled.iso.gz"),
                  f"{what}: status {status}: {err[:300]!r}")
        else:
            finish(what, process)
    finally:
        if feed is not None:
            os.close(feed)
    check(os.listdir(outside) == [], f"loops: written outside the target: {os.listdir(outside)}")


def repeated_damage():
    """Two thousand damaged headers in a row between two good members: one
    message with a count, not two thousand."""
    good = tar_bytes([(b"first.txt", b"1\n")])[:1024]
    last = tar_bytes([(b"third.txt", b"3\n")])
    return good + b"\x55" * 512 * 2000 + last


def both16(n):
    return struct.pack("<H", n) + struct.pack(">H", n)


def both32(n):
    return struct.pack("<I", n) + struct.pack(">I", n)


def directory_record(name, extent, size, is_dir=False, system_use=b""):
    body = both32(extent) + both32(size) + bytes(7) + bytes([2 if is_dir else 0, 0, 0]) + both16(1)
    body += bytes([len(name)]) + name + (b"\0" if len(name) % 2 == 0 else b"")
    record = body + system_use
    return bytes([len(record) + 2, 0]) + record


def iso_ce_loop():
    """An ISO 9660 image whose Rock Ridge continuation area continues in
    itself: libarchive reads the same block for ever inside one call."""
    block = 2048
    volume_blocks = 24
    root, area, data = 20, 21, 22
    image = bytearray(volume_blocks * block)
    pvd = bytearray(block)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[80:88] = both32(volume_blocks)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(block)
    pvd[140:144] = struct.pack("<I", 19)  # a path table, never read
    pvd[156:190] = directory_record(b"\0", root, block, is_dir=True)
    pvd[881] = 1
    image[16 * block:17 * block] = pvd
    image[17 * block:17 * block + 7] = b"\xffCD001\x01"
    continue_here = b"CE\x1c\x01" + both32(area) + both32(0) + both32(28)
    records = (directory_record(b"\0", root, block, True, b"SP\x07\x01\xbe\xef\x00RR\x05\x01\x81")
               + directory_record(b"\x01", root, block, True)
               + directory_record(b"LOOP.;1", data, 5, False, continue_here))
    image[root * block:root * block + len(records)] = records
    image[area * block:area * block + len(continue_here)] = continue_here
    image[data * block:data * block + 5] = b"loop\n"
    return bytes(image)


# name, bytes, the most that stderr may hold
LOOPS = [("ce-loop.iso", iso_ce_loop, 64 * 1024), ("repeated-damage.tar", repeated_damage, 4096)]


# --- where an archive ends ---------------------------------------------------------------

def tool(name):
    """The path of an outside tool, or None (the cases that need it are
    reported skipped)."""
    import shutil
    return shutil.which(name, path=env()["PATH"])


def piped(command, data):
    """DATA through an outside COMMAND (a list)."""
    return subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout


def blank_ids():
    """A tar whose uid and gid fields are all spaces (as some Java archivers
    wrote them), with a block of junk after its end-of-archive marker."""
    data = bytearray(tar_bytes([(b"dir/NOTICE.txt", b"notice\n"), (b"dir/LICENSE.txt", b"license\n")]))
    for header in (0, 1024):
        data[header + 108:header + 124] = b" " * 16
        data[header + 148:header + 156] = b" " * 8
        data[header + 148:header + 156] = b"%06o\0 " % sum(data[header:header + 512])
    return bytes(data) + b"\x55" * 512


def concatenated():
    return tar_bytes([(b"file1", b"first part\n")]) + tar_bytes([(b"file2", b"second part\n")])


def junk_after(blocks):
    """A tar followed by blocks of junk that no header could be read from."""
    return tar_bytes([(b"data", bytes(range(256)) * 256 + b"!")]) + b"\x55" * 512 * blocks


def small_iso(blocks):
    """An ISO 9660 image with one file. Under 24 blocks, libarchive's ISO
    reader cannot look far enough ahead to know it and the image reads as an
    empty tar (its first blocks are zeros)."""
    block = 2048
    root, data = 18, 19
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
    records = (directory_record(b"\0", root, block, True) + directory_record(b"\x01", root, block, True)
               + directory_record(b"HELLO.TXT;1", data, 6))
    image[root * block:root * block + len(records)] = records
    image[data * block:data * block + 6] = b"hello\n"
    return bytes(image)


def gzip_members(data, pieces):
    """DATA as PIECES gzip members one after another, zeros after the last."""
    cut = [len(data) * i // pieces for i in range(pieces + 1)]
    return b"".join(gzip.compress(data[a:b], mtime=0) for a, b in zip(cut, cut[1:])) + bytes(64)


def many_members():
    return tar_bytes([(b"m%03d.txt" % i, b"%d\n" % i * (i * 37)) for i in range(60)])


# name, the archive's bytes (None: a tool is missing), qobtar's extra
# arguments, the peers whose trees it must match. Every case reads with
# status 0 and no message.
def ends_cases():
    xz = tool("xz")
    lz = tool("lzip")
    z = tool("compress")
    return [
        ("concatenated.tar", concatenated(), [], ["bsdtar", "tar"]),
        ("concatenated-i.tar", concatenated(), ["-i"], [("tar", "-i")]),
        ("concatenated.tar.gz", gzip.compress(concatenated(), mtime=0), [], ["bsdtar", "tar"]),
        ("concatenated-i.tar.gz", gzip.compress(concatenated(), mtime=0), ["-i"], [("tar", "-i")]),
        ("blank-ids.tar", blank_ids(), [], ["bsdtar", "tar"]),
        ("junk-after.tar", junk_after(1), [], ["bsdtar", "tar"]),
        ("junk-after.tar.gz", gzip.compress(junk_after(200), mtime=0), [], ["bsdtar", "tar"]),
        ("junk-after.tar.lz", lz and piped([lz, "-c"], junk_after(200)), [], ["bsdtar", "tar"]),
        ("small.iso.Z", z and piped([z, "-c"], small_iso(20)), [], ["bsdtar"]),
        ("larger.iso.Z", z and piped([z, "-c"], small_iso(30)), [], ["bsdtar"]),
        ("members.tar.gz", gzip_members(many_members(), 7), [], ["bsdtar", "tar"]),
        ("members-1.tar.gz", gzip_members(many_members(), 7), ["--threads=1"], ["bsdtar", "tar"]),
        ("blocks.tar.xz", xz and piped([xz, "-T2", "--block-size=4KiB", "-c"], many_members()), [],
         ["bsdtar", "tar"]),
        ("blocks-1.tar.xz", xz and piped([xz, "-T2", "--block-size=4KiB", "-c"], many_members()),
         ["--threads=1"], ["bsdtar", "tar"]),
    ]


def contents_of(root):
    """What a peer and qobtar must agree on: each entry's kind and content."""
    return {name: entry[:2] for name, entry in listing(root).items()}


def peer_tree(peer, archive, into):
    command, *options = (peer,) if isinstance(peer, str) else peer
    path = tool(command)
    if path is None:
        return None
    os.makedirs(into)
    subprocess.run([path, *options, "-xf", archive, "-C", into], env=env(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return contents_of(into)


def test_ends(top):
    work = os.path.join(top, "work")
    os.makedirs(work)
    for name, data, options, peers in ends_cases():
        if data is None:
            print(f"  {name}: skipped (a tool to make it is missing)")
            continue
        path = os.path.join(work, name)
        write_bytes(path, data)
        into = os.path.join(work, name + "-x")
        os.makedirs(into)
        for mode in ("-t", "-x"):
            what = f"{mode} {' '.join(options + [name])}"
            args = ["-y", *options, mode + "f", path] + (["-C", into] if mode == "-x" else [])
            status, out, err = run(what, args, work)
            check(status == 0 and err == b"", f"{what}: status {status}: {err[:300]!r}")
        ours = contents_of(into)
        for peer in peers:
            theirs = peer_tree(peer, path, os.path.join(work, f"{name}-{peer}"))
            if theirs is not None:
                check(ours == theirs, f"-x {name}: not as {peer} extracts it: "
                      f"qobtar {sorted(ours)}, {peer} {sorted(theirs)}")
        print(f"  {name} {' '.join(options)}: {len(ours)} entries")
    # Damage in a compressed stream after the end-of-archive marker: the
    # junk is not read as tar, and the stream is still checked to its end.
    padded = bytearray(gzip.compress(junk_after(200), mtime=0))
    padded[-8] ^= 1  # the CRC-32
    xz = tool("xz")
    # The stream ends inside the marker's second block, and its CRC-32 is
    # wrong: libarchive, looking for that block, meets the failure and
    # passes over it.
    in_marker = bytearray(gzip.compress(tar_bytes([(b"a.txt", b"a\n")])[:1024 + 512 + 100], mtime=0))
    in_marker[-8] ^= 1
    damaged = [("bad-crc-after-junk.tar.gz", bytes(padded), "gzip"),
               ("bad-crc-in-marker.tar.gz", bytes(in_marker), "gzip")]
    if xz:
        blocks = bytearray(piped([xz, "-T2", "--block-size=4KiB", "-c"], many_members() + bytes(64 << 10)))
        blocks[len(blocks) * 3 // 4] ^= 0x20  # inside a block after the marker
        damaged.append(("flipped-late-block.tar.xz", bytes(blocks), "xz"))
    for name, data, compressor in damaged:
        path = os.path.join(work, name)
        write_bytes(path, data)
        for mode in ("-t", "-x"):
            what = f"{mode} {name}"
            into = os.path.join(work, name + mode)
            os.makedirs(into)
            args = ["-y", mode + "f", path] + (["-C", into] if mode == "-x" else [])
            status, _, err = run(what, args, work)
            check(status == 1 and says(err, name, compressor + ":"),
                  f"{what}: status {status}, the damage not named: {err[:300]!r}")


# --- memory -----------------------------------------------------------------------------

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile")


def test_memory(top):
    # Without the malloc replacement (QOBTAR_LIMIT_ALLOCATOR off: a sanitizer
    # build, a C library other than glibc) the limit does not cover
    # libarchive's parsers, which the archives below are made to exhaust.
    version = subprocess.run([QOBTAR, "--version"], stdout=subprocess.PIPE).stdout
    if b"memory limit counts: every allocation" not in version:
        print("  the memory limit does not cover libarchive's parsers in this build: "
              "the hostile archives and reading under a small limit are skipped")
        memory_limit_option(top)
        return
    hostile_archives(top)
    needs_memory(top)
    memory_limit_option(top)


def hostile_archives(top):
    """libarchive's own archives made to exhaust a reader: -t and -x end
    (a hung run is killed and fails) with status 1 or 2 and a message that
    names the archive, nothing written; and one signalled while the library
    is stuck ends by the signal."""
    work = os.path.join(top, "hostile")
    os.makedirs(work)
    for name in sorted(os.listdir(HOSTILE)):
        if name.endswith(".md"):
            continue
        path = os.path.join(HOSTILE, name)
        for mode in ("-t", "-x"):
            what = f"{mode} {name}"
            into = os.path.join(work, name + mode)
            os.makedirs(into)
            args = ["-y", mode + "f", path] + (["-C", into] if mode == "-x" else [])
            began = time.monotonic()
            status, _, err = run(what, args, work)
            print(f"  {what}: {time.monotonic() - began:.1f} s, status {status}: "
                  f"{err.decode('utf-8', 'replace').strip()}")
            check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
            check(says(err, name), f"{what}: no message names the archive: {err[:300]!r}")
            if mode == "-x":
                check(os.listdir(into) == [], f"{what}: left {os.listdir(into)}")
        # Under a small limit the library runs out sooner, and where it ends
        # the process itself ("Fatal Internal Error in libarchive: Out of
        # memory") qobtar still cleans up and names the limit.
        what = f"-x {name} --memory-limit=64M"
        into = os.path.join(work, name + "-small")
        os.makedirs(into)
        status, _, err = run(what, ["-y", "--memory-limit=64M", "-xf", path, "-C", into], work)
        check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
        check(says(err, name), f"{what}: no message names the archive: {err[:300]!r}")
        check(b"Fatal Internal Error" not in err or says(err, name, "64 MiB", "--memory-limit"),
              f"{what}: the library ended qobtar and the limit is not named: {err[:300]!r}")
        check(os.listdir(into) == [], f"{what}: left {os.listdir(into)}")
        what = f"-t {name} signalled"
        process = start(["-y", "-tf", path], work)
        time.sleep(1)
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            wait_signalled(what, process, signal.SIGINT, time.monotonic())
        finish(what, process, timeout=1)


def legitimate_archives(work):
    """Archives that need much memory to read, each made by its own tool
    (those missing are left out): (name, the least limit that reads it is
    above, below which it cannot be read)."""
    text = b" ".join(b"%d lines of %x words" % (i, i * 7919) for i in range(60000))
    write_bytes(os.path.join(work, "text.txt"), text)
    tar = tar_bytes([(b"text.txt", text)])
    made = []

    def tool(name, args, data):
        try:
            done = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  cwd=work)
        except FileNotFoundError:
            print(f"  {name}: {args[0]} missing; left out")
            return
        check(done.returncode == 0, f"{name}: {args} failed: {done.stderr!r}")
        if done.stdout:
            write_bytes(os.path.join(work, name), done.stdout)
        made.append(name)

    # xz's largest preset: a 64 MiB dictionary.
    tool("text.tar.xz", ["xz", "-9e", "-c"], tar)
    # A 128 MiB window; from a pipe, so that zstd cannot shrink it to the
    # input's size.
    tool("text.tar.zst", ["zstd", "-q", "--long=27", "-c"], tar)
    # 7-Zip's LZMA2 at level 9: a 64 MiB dictionary.
    tool("text.7z", ["bsdtar", "-cf", "text.7z", "--format", "7zip", "--options",
                     "7zip:compression=lzma2,7zip:compression-level=9", "text.txt"], None)
    return text, made


def needs_memory(top):
    """Archives that need 64 to 128 MiB read whole under the default limit;
    under a limit of 32 MiB each fails with status 1 or 2, a message that
    names the archive and the option, and an earlier file of the same name
    stays as it was."""
    work = os.path.join(top, "legitimate")
    os.makedirs(work)
    text, made = legitimate_archives(work)
    for name in made:
        path = os.path.join(work, name)
        for limit in (None, "32M"):
            into = os.path.join(work, f"{name}-{limit}")
            os.makedirs(into)
            write_bytes(os.path.join(into, "text.txt"), b"earlier\n")
            what = f"-x {name}" + (f" --memory-limit={limit}" if limit else "")
            args = ["-y"] + ([f"--memory-limit={limit}"] if limit else []) + ["-xf", path, "-C", into]
            status, _, err = run(what, args, work)
            got = read_bytes(os.path.join(into, "text.txt"))
            if limit is None:
                check(status == 0 and not err, f"{what}: status {status}: {err[:300]!r}")
                check(got == text, f"{what}: text.txt is not the member ({len(got)} bytes)")
            else:
                check(status in (1, 2), f"{what}: status {status}, not 1 or 2")
                check(says(err, name, "--memory-limit"),
                      f"{what}: no message names the archive and the option: {err!r}")
                check(got == b"earlier\n", f"{what}: the earlier text.txt became {got[:40]!r}")
                check(sorted(os.listdir(into)) == ["text.txt"], f"{what}: left {os.listdir(into)}")


def memory_limit_option(top):
    """--memory-limit's forms: a size with K, M or G (binary), a share of
    the machine's memory, or 0 or max for none, each reading an archive that
    needs a 128 MiB window; anything else is refused before work begins."""
    work = os.path.join(top, "option")
    os.makedirs(work)
    text, made = legitimate_archives(work)
    name = "text.tar.zst" if "text.tar.zst" in made else made[0] if made else None
    if name is None:
        return
    path = os.path.join(work, name)
    for given in ("1G", "1024MiB", "2g", "1048576K", "90%", "0", "max", "MAX"):
        what = f"-t {name} --memory-limit={given}"
        status, out, err = run(what, ["-y", f"--memory-limit={given}", "-tf", path], work)
        check(status == 0 and out == b"text.txt\n" and not err,
              f"{what}: status {status}, {out!r}, {err[:300]!r}")
    for given in ("", "abc", "12X", "1.5G", "-1", "0%", "101%", "512K", "99999999999999999999",
                  "20000000000G", "1 G"):
        what = f"--memory-limit={given!r}"
        status, out, err = run(what, ["-y", f"--memory-limit={given}", "-tf", path], work)
        check(status == 2 and out == b"", f"{what}: status {status}, {out!r}")
        check(says(err, "memory limit"), f"{what}: no message about the limit: {err[:300]!r}")


# --- bit flips --------------------------------------------------------------------------

def test_bitflips(top):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
    import bitflip
    rows = bitflip.measure(QOBTAR, top, flips=30, seed=16)
    print(bitflip.table(rows))
    for row in rows:
        check(row["missed"] == 0, f"bit flips in {row['format']}: {row['missed']} missed: "
              + "; ".join(row["examples"]))


MODES = {"text": test_text, "damage": test_damage, "create": test_create,
         "extract": test_extract, "loops": test_loops, "ends": test_ends, "memory": test_memory,
         "bitflips": test_bitflips}


def main():
    global QOBTAR
    if len(sys.argv) != 3 or sys.argv[1] not in MODES:
        sys.exit("usage: qobtar_trust_test.py %s QOBTAR" % "|".join(MODES))
    if sys.argv[2] == "none" or not os.path.exists(sys.argv[2]):
        print("qobtar not built (no libarchive): skipped")
        return SKIP
    QOBTAR = os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="qobtar-trust.") as top:
        MODES[sys.argv[1]](top)
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
