#!/usr/bin/env python3
"""qobtar takes tar's command lines with GNU tar's meaning: each command
line of a table runs through GNU tar and through qobtar, each in a fresh
copy of one small fixture, and what they leave is compared: the status, the
tree written, the members of an archive written (as GNU tar lists them),
and the listing on standard output (names, and the long listing's lines).

  qobtar_tar_test.py QOBTAR

QOBTAR "none" (a build without libarchive) and a missing GNU tar exit 77
(skipped). The runs have no terminal, so no display is shown.
"""

import os
import pty
import shutil
import subprocess
import sys
import tarfile

sys.dont_write_bytecode = True

import qobtar_support as support  # noqa: E402
from qobtar_support import (check, main, run_command, snapshot, tar_bytes,  # noqa: E402
                            write_bytes)

LIMIT = 120  # seconds before a run counts as hung


def make_fixture(top):
    """The tree both tars work on, and archives GNU tar made of it."""
    tree = os.path.join(top, "tree")
    os.makedirs(os.path.join(tree, "sub", "deep"))
    os.makedirs(os.path.join(tree, "empty"))
    files = {
        "a.txt": b"alpha\n",
        "b.o": b"object\n",
        "with space.txt": b"spaced\n",
        "sub/c.txt": b"gamma\n" * 300,
        "sub/d.o": b"delta\n",
        "sub/deep/e.txt": b"epsilon\n",
    }
    for name, data in files.items():
        write_bytes(os.path.join(tree, name), data)
    os.chmod(os.path.join(tree, "b.o"), 0o600)
    os.chmod(os.path.join(tree, "sub", "deep", "e.txt"), 0o2755)
    # The long listing's special bits: set-user-ID without x, sticky.
    os.chmod(os.path.join(tree, "sub", "d.o"), 0o4644)
    os.chmod(os.path.join(tree, "empty"), 0o1777)
    os.symlink("a.txt", os.path.join(tree, "link"))
    os.link(os.path.join(tree, "a.txt"), os.path.join(tree, "sub", "hard"))
    # One time for everything, so that the long listing does not depend on
    # when the fixture was made.
    for root, dirs, names in os.walk(tree):
        for name in dirs + names:
            os.utime(os.path.join(root, name), (1700000000, 1700000000), follow_symlinks=False)
    os.utime(tree, (1700000000, 1700000000))
    with open(os.path.join(top, "names"), "w") as f:
        f.write("tree/a.txt\ntree/sub\n")
    with open(os.path.join(top, "names0"), "wb") as f:
        f.write(b"tree/with space.txt\0tree/sub/deep\0")
    # Lists of lines holding a NUL: from the NUL on, tar reads NUL-ended
    # names, newlines and all.
    write_bytes(os.path.join(top, "names-nul"),
                b"tree/a.txt\ntree/b.o\0tree/sub/deep\0tree/with space.txt")
    write_bytes(os.path.join(top, "names-nul-lines"), b"tree/a.txt\0tree/b.o\ntree/empty\0")
    # Lists that hold no name.
    write_bytes(os.path.join(top, "empty-list"), b"")
    write_bytes(os.path.join(top, "blank-list"), b"\n\n")
    for archive, flag in (("ref.tar", ""), ("ref.tar.gz", "z")):
        subprocess.run(["tar", "-c" + flag + "f", archive, "tree"], cwd=top, check=True)
    # Members with absolute names, which GNU tar itself would not write.
    write_bytes(os.path.join(top, "abs.tar"),
                tar_bytes([(name, name.encode()) for name in ("/abs/one.txt", "/abs/two.txt",
                                                              "plain.txt")],
                          format=tarfile.GNU_FORMAT, mtime=1700000000))
    # GNU tar's incremental archives: each directory a member with data
    # (its dumpdir); level 1 after a file went and another came.
    incremental = os.path.join(top, "inc")
    write_bytes(os.path.join(incremental, "sub", "kept.txt"), b"kept\n")
    write_bytes(os.path.join(incremental, "gone.txt"), b"gone\n")
    os.makedirs(os.path.join(incremental, "empty"))
    subprocess.run(["tar", "-g", "snapshot", "-cf", "inc0.tar", "inc"], cwd=top, check=True)
    os.remove(os.path.join(incremental, "gone.txt"))
    write_bytes(os.path.join(incremental, "sub", "new.txt"), b"new\n")
    subprocess.run(["tar", "-g", "snapshot", "-cf", "inc1.tar", "inc"], cwd=top, check=True)
    shutil.rmtree(incremental)
    os.remove(os.path.join(top, "snapshot"))
    shutil.copy(os.path.join(top, "ref.tar"), os.path.join(top, "base.tar"))
    os.makedirs(os.path.join(top, "out"))
    # Directories for -C between member names.
    os.makedirs(os.path.join(top, "at", "x", "y"))
    # A link up and a member through it.
    write_bytes(os.path.join(top, "link.tar"),
                tar_bytes([support.member("l", tarfile.SYMTYPE, ".."), ("l/escape", b"out\n")],
                          mtime=1700000000))
    # An extract target that already holds a file of the archive.
    os.makedirs(os.path.join(top, "pre", "tree"))
    with open(os.path.join(top, "pre", "tree", "a.txt"), "wb") as f:
        f.write(b"mine\n")


def members(path):
    """An archive's member names, as GNU tar lists them."""
    done = subprocess.run(["tar", "-tf", path], capture_output=True)
    if done.returncode != 0:
        return ("unreadable", done.stderr)
    return sorted(done.stdout.decode("utf-8", "surrogateescape").splitlines())


# Each case: the arguments after the program's name, then what to compare.
#   archive: the archive it writes, compared by its members
#   listing: "exact" (order and bytes) or "sorted" (create's walk order is
#            the file system's, and libarchive walks it breadth first)
#   stdin: a file of the fixture fed on standard input
#   stdout_archive: standard output is an archive, compared by its members
#   as_nobody: run as the user nobody with umask 027 (skipped unless root)
#   work: the whole work directory is compared after the run
#   says: lines both print, each after its own "tar: " or "qobtar: "
#   empty_archive: the archive written holds no member: zero blocks only,
#            and GNU tar, qobtar and bsdtar list it alike
#   gnu_dir_modes: below this directory GNU tar 1.34 leaves a directory at
#            its interim 0700 (a later member below its name went to
#            another -C): directories there are compared without modes, and
#            qobtar's must have the archive's 0755
CASES = [
    # Create: the three forms, and long options both ways.
    (["czf", "x.tar.gz", "tree"], {"archive": "x.tar.gz"}),
    (["-czvf", "x.tar.gz", "tree"], {"archive": "x.tar.gz", "listing": "sorted"}),
    (["--create", "--gzip", "--file=x.tar.gz", "tree"], {"archive": "x.tar.gz"}),
    (["--create", "--file", "x.tar", "--verbose", "tree"],
     {"archive": "x.tar", "listing": "sorted"}),
    (["-cjf", "x.tar.bz2", "tree/sub"], {"archive": "x.tar.bz2"}),
    (["-cJf", "x.tar.xz", "tree/sub"], {"archive": "x.tar.xz"}),
    (["--zstd", "-cf", "x.tar.zst", "tree/sub"], {"archive": "x.tar.zst"}),
    # A compression flag on a name without a suffix follows the flag.
    (["-czf", "x.out", "tree/sub"], {"archive": "x.out"}),
    # Selection and places on create.
    (["-cf", "x.tar", "--exclude=*.o", "tree"], {"archive": "x.tar"}),
    (["-cf", "x.tar", "--exclude", "sub", "tree"], {"archive": "x.tar"}),
    # (a.txt is not in tree/sub: both say so.)
    (["-cf", "x.tar", "-C", "tree", "sub", "-C", "sub", "deep", "a.txt"],
     {"archive": "x.tar", "member_fails": True}),
    (["-cf", "x.tar", "-C", "tree", "a.txt", "--directory=sub", "deep"], {"archive": "x.tar"}),
    (["-cf", "x.tar", "names", "-C", "tree", "a.txt", "-C", "sub", "deep"], {"archive": "x.tar"}),
    (["-cf", "x.tar", "-T", "names"], {"archive": "x.tar"}),
    (["-cf", "x.tar", "--null", "-T", "names0"], {"archive": "x.tar"}),
    (["-cf", "x.tar", "-T", "-"], {"archive": "x.tar", "stdin": "names"}),
    # A NUL in a list of lines: said, and the rest read as NUL-ended names.
    (["-cvf", "x.tar", "-T", "names-nul"],
     {"archive": "x.tar", "listing": "sorted",
      "says": ["names-nul: file name read contains nul character"]}),
    (["-cf", "x.tar", "-T", "-"],
     {"archive": "x.tar", "stdin": "names-nul",
      "says": ["-: file name read contains nul character"]}),
    # ("tree/b.o\ntree/empty" is one name there, and no file.)
    (["-cf", "x.tar", "-T", "names-nul-lines"],
     {"archive": "x.tar", "member_fails": True,
      "says": ["names-nul-lines: file name read contains nul character",
               "tree/b.o\\ntree/empty: Cannot stat: No such file or directory"]}),
    # Lists without a name: an empty archive, not a refusal.
    (["-cf", "x.tar", "-T", "empty-list"], {"archive": "x.tar", "empty_archive": True}),
    (["-cf", "x.tar", "-T", "/dev/null"], {"archive": "x.tar", "empty_archive": True}),
    (["-cf", "x.tar", "-T", "-"], {"archive": "x.tar", "stdin": "empty-list",
                                   "empty_archive": True}),
    (["-cf", "x.tar", "-T", "blank-list", "-T", "empty-list"],
     {"archive": "x.tar", "empty_archive": True}),
    (["-czf", "x.tar.gz", "-T", "empty-list"], {"archive": "x.tar.gz"}),
    (["-cf", "x.tar", "-T", "empty-list", "tree/b.o", "-T", "blank-list"], {"archive": "x.tar"}),
    (["-rf", "base.tar", "-T", "empty-list"], {"archive": "base.tar"}),
    # Names that tar stores without their unsafe prefix.
    (["-cf", "x.tar", "tree/../tree/a.txt", "../FIXTURE/tree/sub/deep"], {"archive": "x.tar"}),
    # Standard output without -f, and with -f -.
    (["-c", "tree/sub"], {"stdout_archive": True}),
    (["-cvf", "-", "tree/sub"], {"stdout_archive": True}),
    # Failures: a path missing (the rest written), nothing to archive.
    (["-cf", "x.tar", "tree/a.txt", "missing"], {"archive": "x.tar", "member_fails": True}),
    (["-cf", "x.tar"], {}),
    (["-cf", "x.tar", "-T", "no-such-list"], {}),
    # Append to an uncompressed tar.
    (["-rf", "base.tar", "names", "tree/sub/deep"], {"archive": "base.tar"}),
    (["--append", "--file=new.tar", "names"], {"archive": "new.tar"}),
    # Extract: the three forms, -C, -v.
    (["xzf", "ref.tar.gz", "-C", "out"], {}),
    (["-xzvf", "ref.tar.gz", "-C", "out"], {"listing": "exact"}),
    (["--extract", "--file", "ref.tar", "--directory=out"], {}),
    (["--get", "-f", "ref.tar.gz", "-C", "out"], {}),
    # Reading recognises the compression whatever the flag says.
    (["-xf", "ref.tar.gz", "-C", "out"], {}),
    # Standard input, with -f - and without -f.
    (["-xf", "-", "-C", "out"], {"stdin": "ref.tar"}),
    (["-x", "-C", "out"], {"stdin": "ref.tar"}),
    # Member names, patterns, exclusions.
    (["-xf", "ref.tar", "-C", "out", "tree/sub"], {}),
    (["-xf", "ref.tar", "-C", "out", "tree/sub/", "tree/a.txt"], {}),
    # (tree/a.txt is a hard link to a member not selected: both fail it.)
    (["-xf", "ref.tar", "-C", "out", "--wildcards", "tree/*.txt"], {"member_fails": True}),
    (["-xf", "ref.tar", "-C", "out", "--exclude=*.o"], {}),
    (["-xf", "ref.tar", "-C", "out", "--exclude=deep", "tree/sub"], {}),
    (["-xf", "ref.tar", "-C", "out", "-T", "names"], {}),
    # (tree/a.txt is a hard link to a member not selected: both fail it.)
    (["-xf", "ref.tar", "-C", "out", "-T", "names-nul"],
     {"member_fails": True, "says": ["names-nul: file name read contains nul character"]}),
    # -C between member names: each name's members go to the -C in effect
    # where it stands, each -C taken from the one before.
    (["-xf", "ref.tar", "-C", "at", "tree/sub/deep", "-C", "x", "tree/b.o", "tree/with space.txt"],
     {"work": True}),
    (["-xf", "ref.tar", "tree/b.o", "-C", "at", "tree/sub/c.txt"], {"work": True}),
    (["-xf", "ref.tar", "-C", "at/x", "tree/b.o", "-C", "../..", "tree/with space.txt"],
     {"work": True}),
    (["-xf", "ref.tar", "-C", "at", "-T", "names", "-C", "x", "tree/b.o"], {"work": True}),
    # Without names the last -C; after the last name a -C changes nothing.
    (["-xf", "ref.tar", "-C", "at", "-C", "x"], {"work": True}),
    (["-xf", "ref.tar", "-C", "at", "tree/b.o", "-C", "x"], {"work": True}),
    # A member two names match goes where the first is, and only the first
    # counts as found.
    (["-xf", "ref.tar", "--wildcards", "-C", "at", "tree/*.o", "-C", "x", "tree/sub/*"],
     {"work": True}),
    (["-xf", "ref.tar", "-C", "at", "tree/sub", "-C", "x", "tree/sub/c.txt"],
     {"work": True, "says": ["tree/sub/c.txt: Not found in archive"]}),
    (["-xf", "ref.tar", "-C", "at", "tree/sub/c.txt", "-C", "x", "tree/sub"],
     {"work": True, "gnu_dir_modes": "at/x/tree"}),
    (["-xf", "ref.tar", "tree/sub", "tree/sub/c.txt"],
     {"work": True, "says": ["tree/sub/c.txt: Not found in archive"]}),
    (["-xf", "ref.tar", "-C", "at", "tree/b.o", "-C", "x", "nothere"],
     {"work": True, "says": ["nothere: Not found in archive"]}),
    # A hard link is made from its own member's directory.
    (["-xf", "ref.tar", "-C", "at", "tree/sub", "-C", "x", "tree/a.txt"],
     {"work": True, "member_fails": True}),
    # A -C missing when its first member comes ends the run; one that an
    # earlier member made is there.
    (["-xf", "ref.tar", "-C", "at", "tree/b.o", "-C", "missing", "tree/sub/c.txt"],
     {"work": True}),
    (["-xf", "ref.tar", "-C", "at", "tree/sub/deep", "-C", "tree/sub", "tree/with space.txt"],
     {"work": True}),
    # Each directory is as safe as one: no member reaches through a link
    # another -C's member made.
    # (at/x and at/x/. are two -C's, one directory.)
    (["-xf", "link.tar", "-C", "at/x", "l/escape", "-C", ".", "l"],
     {"work": True, "member_fails": True}),
    (["-tf", "ref.tar", "-C", "at", "tree/b.o", "-C", "x", "tree/sub/deep"], {"listing": "exact"}),
    (["-xf", "ref.tar", "-C", "out", "nothere", "tree/a.txt"], {}),
    (["-xf", "ref.tar", "-C", "out", "tree/*.txt"], {}),
    # Incremental archives, extracted as plain ones (no -G).
    (["-xf", "inc0.tar", "-C", "out"], {}),
    (["-xvf", "inc1.tar", "-C", "out"], {"listing": "exact"}),
    (["-tvf", "inc0.tar"], {"listing": "exact"}),
    (["-tf", "inc1.tar"], {"listing": "exact"}),
    # Names changed on the way out.
    (["xf", "ref.tar.gz", "--strip-components=1", "-C", "out"], {}),
    (["xf", "ref.tar.gz", "--strip-components=2", "-C", "out"], {}),
    (["-xvf", "abs.tar", "-C", "out"], {"listing": "exact"}),
    # Data to standard output.
    (["-xOf", "ref.tar", "tree/sub/c.txt", "tree/a.txt"], {"listing": "exact"}),
    # Existing files.
    (["-xkf", "ref.tar", "-C", "pre"], {}),
    (["-xf", "ref.tar", "--skip-old-files", "-C", "pre"], {}),
    (["-xf", "ref.tar", "-C", "pre"], {}),
    (["-xpf", "ref.tar", "--no-same-owner", "--numeric-owner", "-C", "out"], {}),
    # Permissions for a user other than root: the umask applies, but not
    # with -p. (Set-ID bits are left out there: libarchive keeps them only
    # for a file owned as the archive says, GNU tar for any.)
    (["-xf", "ref.tar", "-C", "out"], {"as_nobody": True}),
    (["-xpf", "ref.tar", "-C", "out", "tree/b.o", "tree/sub/c.txt", "tree/with space.txt"],
     {"as_nobody": True}),
    # List: names, the long listing, selection, standard input.
    (["tf", "ref.tar.gz"], {"listing": "exact"}),
    (["-tvf", "ref.tar"], {"listing": "exact"}),
    (["-tvvf", "ref.tar.gz"], {"listing": "exact"}),
    (["-tvf", "ref.tar", "--numeric-owner"], {"listing": "exact"}),
    (["-tf", "ref.tar", "tree/sub"], {"listing": "exact"}),
    (["-tf", "ref.tar", "--wildcards", "*.txt"], {"listing": "exact"}),
    (["-tf", "ref.tar", "--exclude=sub"], {"listing": "exact"}),
    (["-tf", "ref.tar", "nothere"], {"listing": "exact"}),
    (["-t"], {"listing": "exact", "stdin": "ref.tar"}),
    (["--list", "--file=-"], {"listing": "exact", "stdin": "ref.tar"}),
    (["-tf", "abs.tar"], {"listing": "exact"}),
    # Usage errors (GNU tar's own status for these is 64; qobtar's 2 is
    # compared as "a failure").
    (["-x", "-t", "-f", "ref.tar"], {}),
    (["--frobnicate"], {}),
]


def run_case(program, top, args, expect, name, own_options=()):
    """Runs PROGRAM with ARGS in a fresh copy of the fixture, a directory
    named "w" for both tars; returns what it left."""
    work = os.path.join(top, name, "w")
    shutil.copytree(os.path.join(top, "fixture"), work, symlinks=True)
    args = [a.replace("FIXTURE", "w") for a in args]
    stdin = subprocess.DEVNULL
    if "stdin" in expect:
        stdin = open(os.path.join(work, expect["stdin"]), "rb")
    env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    # qobtar's own options go last: the first word may be a bundle.
    argv = [program, *args, *own_options]
    user = None
    if expect.get("as_nobody"):
        subprocess.run(["chown", "-R", "nobody:nogroup", work], check=True)
        os.chmod(top, 0o711)
        if os.sep in program:
            # A copy that nobody can reach: the build may lie where only
            # root can go.
            reachable = os.path.join(top, "bin", os.path.basename(program))
            if not os.path.exists(reachable):
                os.makedirs(os.path.dirname(reachable), mode=0o755, exist_ok=True)
                shutil.copy2(program, reachable)
                os.chmod(reachable, 0o755)
            argv[0] = reachable
        argv = ["sh", "-c", 'umask 027 && exec "$@"', "sh", *argv]
        user = "nobody"
    # What qobtar prints is checked on the way.
    what = " ".join([os.path.basename(program), *args])
    status, out, err = run_command(what, argv, work, timeout=LIMIT,
                                   archive_out=expect.get("stdout_archive", False),
                                   printed=program == support.QOBTAR, stdin=stdin,
                                   environment=env, user=user)
    if stdin is not subprocess.DEVNULL:
        stdin.close()
    result = {"status": status, "stderr": err}
    if expect.get("stdout_archive"):
        path = os.path.join(top, name + ".stdout")
        write_bytes(path, out)
        result["archive"] = members(path)
    else:
        lines = out.decode("utf-8", "surrogateescape").splitlines()
        listing = expect.get("listing")
        result["listing"] = sorted(lines) if listing == "sorted" else lines
    if "archive" in expect:
        path = os.path.join(work, expect["archive"])
        result["archive"] = members(path) if os.path.exists(path) else None
    for place in ("out", "pre"):
        result[place] = snapshot(os.path.join(work, place), dir_times=False)
    if expect.get("work"):
        result["work"] = snapshot(work, dir_times=False)
    if expect.get("empty_archive"):
        result["empty"] = empty_archive(os.path.join(work, expect["archive"]))
    return result


def empty_archive(path):
    """Whether PATH is a tar of no member: zero blocks, at least the two
    that end an archive; and how each tar lists it."""
    if not os.path.exists(path):
        return None
    data = support.read_bytes(path)
    seen = {"zero blocks": len(data) >= 1024 and len(data) % 512 == 0 and not data.strip(b"\0")}
    for lister in (["tar"], [support.QOBTAR, "-y"], ["bsdtar"]):
        if shutil.which(lister[0]):
            done = subprocess.run([*lister, "-tvf", path], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=LIMIT)
            seen[os.path.basename(lister[0])] = (done.returncode, done.stdout)
    return seen


def test_terminal(top):
    """Without -f, an archive is neither written to nor read from a
    terminal: both tars refuse, with status 2 and the same words."""
    for args, stream, words in ((["-c", "tree"], "stdout", b"Refusing to write archive contents"),
                                (["-t"], "stdin", b"Refusing to read archive contents"),
                                (["-xf", "-"], "stdin", b"Refusing to read archive contents")):
        seen = {}
        for program in ("tar", support.QOBTAR):
            master, slave = pty.openpty()
            streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE}
            streams[stream] = slave
            done = subprocess.run([program, *args], cwd=os.path.join(top, "fixture"),
                                  stderr=subprocess.PIPE, start_new_session=True, timeout=60,
                                  **streams)
            os.close(slave)
            os.close(master)
            seen[program] = (done.returncode, words in done.stderr, done.stderr)
        check(seen["tar"][:2] == seen[support.QOBTAR][:2] == (2, True),
              f"{args} on a terminal: GNU tar {seen['tar']}, qobtar {seen[support.QOBTAR]}")


def same_status(gnu, mine, expect):
    # GNU tar ends a usage error with 64; qobtar with 2, as its manual says.
    if gnu == 64:
        return mine == 2
    # A member that cannot be written, or a path that cannot be read, is 2
    # for GNU tar, 1 for qobtar (the rest was written; its manual says so).
    if expect.get("member_fails"):
        return gnu == 2 and mine == 1
    return gnu == mine


def difference(gnu, mine):
    """What differs, short enough to read."""
    if isinstance(gnu, dict) and isinstance(mine, dict):
        keys = sorted(set(gnu) | set(mine))
        return "; ".join(f"{k}: GNU tar {str(gnu.get(k))[:80]}, qobtar {str(mine.get(k))[:80]}"
                         for k in keys if gnu.get(k) != mine.get(k))
    return f"GNU tar {gnu!r}\n  qobtar  {mine!r}"


def test_cases(top):
    make_fixture(os.path.join(top, "fixture"))
    test_terminal(top)
    for number, (args, expect) in enumerate(CASES):
        if expect.get("as_nobody") and (os.geteuid() != 0 or not shutil.which("setpriv")):
            print(f"SKIP: {' '.join(args)} as nobody: not root, or no setpriv")
            continue
        gnu = run_case("tar", top, args, expect, f"gnu{number}")
        mine = run_case(support.QOBTAR, top, args, expect, f"qobtar{number}", ["-y"])
        what = "qobtar " + " ".join(args)
        check(same_status(gnu["status"], mine["status"], expect),
              f"{what}: status {mine['status']}, GNU tar {gnu['status']}: "
              f"{mine['stderr']!r} / {gnu['stderr']!r}")
        if expect.get("gnu_dir_modes"):
            below = expect["gnu_dir_modes"] + os.sep
            for name, entry in mine["work"].items():
                if name.startswith(below) and entry.kind == "dir":
                    check(entry.mode == 0o755, f"{what}: {name} has mode {entry.mode:o}, not 755")
            for result in (gnu, mine):
                result["work"] = {name: entry._replace(mode=None)
                                  if name.startswith(below) and entry.kind == "dir" else entry
                                  for name, entry in result["work"].items()}
        for key in ("archive", "listing", "out", "pre", "work", "empty"):
            if key in gnu and gnu[key] != mine.get(key):
                check(False, f"{what}: {key} differs: {difference(gnu[key], mine.get(key))}")
        for line in expect.get("says", ()):
            check(("tar: " + line).encode() in gnu["stderr"].splitlines(),
                  f"{what}: GNU tar does not say {line!r}: {gnu['stderr']!r}")
            check(("qobtar: " + line).encode() in mine["stderr"].splitlines(),
                  f"{what}: does not say {line!r}: {mine['stderr']!r}")
        # Every message is qobtar's own, one a line (with -v, the listing
        # goes there too while standard output carries data).
        check("-O" in " ".join(args) or expect.get("stdout_archive") or all(line.startswith(b"qobtar: ") or line.startswith(b"Try 'qobtar")
                  for line in mine["stderr"].splitlines()),
              f"{what}: stray text on stderr: {mine['stderr']!r}")


if __name__ == "__main__":
    sys.exit(main(__doc__, test_cases, prefix="qobtar-tar.", needs=("tar",)))
