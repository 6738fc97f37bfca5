#!/usr/bin/env python3
"""qobtar keeps what the other tars keep, and says what a format cannot hold.

  qobtar_keep_test.py messages QOBTAR
      unreadable files and directories, a file removed while the walk is
      on, a path missing at the start, a kernel file shorter than its size,
      a device zip refuses, the archive inside its own tree, a member
      without a name under -t: each message names the whole path, with
      the system's reason, beside GNU tar's on the same files.
  qobtar_keep_test.py names QOBTAR
      names that are not UTF-8: back byte for byte from zip (qobtar, bsdtar
      in the C locale, Python's zipfile), tar and cpio; refused by 7z.
      Files with holes: left out of the tar as bsdtar leaves them, back
      byte for byte through qobtar and GNU tar, and holes again. Paths of
      the same names under two -C directories, each file from its own.
  qobtar_keep_test.py limits QOBTAR
      times, owners, device numbers and hard links at and past each written
      format's limits, written and read back: what is held comes back
      exactly; what is not is one message naming the member and what was
      stored instead, and status 1.

  qobtar_keep_test.py replace QOBTAR
      an archive replaced keeps its inode, its second hard-linked name, its
      owner, mode, extended attribute and ACL, as GNU tar and bsdtar keep
      them; in a directory only root may write, nobody replaces his own
      archive (the temporary goes to $TMPDIR), and where $TMPDIR is full
      that is said, with status 2; where the disk has no room for the copy,
      the earlier archive stays byte for byte, status 2.

Permission cases run as the user nobody (skipped unless run as root).
QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import os
import shutil
import stat
import subprocess
import sys
import tarfile
import zipfile

sys.dont_write_bytecode = True

import qobtar_support as support  # noqa: E402
from qobtar_support import (build_shim, check, env, main, read_bytes, run_command,  # noqa: E402
                            small_disk, tar_bytes, write_bytes)

LIMIT = 120  # seconds before a run counts as hung
ROOT = os.geteuid() == 0


def run(args, cwd, user=None, extra_env=None, locale="C"):
    """(status, stdout, stderr as text) of ARGS, as USER; a run of qobtar
    has what it prints checked. Status None: it hung."""
    what = " ".join([os.path.basename(args[0]), *args[1:]])
    status, out, err = run_command(what, args, cwd, environment=env(locale, **(extra_env or {})),
                                   user=user, timeout=LIMIT, printed=args[0] == support.QOBTAR)
    return status, out, err.decode("utf-8", "replace")


def create(archive, *paths, cwd, **kwargs):
    """qobtar creating ARCHIVE from PATHS."""
    return run([support.QOBTAR, "-y", "-cf", archive, *paths], cwd, **kwargs)


def extract(archive, into, **kwargs):
    os.makedirs(into, exist_ok=True)
    return run([support.QOBTAR, "-y", "-xf", os.path.abspath(archive)], into, **kwargs)


def open_tree(top):
    """Lets nobody walk down to TOP."""
    os.chmod(top, 0o755)


# --- messages ------------------------------------------------------------------------

VANISH_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* A file named $QOB_VANISH is gone by the time anyone looks at it: the
   walk has read its name from the directory, its stat fails. */
static int gone(const char *path)
{
    const char *name = getenv("QOB_VANISH"), *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (name && strcmp(base, name) == 0) {
        errno = ENOENT;
        return 1;
    }
    return 0;
}

int fstatat(int dir, const char *path, struct stat *st, int flags)
{
    static int (*real)(int, const char *, struct stat *, int);
    if (!real)
        real = (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, "fstatat");
    return gone(path) ? -1 : real(dir, path, st, flags);
}

int lstat(const char *path, struct stat *st)
{
    static int (*real)(const char *, struct stat *);
    if (!real)
        real = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "lstat");
    return gone(path) ? -1 : real(path, st);
}

int stat(const char *path, struct stat *st)
{
    static int (*real)(const char *, struct stat *);
    if (!real)
        real = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    return gone(path) ? -1 : real(path, st);
}
"""


def lines_naming(text, path):
    return [line for line in text.splitlines() if path in line]


def test_unreadable(work):
    """Three files of one name and a directory that cannot be read: each
    named by its whole path with the system's reason, as GNU tar names
    them; nothing folded into a repeat count."""
    if not ROOT:
        print("skipped: unreadable files need root to run as nobody")
        return
    top = os.path.join(work, "unreadable")
    os.makedirs(top)
    open_tree(work)
    open_tree(top)
    for d in "abc":
        write_bytes(os.path.join(top, "t", d, "secret"), b"s", mode=0)
    os.makedirs(os.path.join(top, "t", "d"))
    for d in ("t", "t/a", "t/b", "t/c"):
        os.chmod(os.path.join(top, d), 0o755)
    os.chmod(os.path.join(top, "t", "d"), 0)
    os.makedirs(os.path.join(top, "out"))
    os.chmod(os.path.join(top, "out"), 0o777)
    status, _, err = create("out/q.tar", "t", cwd=top, user="nobody")
    gnu_status, _, gnu_err = run(["tar", "-cf", "out/g.tar", "t"], top, user="nobody")
    check(status == 1, f"unreadable: status {status}, not 1: {err!r}")
    check("repeated" not in err, f"unreadable: a repeat count hides which files: {err!r}")
    for path in ("t/a/secret", "t/b/secret", "t/c/secret", "t/d"):
        check(lines_naming(gnu_err, path), f"unreadable: GNU tar does not name {path}: {gnu_err!r}")
        said = lines_naming(err, path)
        check(len(said) == 1 and "Permission denied" in said[0],
              f"unreadable: {path} not named once with its reason: {err!r}")
    check("`secret'" not in err, f"unreadable: a base name alone: {err!r}")
    check(gnu_status != 0, f"unreadable: GNU tar status {gnu_status}")
    # A file that could not be read is left out, never stored as zeros
    # that look like its bytes. (The unreadable directory is kept, as
    # bsdtar keeps it: what it says of itself is all there.)
    files = {}
    for archive in ("q.tar", "g.tar"):
        with tarfile.open(os.path.join(top, "out", archive)) as tar:
            files[archive] = sorted(m.name for m in tar.getmembers() if m.isfile())
    check(files["q.tar"] == files["g.tar"],
          f"unreadable: holds files {files['q.tar']} where GNU tar's holds {files['g.tar']}")


def test_removed(work):
    """A file the walk finds in its directory but which is gone when it
    looks (a shim makes the timing certain): named, status 1, as GNU tar."""
    shim = build_shim(work, "removed", VANISH_SHIM)
    if not shim:
        return
    top = os.path.join(work, "removed")
    for name in "abcde":
        write_bytes(os.path.join(top, "d", name), name.encode())
    # libarchive says so at the next entry it finds: the victim is one the
    # directory lists in the middle.
    order = [entry.name for entry in os.scandir(os.path.join(top, "d"))]
    victim = order[len(order) // 2]
    shimmed = {"LD_PRELOAD": shim, "QOB_VANISH": victim}
    status, _, err = create(os.path.join(top, "q.tar"), "d", cwd=top, extra_env=shimmed)
    gnu_status, _, gnu_err = run(["tar", "-cf", "g.tar", "d"], top, extra_env=shimmed)
    check(f"d/{victim}" in gnu_err and gnu_status == 1,
          f"removed: GNU tar: status {gnu_status}: {gnu_err!r}")
    check(status == gnu_status, f"removed: status {status}, GNU tar {gnu_status}: {err!r}")
    check(f"d/{victim}" in err and "removed" in err, f"removed: d/{victim} not named: {err!r}")


SWAP_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The first open of a file named $QOB_SWAP finds a FIFO that nobody
   writes in its place: the walk saw a regular file. */
static void swap(int dir, const char *path)
{
    static int done;
    const char *name = getenv("QOB_SWAP"), *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (done || !name || strcmp(base, name) != 0)
        return;
    done = 1;
    unlinkat(dir, path, 0);
    mkfifoat(dir, path, 0644);
}

typedef int (*opener)();

#define VARIADIC(fn, dir, ...)                                                 \
    {                                                                          \
        static opener real;                                                    \
        mode_t mode = 0;                                                       \
        if (flags & O_CREAT) {                                                 \
            va_list ap;                                                        \
            va_start(ap, flags);                                               \
            mode = va_arg(ap, mode_t);                                         \
            va_end(ap);                                                        \
        }                                                                      \
        if (!real)                                                             \
            real = (opener)dlsym(RTLD_NEXT, fn);                               \
        swap(dir, path);                                                       \
        return real(__VA_ARGS__, flags, mode);                                 \
    }
/* What a program built with _FORTIFY_SOURCE calls. */
#define FIXED(fn, dir, ...)                                                    \
    {                                                                          \
        static opener real;                                                    \
        if (!real)                                                             \
            real = (opener)dlsym(RTLD_NEXT, fn);                               \
        swap(dir, path);                                                       \
        return real(__VA_ARGS__, flags);                                       \
    }

int open(const char *path, int flags, ...) VARIADIC("open", AT_FDCWD, path)
int open64(const char *path, int flags, ...) VARIADIC("open64", AT_FDCWD, path)
int openat(int dir, const char *path, int flags, ...) VARIADIC("openat", dir, dir, path)
int openat64(int dir, const char *path, int flags, ...) VARIADIC("openat64", dir, dir, path)
int __open_2(const char *path, int flags) FIXED("__open_2", AT_FDCWD, path)
int __open64_2(const char *path, int flags) FIXED("__open64_2", AT_FDCWD, path)
int __openat_2(int dir, const char *path, int flags) FIXED("__openat_2", dir, dir, path)
int __openat64_2(int dir, const char *path, int flags) FIXED("__openat64_2", dir, dir, path)
"""


def test_swapped(work):
    """A regular file that is a FIFO nobody writes by the time it is opened
    (a shim makes the timing certain): no wait, the file named, status 1,
    and the archive holds what GNU tar's holds: the FIFO."""
    shim = build_shim(work, "swapped", SWAP_SHIM)
    if not shim:
        return
    top = os.path.join(work, "swapped")
    results = {}
    for who, command in (("q", [support.QOBTAR, "-y", "-cf"]), ("g", ["tar", "-cf"])):
        tree = os.path.join(top, who, "d")
        for name in ("a", "sub/victim", "z"):
            write_bytes(os.path.join(tree, name), name.encode() * 100)
        # More files before it than qobtar walks ahead of the writing: by
        # then its files are opened on the thread that opens them ahead.
        for n in range(40):
            write_bytes(os.path.join(tree, f"f{n:02}"), b"f" * n)
        status, _, err = run(command + ["out.tar", "d"], os.path.dirname(tree),
                             extra_env={"LD_PRELOAD": shim, "QOB_SWAP": "victim"})
        if status is None:  # it waits on the FIFO: run has said so
            return
        with tarfile.open(os.path.join(top, who, "out.tar")) as tar:
            held = sorted((m.name, m.type, m.size) for m in tar.getmembers())
        results[who] = status, err, held
    status, err, held = results["q"]
    gnu_status, gnu_err, gnu_held = results["g"]
    check(gnu_status == 1, f"swapped: GNU tar: status {gnu_status}: {gnu_err!r}")
    check(status == 1 and "d/sub/victim" in err, f"swapped: status {status}: {err!r}")
    check(held == gnu_held, f"swapped: holds {held} where GNU tar's holds {gnu_held}")


def test_missing(work):
    """A path missing at the start: named as GNU tar names it; status 1
    (GNU tar says 2, its status for any file it could not read; qobtar's
    2 means the archive could not be written at all)."""
    top = os.path.join(work, "missing")
    os.makedirs(top)
    write_bytes(os.path.join(top, "here"), b"x")
    status, _, err = create("q.tar", "gone", "here", cwd=top)
    gnu_status, _, gnu_err = run(["tar", "-cf", "g.tar", "gone", "here"], top)
    check(status == 1 and "gone: Cannot stat: No such file or directory" in err,
          f"missing: status {status}: {err!r}")
    check(gnu_status != 0 and "gone: Cannot stat: No such file or directory" in gnu_err,
          f"missing: GNU tar: status {gnu_status}: {gnu_err!r}")


def test_short_kernel_file(work):
    """A sysfs file reads fewer bytes than its size: "shrank", with the
    count GNU tar gives, never "changed"."""
    source = "/sys/kernel/mm/transparent_hugepage/enabled"
    if not os.path.exists(source):
        source = "/sys/class/net/lo/address"
    if not os.access(source, os.R_OK) or os.stat(source).st_size <= len(open(source, "rb").read()):
        print("skipped: no sysfs file shorter than its size")
        return
    top = os.path.join(work, "short")
    os.makedirs(top)
    status, _, err = create("q.tar", source, cwd=top)
    gnu_status, _, gnu_err = run(["tar", "-cf", "g.tar", source], top)
    shrank = [line.split("File shrank by ")[1] for line in gnu_err.splitlines()
              if "File shrank by" in line]
    check(shrank, f"short: GNU tar: {gnu_err!r}")
    check(status == 1 and shrank and f"File shrank by {shrank[0]}" in err,
          f"short: status {status}, GNU tar {gnu_status} ({gnu_err!r}): {err!r}")
    check("changed" not in err, f"short: called changed: {err!r}")


def test_wording(work):
    """A device zip cannot hold, named once; the archive inside its own
    tree, named as given (not its temporary), as GNU tar does; a member
    without a name under -t is not called "not extracted"."""
    top = os.path.join(work, "wording")
    os.makedirs(top)
    if ROOT:
        os.makedirs(os.path.join(top, "meta"))
        os.mknod(os.path.join(top, "meta", "cdev"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        status, _, err = create("m.zip", "meta", cwd=top)
        said = lines_naming(err, "meta/cdev")
        check(status == 1 and len(said) == 1 and said[0].count("meta/cdev") == 1,
              f"zip device: status {status}: {err!r}")

    tree = os.path.join(top, "self")
    write_bytes(os.path.join(tree, "f"), b"f")
    for attempt in ("new", "replacing"):
        status, _, err = create("./self.tar", ".", cwd=tree)
        check(status == 0 and err.count("./self.tar: is the archive itself") == 1
              and ".self.tar." not in err, f"self {attempt}: status {status}: {err!r}")
    _, _, gnu_err = run(["tar", "-cf", "./self.tar", "."], tree)
    check("./self.tar: file is the archive" in gnu_err, f"self: GNU tar: {gnu_err!r}")

    write_bytes(os.path.join(top, "nameless.tar"), tar_bytes([(b"first", b"x\n"), (b"", b"x\n")]))
    status, _, err = run([support.QOBTAR, "-y", "-tf", "nameless.tar"], top)
    check(status == 1 and "no usable name" in err and "not extracted" not in err,
          f"-t nameless: status {status}: {err!r}")
    status, _, err = extract(os.path.join(top, "nameless.tar"), os.path.join(top, "x"))
    check(status == 1 and "no usable name; not extracted" in err, f"-x nameless: {err!r}")


def test_messages(work):
    test_unreadable(work)
    test_removed(work)
    test_swapped(work)
    test_missing(work)
    test_short_kernel_file(work)
    test_wording(work)


# --- names ---------------------------------------------------------------------------

BAD_NAMES = [b"lat\xe9", b"\xff\xfe", b"d\xc3\xa9j\xc3\xa0"]  # Latin-1, not text, UTF-8


def name_tree(top):
    for i, name in enumerate(BAD_NAMES):
        write_bytes(os.path.join(top.encode(), b"src", name), b"%d" % i)


def names_under(top):
    return sorted(os.listdir(os.path.join(top.encode(), b"src")))


def test_names(work):
    top = os.path.join(work, "names")
    os.makedirs(top)
    name_tree(top)
    want = sorted(BAD_NAMES)
    for suffix in ("zip", "tar", "cpio"):
        archive = os.path.join(top, "n." + suffix)
        status, _, err = create(archive, "src", cwd=top)
        check(status == 0, f"names {suffix}: status {status}: {err!r}")
        into = os.path.join(top, "q-" + suffix)
        status, _, err = extract(archive, into)
        check(status == 0 and names_under(into) == want,
              f"names {suffix}: qobtar -x: status {status} {names_under(into)}: {err!r}")
        into = os.path.join(top, "b-" + suffix)
        os.makedirs(into)
        status, _, err = run(["bsdtar", "-xf", archive], into, locale="C.UTF-8")
        check(status == 0 and names_under(into) == want,
              f"names {suffix}: bsdtar -x: status {status} {names_under(into)}: {err!r}")
    # Python's zipfile opens it: the UTF-8 flag only where the name is UTF-8.
    with zipfile.ZipFile(os.path.join(top, "n.zip")) as z:
        check(z.testzip() is None, "names zip: Python's zipfile finds damage")
        flags = {i.filename.encode("cp437") if not i.flag_bits & 0x800 else i.filename.encode():
                 bool(i.flag_bits & 0x800) for i in z.infolist() if not i.is_dir()}
    check(flags == {b"src/" + n: n == BAD_NAMES[2] for n in BAD_NAMES},
          f"names zip: names and UTF-8 flags {flags}")
    # 7z holds UTF-16: the two that are not text are refused, each named.
    status, _, err = create(os.path.join(top, "n.7z"), "src", cwd=top)
    check(status == 1 and "src/lat\\351: name is not UTF-8" in err
          and "src/\\377\\376: name is not UTF-8" in err, f"names 7z: status {status}: {err!r}")
    into = os.path.join(top, "q-7z")
    status, _, err = extract(os.path.join(top, "n.7z"), into)
    check(status == 0 and names_under(into) == [BAD_NAMES[2]],
          f"names 7z: -x status {status} {names_under(into)}: {err!r}")
    test_holes(work)
    test_operands(work)


def test_operands(work):
    """Two paths of the same names under two -C directories, each longer
    than the walk reads ahead: every file comes from its own directory,
    as GNU tar takes them."""
    top = os.path.join(work, "operands")
    for side in ("one", "two"):
        for n in range(40):
            sub = "sub/" if n % 8 == 0 else ""
            write_bytes(os.path.join(top, side, "x", f"{sub}f{n:02}"), f"{side} {n}\n".encode())
    held = {}
    for who, program in (("q", [support.QOBTAR, "-y"]), ("g", ["tar"])):
        archive = os.path.join(top, who + ".tar")
        status, out, err = run(program + ["-cvf", archive, "-C", "one", "x", "-C", "../two", "x"],
                               top)
        check(status == 0 and not err, f"operands: {who}: status {status}: {err!r}")
        with tarfile.open(archive) as tar:
            held[who] = [(m.name, tar.extractfile(m).read() if m.isfile() else None)
                         for m in tar.getmembers()]
        held[who + "-listing"] = sorted(out.decode().splitlines())
    ours, gnu = sorted(held["q"], key=repr), sorted(held["g"], key=repr)
    differ = [(a, b) for a, b in zip(ours, gnu) if a != b]
    check(ours == gnu, f"operands: members {differ[:3]} where GNU tar's differ")
    check(held["q-listing"] == held["g-listing"], f"operands: listing {held['q-listing']}")
    # In the order of the paths: all of one's files, then all of two's.
    sides = [data.split()[0] for _, data in held["q"] if data]
    check(sides == [b"one"] * 40 + [b"two"] * 40, f"operands: in the order {sides}")


def test_holes(work):
    """Files with holes: qobtar's tar leaves them out, as bsdtar's does, and
    reads back through qobtar and GNU tar byte for byte, holes and all."""
    top = os.path.join(work, "holes")
    src = os.path.join(top, "src")
    os.makedirs(src)
    shapes = {"middle": (8 << 20, [(4 << 20, b"data")]), "tail": (2 << 20, [(0, b"head")]),
              "none": (3 << 20, []), "plain": (6000, [(0, b"plain\n" * 1000)])}
    for name, (size, parts) in shapes.items():
        with open(os.path.join(src, name), "wb") as f:
            f.truncate(size)
            for at, data in parts:
                f.seek(at)
                f.write(data)
    if os.stat(os.path.join(src, "middle")).st_blocks * 512 >= 8 << 20:
        print("skipped: holes: the file system does not keep them")
        return
    status, _, err = create(os.path.join(top, "q.tar"), "src", cwd=top)
    check(status == 0, f"holes: status {status}: {err!r}")
    run(["bsdtar", "-cf", "b.tar", "src"], top)
    sizes = [os.path.getsize(os.path.join(top, n)) for n in ("q.tar", "b.tar")]
    check(sizes[0] <= sizes[1], f"holes: qobtar's tar {sizes[0]} bytes, bsdtar's {sizes[1]}")
    for who, into in (("qobtar", "q"), ("GNU tar", "g")):
        if who == "qobtar":
            status, _, err = extract(os.path.join(top, "q.tar"), os.path.join(top, into))
        else:
            os.makedirs(os.path.join(top, into))
            status, _, err = run(["tar", "-xf", "../q.tar"], os.path.join(top, into))
        check(status == 0, f"holes: {who} -x: status {status}: {err!r}")
        for name in shapes:
            with open(os.path.join(src, name), "rb") as a, \
                    open(os.path.join(top, into, "src", name), "rb") as b:
                check(a.read() == b.read(), f"holes: {who} -x: src/{name} differs")
    made = os.stat(os.path.join(top, "q", "src", "middle"))
    check(made.st_blocks * 512 < 1 << 20, f"holes: -x filled the holes: {made.st_blocks} blocks")


# --- limits --------------------------------------------------------------------------

DAY = 86400
ODC_MAX = 8589934591  # 11 octal digits


def mtime_case(t):
    return lambda path: (write_bytes(path, b"x", mtime=t))


def owner_case(uid, gid):
    def make(path):
        write_bytes(path, b"x")
        os.chown(path, uid, gid)
    return make


def device_case(major, minor):
    return lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(major, minor))


def hard_link_case(path):
    write_bytes(path + "-first", b"x")
    os.link(path + "-first", path)


def held(path):
    st = os.lstat(path)
    return {"mtime": int(st.st_mtime), "owner": (st.st_uid, st.st_gid),
            "device": (os.major(st.st_rdev), os.minor(st.st_rdev)) if stat.S_ISCHR(st.st_mode)
            else None, "links": st.st_nlink}


# (formats, member, how to make it, what comes back or None for left out,
#  a word of the message or None for no message). Each case is also a
# member of every archive in FORMATS, so a value in range is checked to
# come back unchanged.
LIMIT_CASES = [
    (("tar", "zip", "7z", "cpio"), "t1970", mtime_case(0), {"mtime": 0}, None),
    (("tar", "zip"), "t2038", mtime_case(2**31 - 1), {"mtime": 2**31 - 1}, None),
    (("tar", "cpio", "7z"), "t2242", mtime_case(ODC_MAX), {"mtime": ODC_MAX}, None),
    (("tar",), "t1960", mtime_case(-315619200), {"mtime": -315619200}, None),
    (("zip", "7z", "cpio"), "t1960", mtime_case(-315619200), {"mtime": 0}, "1960-01-01"),
    (("zip",), "t2100", mtime_case(4102444800), {"mtime": 2**31 - 1}, "2100-01-01"),
    (("cpio",), "t2243", mtime_case(ODC_MAX + DAY), {"mtime": ODC_MAX}, "2242-03-17"),
    (("tar", "zip", "cpio"), "u262143", owner_case(262143, 262143),
     {"owner": (262143, 262143)}, None),
    (("tar", "zip"), "u4G", owner_case(4000000000, 5), {"owner": (4000000000, 5)}, None),
    (("cpio",), "u4G", owner_case(4000000000, 5), {"owner": (262143, 5)}, "uid 4000000000"),
    (("7z",), "u4G", owner_case(4000000000, 5), {"owner": (0, 0)}, "owner 4000000000:5"),
    (("tar", "cpio"), "dev_small", device_case(1, 3), {"device": (1, 3)}, None),
    (("tar",), "dev_big", device_case(300, 70000), {"device": (300, 70000)}, None),
    (("cpio",), "dev_big", device_case(300, 70000), None, "device number 300,70000"),
    (("7z",), "dev_small", device_case(1, 3), None, "no device numbers"),
    (("tar", "cpio"), "hard", hard_link_case, {"links": 2}, None),
    (("zip", "7z"), "hard", hard_link_case, {"links": 1}, "hard link to"),
]


def test_limits(work):
    if not ROOT:
        print("skipped: owners and devices need root")
        return
    for fmt in ("tar", "zip", "7z", "cpio"):
        top = os.path.join(work, "limits-" + fmt)
        cases = [case for case in LIMIT_CASES if fmt in case[0]]
        for _, member, make, _, _ in cases:
            make(os.path.join(top, "src", member))
        archive = os.path.join(top, "a." + fmt)
        status, _, err = create(archive, "src", cwd=top)
        lossy = [case for case in cases if case[4]]
        check(status == (1 if lossy else 0), f"limits {fmt}: status {status}: {err!r}")
        into = os.path.join(top, "x")
        x_status, _, x_err = extract(archive, into)
        check(x_status == 0, f"limits {fmt}: -x status {x_status}: {x_err!r}")
        for _, member, _, back, word in cases:
            path = os.path.join(into, "src", member)
            # (A hard link's message may name either of its names.)
            said = lines_naming(err, f"src/{member}")
            if word:
                check(len(said) == 1 and word in said[0] and fmt in said[0],
                      f"limits {fmt} {member}: expected one message with {word!r}: {err!r}")
            else:
                check(not said, f"limits {fmt} {member}: unexpected message {said}")
            if back is None:
                check(not os.path.lexists(path), f"limits {fmt} {member}: added all the same")
                continue
            if not os.path.lexists(path):
                check(False, f"limits {fmt} {member}: not extracted")
                continue
            got = held(path)
            for key, value in back.items():
                check(got[key] == value, f"limits {fmt} {member}: {key} {got[key]}, not {value}")


# --- replace -------------------------------------------------------------------------

def archive_state(path):
    """What replacing an archive must keep, besides its content."""
    st = os.stat(path)
    state = {"inode": st.st_ino, "links": st.st_nlink, "owner": (st.st_uid, st.st_gid),
             "mode": stat.S_IMODE(st.st_mode)}
    try:
        state["xattr"] = os.getxattr(path, "user.note")
    except OSError as e:
        state["xattr"] = e.strerror
    acl = subprocess.run(["getfacl", "-pc", path], capture_output=True, text=True).stdout
    state["acl"] = sorted(line for line in acl.splitlines() if line.startswith("user:"))
    return state


def members(path):
    try:
        with tarfile.open(path) as tar:
            return tar.getnames()
    except (OSError, tarfile.TarError) as e:
        return str(e)


def earlier_archive(path, owner=None):
    write_bytes(path, b"earlier archive\n" * 100, mode=0o640)
    if owner is not None:
        os.chown(path, *owner)


def test_replace_keeps(work):
    """The same earlier archive replaced by qobtar, GNU tar and bsdtar."""
    if not ROOT or not shutil.which("setfacl") or not shutil.which("getfacl"):
        print("skipped: needs root and setfacl (package acl)")
        return
    top = os.path.join(work, "keeps")
    os.makedirs(top)
    write_bytes(os.path.join(top, "member"), b"member\n")
    nobody = (65534, 65534)
    tools = {"qobtar": [support.QOBTAR, "-y", "-cf"], "GNU tar": ["tar", "-cf"],
             "bsdtar": ["bsdtar", "-cf"]}
    states = {}
    for tool, command in tools.items():
        archive = os.path.join(top, tool.replace(" ", "") + ".tar")
        earlier_archive(archive, owner=nobody)
        os.link(archive, archive + "-second")
        os.setxattr(archive, "user.note", b"kept")
        subprocess.run(["setfacl", "-m", "u:nobody:r", archive], check=True)
        before = archive_state(archive)
        status, _, err = run(command + [archive, "member"], top)
        check(status == 0, f"replace {tool}: status {status}: {err!r}")
        after = archive_state(archive)
        states[tool] = {key: after[key] == before[key] for key in before}
        check(members(archive) == ["member"], f"replace {tool}: the new archive is not there")
        with open(archive, "rb") as a, open(archive + "-second", "rb") as b:
            states[tool]["second name"] = a.read() == b.read()
    for tool in ("GNU tar", "bsdtar"):
        for key, kept in states[tool].items():
            if kept:
                check(states["qobtar"][key], f"replace: {tool} keeps the {key}, qobtar does not")
    check(all(states["qobtar"].values()), f"replace: qobtar lost some: {states['qobtar']}")
    check(sorted(os.listdir(top)) == sorted(["member"] + [t.replace(" ", "") + ".tar" + s
                                                          for t in tools for s in ("", "-second")]),
          f"replace: left behind: {sorted(os.listdir(top))}")


def test_replace_as_nobody(work):
    """In a directory only root may write: nobody's own archive is
    replaced, with status 0, as GNU tar does; a new one cannot be made
    there, by qobtar or GNU tar."""
    if not ROOT:
        print("skipped: needs root to run as nobody")
        return
    top = os.path.join(work, "nobody")
    tmp = os.path.join(work, "nobody-tmp")
    os.makedirs(top)
    os.makedirs(tmp)
    open_tree(work)
    os.chmod(top, 0o755)
    os.chmod(tmp, 0o777)
    write_bytes(os.path.join(top, "member"), b"member\n", mode=0o644)
    for tool, command in (("qobtar", [support.QOBTAR, "-y", "-cf"]), ("GNU tar", ["tar", "-cf"])):
        archive = os.path.join(top, tool.replace(" ", "") + ".tar")
        earlier_archive(archive, owner=(65534, 65534))
        status, _, err = run(command + [archive, "member"], top, user="nobody",
                             extra_env={"TMPDIR": tmp})
        check(status == 0 and members(archive) == ["member"],
              f"unwritable directory, {tool}: status {status}: {err!r}")
        status, _, err = run(command + [os.path.join(top, "new.tar"), "member"], top,
                             user="nobody", extra_env={"TMPDIR": tmp})
        check(status == 2 and "Permission denied" in err and not os.path.exists(
            os.path.join(top, "new.tar")), f"unwritable directory, new, {tool}: {status}: {err!r}")
    check(os.listdir(tmp) == [], f"unwritable directory: left in $TMPDIR: {os.listdir(tmp)}")
    check(sorted(os.listdir(top)) == ["GNUtar.tar", "member", "qobtar.tar"],
          f"unwritable directory: left behind: {sorted(os.listdir(top))}")
    test_replace_full_tmpdir(work, top)


def test_replace_full_tmpdir(work, top):
    """In a directory only root may write, with $TMPDIR too small for the
    new archive: status 2, the message names $TMPDIR, not a member, and
    says that the earlier archive stays, which it does byte for byte; also
    through a codec's writer. GNU tar, writing in place, does not need
    $TMPDIR."""
    write_bytes(os.path.join(top, "bulky"), os.urandom(600 * 1024), mode=0o644)
    with small_disk(os.path.join(work, "tmpdir"), size="256k") as tmp:
        if tmp is None:
            return
        os.chmod(tmp, 0o777)
        for name in ("full.tar", "full.tar.zst"):
            archive = os.path.join(top, name)
            earlier_archive(archive, owner=(65534, 65534))
            earlier = read_bytes(archive)
            status, _, err = create(archive, "bulky", cwd=top, user="nobody",
                                    extra_env={"TMPDIR": tmp})
            what = f"unwritable directory, full $TMPDIR, {name}"
            check(status == 2, f"{what}: status {status}: {err!r}")
            check(any(name in line and "$TMPDIR" in line and tmp in line and
                      "No space left on device" in line for line in err.splitlines()),
                  f"{what}: $TMPDIR and its reason not named: {err!r}")
            check(any(name in line and "earlier archive is unchanged" in line
                      for line in err.splitlines()),
                  f"{what}: not said that the earlier archive stays: {err!r}")
            check(not any(line.startswith("qobtar: bulky:") for line in err.splitlines()),
                  f"{what}: the member blamed: {err!r}")
            check(read_bytes(archive) == earlier, f"{what}: the earlier archive changed")
            check(os.listdir(tmp) == [], f"{what}: left in $TMPDIR: {os.listdir(tmp)}")
            os.remove(archive)
    os.remove(os.path.join(top, "bulky"))


def test_replace_no_room(work):
    """The new archive fits beside the earlier one, but not the copy into
    it: the earlier archive stays byte for byte, nothing is left."""
    if not ROOT:
        print("skipped: needs root to mount a small tmpfs")
        return
    with small_disk(work) as disk:
        if disk is None:
            return
        archive = os.path.join(disk, "a.tar")
        earlier_archive(archive)
        earlier = read_bytes(archive)
        top = os.path.join(work, "room")
        write_bytes(os.path.join(top, "big"), os.urandom(600 * 1024))
        status, _, err = create(archive, "big", cwd=top)
        check(status == 2 and "No space left on device" in err and "a.tar" in err,
              f"no room: status {status}: {err!r}")
        check(read_bytes(archive) == earlier, "no room: the earlier archive changed")
        check(os.listdir(disk) == ["a.tar"], f"no room: left behind: {os.listdir(disk)}")


def test_replace(work):
    test_replace_keeps(work)
    test_replace_as_nobody(work)
    test_replace_no_room(work)



if __name__ == "__main__":
    sys.exit(main(__doc__, {"messages": test_messages, "names": test_names, "limits": test_limits,
                            "replace": test_replace},
                  prefix="qobtar-keep.", needs=("tar", "bsdtar")))
