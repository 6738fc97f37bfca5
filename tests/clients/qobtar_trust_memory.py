#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: memory.

  qobtar_trust_memory.py QOBTAR
      archives made to exhaust the reader end with a message; archives that
      legitimately need much memory (xz -9e, zstd --long=27, 7z with a
      64 MiB dictionary) read under the default limit, and fail under a
      smaller one with a message that names --memory-limit; its forms.

Run as qobtar_trust_memory on the system's libarchive and as
qobtar_trust_memory-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import os
import subprocess
import sys

sys.dont_write_bytecode = True

import qobtar_support  # noqa: E402
from qobtar_support import (check, interrupt_when_stuck, main, read_bytes,  # noqa: E402
                            read_refused, run, says, tar_bytes, write_bytes)


HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile")


def test_memory(top):
    # Without the malloc replacement (QOBTAR_LIMIT_ALLOCATOR off: a sanitizer
    # build, a C library other than glibc) the limit does not cover
    # libarchive's parsers, which the archives below are made to exhaust.
    version = subprocess.run([qobtar_support.QOBTAR, "--version"],
                             stdout=subprocess.PIPE).stdout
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
        for mode, into, _ in read_refused(name, path, work):
            if mode == "-x":
                check(os.listdir(into) == [], f"-x {name}: left {os.listdir(into)}")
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
        interrupt_when_stuck(f"-t {name} signalled", ["-y", "-tf", path], work)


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


if __name__ == "__main__":
    sys.exit(main(__doc__, test_memory, prefix="qobtar-trust-memory."))
