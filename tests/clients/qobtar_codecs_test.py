#!/usr/bin/env python3
"""qobtar's compressed writers, read back by the compressors' own tools and
by GNU tar.

  qobtar_codecs_test.py writers QOBTAR
      every compressed tar qobtar writes, on one thread and on several:
      each checked by its compressor's tool, extracted by GNU tar to the
      same tree, and the tar inside the same on every thread count. The
      parallel gzip writer's output is one ordinary gzip member, about as
      small as bsdtar's, padded like libarchive's where it is not a file;
      it stays whole over many blocks that end anywhere in their last byte,
      blocks that do not compress, and an empty last block.

  qobtar_codecs_test.py streams QOBTAR
      reading: bzip2 input of several streams (concatenated by the test,
      and pbzip2's where it is installed) read to its end as GNU tar and
      bsdtar read it, with trailing zeros allowed and trailing garbage, a
      damaged or cut second stream still said; a decoding program that
      libarchive runs (lrzip, grzip: stand-ins on PATH) missing or ending
      early: its name said, status 2, never killed by SIGPIPE, nothing
      half-written; an xz block refused for --memory-limit on one thread
      and on several, said with what it really needs. Run on the system's
      libarchive and on the one qobtar carries.

  qobtar_codecs_test.py pipes QOBTAR
      an output whose reader goes (a FIFO, standard output), for every
      compressor on one thread and on several, and for the listing and
      the members' data on standard output: the end comes soon, by
      SIGPIPE as GNU tar's own, with nothing said and nothing
      half-written; where SIGPIPE was ignored, one message. The gzip
      writer with more threads asked than its memory holds.

A missing tool skips its rows; QOBTAR "none" exits 77 (skipped).
"""

import base64
import bz2
import io
import lzma
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time
import zlib

sys.dont_write_bytecode = True

import qobtar_support  # noqa: E402
from qobtar_support import (MTIME, SKIP, Drain, check, env, files_in, finish, main,  # noqa: E402
                            read_bytes, run, says, start, write_bytes)

LIMIT = 120  # seconds before a run counts as hung

# Suffix -> (the tool's check, the tool's decompression to stdout). GNU
# tar reads each through the same tool with -I.
WRITERS = [
    (".tar.gz", ["gzip", "-t"], ["gzip", "-dc"]),
    (".tar.zst", ["zstd", "-q", "-t"], ["zstd", "-q", "-dc"]),
    (".tar.xz", ["xz", "-t"], ["xz", "-dc"]),
    (".tar.bz2", ["bzip2", "-t"], ["bzip2", "-dc"]),
    (".tar.lz4", ["lz4", "-q", "-t"], ["lz4", "-q", "-dc"]),
    (".tar.lz", ["lzip", "-t"], ["lzip", "-dc"]),
    (".tar.lzma", ["xz", "--format=lzma", "-t"], ["xz", "--format=lzma", "-dc"]),
    (".tar.Z", ["gzip", "-t"], ["gzip", "-dc"]),
]

# One thread (the single-threaded path), and more threads than the machine
# may have cores.
THREADS = ["1", "3"]


def make_tree(where):
    """Text that repeats at distances across the gzip writer's 512 KiB
    blocks and within a 32 KiB window, noise that does not compress, and
    small and empty files."""
    rng = random.Random(25)
    words = [base64.b32encode(rng.randbytes(5)).decode().lower() for _ in range(3000)]
    text = "\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(12000))
    files = {
        "tree/text.txt": text.encode(),
        "tree/noise.bin": rng.randbytes(300_000),
        "tree/again.txt": text.encode()[:200_000],
        "tree/empty": b"",
        "tree/sub/small.txt": b"small\n",
    }
    for name, data in files.items():
        write_bytes(os.path.join(where, name), data)
    for root, dirs, names in os.walk(os.path.join(where, "tree"), topdown=False):
        for name in names + dirs:
            os.utime(os.path.join(root, name), (MTIME, MTIME))
    os.utime(os.path.join(where, "tree"), (MTIME, MTIME))
    return files


def create(what, threads, archive, cwd):
    """qobtar writing the tree below CWD to ARCHIVE on THREADS threads:
    (status, stdout, stderr)."""
    return run(what, ["-y", "--threads=" + threads, "-cf", archive, "tree"], cwd, timeout=LIMIT)


def test_writers(top):
    work = os.path.join(top, "work")
    files = make_tree(work)
    expected = {os.path.relpath(name, "tree"): data for name, data in files.items()}

    for suffix, tool_check, tool_read in WRITERS:
        if not shutil.which(tool_check[0]):
            print(f"SKIP: {suffix}: {tool_check[0]} is not installed")
            continue
        streams = {}
        for threads in THREADS:
            what = f"{suffix} on {threads} thread(s)"
            archive = os.path.join(top, f"a{threads}{suffix}")
            status, _, err = create(what, threads, archive, work)
            if not check(status == 0 and not err, f"{what}: status {status}: {err!r}"):
                continue
            tested = subprocess.run(tool_check + [archive], capture_output=True)
            check(tested.returncode == 0,
                  f"{what}: {' '.join(tool_check)}: {tested.stderr!r}")
            streams[threads] = subprocess.run(tool_read + [archive],
                                              capture_output=True).stdout
            into = os.path.join(top, "out", suffix + threads)
            os.makedirs(into)
            gnu = subprocess.run(["tar", "-I", tool_read[0], "-xf", archive, "-C", into],
                                 capture_output=True)
            check(gnu.returncode == 0, f"{what}: GNU tar -x: {gnu.stderr!r}")
            got = files_in(os.path.join(into, "tree"))
            check(got == expected, f"{what}: GNU tar extracts other files: {sorted(got)}")
        if len(streams) == len(THREADS):
            one, many = streams["1"], streams[THREADS[-1]]
            check(one == many, f"{suffix}: the tar inside differs between 1 and "
                  f"{THREADS[-1]} threads ({len(one)} and {len(many)} bytes)")

    gzip_member(top, work)
    gzip_blocks(top)


def gzip_blocks(top):
    """Many blocks of the parallel gzip writer, each ending at whatever bit
    its data puts it: text of every compressibility, noise (blocks that
    are stored whole, ending on a byte), zeros; and a tar stream of exactly
    two blocks, whose last block is empty. Each read back by gzip and zlib
    to the byte."""
    rng = random.Random(7)
    where = os.path.join(top, "blocks")
    os.makedirs(where)
    pieces = []
    for i in range(40):
        kind = i % 4
        size = rng.randrange(200_000, 900_000)
        if kind == 0:  # text from a small alphabet: compresses well
            pieces.append(bytes(rng.choice(b"abcd \n") for _ in range(size // 20)) * 20)
        elif kind == 1:
            pieces.append(base64.b64encode(rng.randbytes(size))[:size])
        elif kind == 2:
            pieces.append(rng.randbytes(size))
        else:
            pieces.append(bytes(size))
    with open(os.path.join(where, "mixed"), "wb") as f:
        f.write(b"".join(pieces))
    # A header, the data padded to 512 and the 1024 bytes of the end:
    # exactly 1 MiB of tar.
    with open(os.path.join(where, "even"), "wb") as f:
        f.write(rng.randbytes(1024 * 1024 - 1536))
    for name in ("mixed", "even"):
        archive = os.path.join(top, name + ".tar.gz")
        what = f"gzip blocks, {name}"
        status, _, err = run(what, ["-y", "--threads=2", "-cf", archive, name], where,
                             timeout=LIMIT)
        if not check(status == 0 and not err, f"{what}: status {status}: {err!r}"):
            continue
        tested = subprocess.run(["gzip", "-t", archive], capture_output=True)
        check(tested.returncode == 0, f"gzip blocks, {name}: gzip -t: {tested.stderr!r}")
        inflate = zlib.decompressobj(31)
        tar = inflate.decompress(read_bytes(archive))
        check(inflate.eof and not inflate.unused_data,
              f"gzip blocks, {name}: not one whole member")
        if name == "even":
            check(len(tar) == 1024 * 1024, f"gzip blocks, even: {len(tar)} bytes of tar")
        into = os.path.join(top, "blocks-out-" + name)
        os.makedirs(into)
        gnu = subprocess.run(["tar", "-xzf", archive, "-C", into], capture_output=True)
        check(gnu.returncode == 0 and
              read_bytes(os.path.join(into, name)) == read_bytes(os.path.join(where, name)),
              f"gzip blocks, {name}: GNU tar does not give back the file: {gnu.stderr!r}")


def gzip_member(top, work):
    """The parallel writer's gzip: one member that zlib reads to its end, as
    small as bsdtar's within 1 %; into a FIFO, padded as libarchive pads."""
    archive = os.path.join(top, "member.tar.gz")
    status, _, _ = create("gzip member", "3", archive, work)
    if not check(status == 0, f"gzip member: status {status}"):
        return
    data = read_bytes(archive)
    inflate = zlib.decompressobj(31)
    tar = inflate.decompress(data)
    check(inflate.eof and not inflate.unused_data,
          f"gzip member: not one member ({len(inflate.unused_data)} bytes after the first)")
    check(len(tar) > 3 * 512 * 1024, "gzip member: too little data for several blocks")
    flags, os_byte = data[3], data[9]
    check(flags == 0 and os_byte == 3, f"gzip member: header {data[:10].hex()}")

    if shutil.which("bsdtar"):
        reference = os.path.join(top, "bsdtar.tar.gz")
        subprocess.run(["bsdtar", "-czf", reference, "tree"], cwd=work, check=True)
        theirs = os.path.getsize(reference)
        check(len(data) <= theirs * 1.01,
              f"gzip member: {len(data)} bytes, more than 1 % over bsdtar's {theirs}")

    fifo = os.path.join(top, "pipe.tar.gz")
    os.mkfifo(fifo)
    reader = Drain(fifo)
    status, _, _ = create("gzip into a FIFO", "3", fifo, work)
    received = reader.result(60)
    check(status == 0, f"gzip into a FIFO: status {status}")
    check(len(received) % 10240 == 0,
          f"gzip into a FIFO: {len(received)} bytes, not whole blocks of 10240")
    inflate = zlib.decompressobj(31)
    check(inflate.decompress(received) == tar and inflate.eof and
          not inflate.unused_data.strip(b"\0"),
          "gzip into a FIFO: not the same member followed by zeros")



# --- Reading ----------------------------------------------------------------------------

def small_tree(where, seed, sizes=(300_000, 200_000, 250_000)):
    """Files of text that bzip2 works on for a while; their tar with GNU tar."""
    rng = random.Random(seed)
    files = {}
    for i, size in enumerate(sizes):
        files[f"tree/f{i}"] = base64.b64encode(rng.randbytes(size * 3 // 4))
    for name, data in files.items():
        write_bytes(os.path.join(where, name), data, mtime=MTIME)
    os.utime(os.path.join(where, "tree"), (MTIME, MTIME))
    tar = os.path.join(where, "tree.tar")
    subprocess.run(["tar", "-cf", tar, "tree"], cwd=where, check=True)
    return {os.path.relpath(name, "tree"): data for name, data in files.items()}, read_bytes(tar)


def bzip2_streams(tar, cuts):
    """TAR cut at CUTS (anywhere, not at members), each piece a bzip2
    stream of its own, one after another."""
    ends = [0, *cuts, len(tar)]
    return [bz2.compress(tar[a:b]) for a, b in zip(ends, ends[1:])]


def streams_in(data):
    """How many bzip2 streams DATA holds, read as bzip2 -t reads them."""
    count = 0
    while data:
        d = bz2.BZ2Decompressor()
        d.decompress(data)
        if not d.eof:
            break
        count += 1
        data = d.unused_data
    return count


def theirs(tool, archive, into):
    """GNU tar's or bsdtar's -x of ARCHIVE into INTO: (status, stderr)."""
    os.makedirs(into)
    command = ["tar", "-xjf"] if tool == "tar" else ["bsdtar", "-xf"]
    done = subprocess.run(command + [archive, "-C", into], capture_output=True)
    return done.returncode, done.stderr


def read_bzip2(top):
    """bzip2 input of several streams, and what follows a stream."""
    work = os.path.join(top, "bzip2")
    expected, tar = small_tree(work, 11)
    cuts = [350_000, 500_001, 700_003]
    streams = bzip2_streams(tar, cuts)
    with tarfile.open(fileobj=io.BytesIO(tar)) as members:
        before_fault = [os.path.relpath(m.name, "tree") for m in members
                        if m.isfile() and m.offset_data + m.size <= cuts[0]]
    check(before_fault, "bzip2: no member within the first stream")
    first = bz2.compress(tar)
    cut_second = streams[1][:len(streams[1]) // 2]
    damaged = bytearray(streams[1])
    damaged[len(damaged) // 2] ^= 0x55
    # (name, archive bytes, whole: every member comes out and nothing is
    # said, or else the message said)
    cases = [
        ("four streams", b"".join(streams), True, None),
        ("one stream, then zeros", first + bytes(1000), True, None),
        ("four streams, zeros between", b"".join(s + bytes(100) for s in streams), True, None),
        ("one stream, then garbage", first + b"not a bzip2 stream\n", False,
         "after the end of the compressed stream"),
        # (libbz2 hands on a block's data before its check: the tar parser
        # may meet the damage first.)
        ("a second stream damaged", streams[0] + bytes(damaged) + b"".join(streams[2:]), False,
         "amaged"),
        # (libarchive 3.8 says it for the tar inside.)
        ("a second stream cut short", streams[0] + cut_second, False, ("cut short", "Truncated")),
    ]
    if shutil.which("pbzip2"):
        made = subprocess.run(["pbzip2", "-b1", "-p2", "-c"], input=tar, capture_output=True)
        if check(made.returncode == 0 and streams_in(made.stdout) > 1,
                 f"pbzip2 wrote {streams_in(made.stdout)} stream(s): {made.stderr!r}"):
            cases.insert(1, ("pbzip2's", made.stdout, True, None))
    else:
        print("SKIP: pbzip2's archive: pbzip2 is not installed (apt-get install pbzip2)")

    for name, data, whole, said in cases:
        archive = os.path.join(top, name.replace(" ", "-").replace(",", "") + ".tar.bz2")
        write_bytes(archive, data)
        gnu, gnu_err = theirs("tar", archive, archive + ".gnu")
        bsd = theirs("bsdtar", archive, archive + ".bsd")[0] if shutil.which("bsdtar") else None
        for threads in ("1", "2"):
            what = f"bzip2, {name}, {threads} thread(s)"
            into = f"{archive}.x{threads}"
            os.makedirs(into)
            status, _, err = run(what, ["-y", "--threads=" + threads, "-xf", archive, "-C", into],
                                 top)
            print(f"  {what}: status {status} (GNU tar {gnu}, bsdtar {bsd}): "
                  f"{err.decode(errors='replace').strip()[:150]}")
            got = files_in(os.path.join(into, "tree"))
            if whole:
                check(status == 0 and not err, f"{what}: status {status}: {err!r}")
                check(got == expected, f"{what}: extracted {sorted(got)} of {sorted(expected)}")
                # GNU tar reads them all too, but stops at zeros between
                # streams (bzip2 -d takes them for the end).
                if "between" not in name:
                    check(gnu == 0 and files_in(os.path.join(archive + ".gnu", "tree")) == expected,
                          f"{what}: GNU tar does not read it whole: {gnu_err!r}")
            else:
                check(status == 1 and any(says(err, x) for x in
                                          (said if isinstance(said, tuple) else (said,))),
                      f"{what}: status {status}, not 1 with '{said}': {err!r}")
                # The members within the streams before the fault are whole.
                check(all(expected[n] == got.get(n) for n in before_fault),
                      f"{what}: {before_fault} not all whole: {sorted(got)}")
                if "garbage" in name:
                    check(got == expected, f"{what}: extracted {sorted(got)}")
                    # bzip2 under GNU tar warns of it too (status 0).
                    check(b"trailing garbage" in gnu_err, f"{what}: GNU tar: {gnu_err!r}")
                else:
                    check(gnu != 0, f"{what}: GNU tar's status {gnu}")


# Stand-ins for the programs libarchive runs, each ending early in its own
# way: (name, the script's body or None for no program at all).
PROGRAMS = [
    ("missing", None),
    ("reads a little, exits 3", "head -c 100 >/dev/null\nexit 3\n"),
    ("closes its input, exits 3", "exec 0<&-\nsleep 0.3\nexit 3\n"),
    ("half the tar, exits 3", "exec 0<&-\nhead -c {half} {tar}\nexit 3\n"),
]
# The magic of each format libarchive decodes only through a program.
RUN_BY_PROGRAM = [
    ("lrzip", b"LRZI\0\6"),
    ("grzip", b"GRZipII\0\2\4:)"),
]


def read_through_programs(top):
    """An archive libarchive decodes by running a program that is missing
    or ends early: a message naming it, status 2 (never SIGPIPE), and no
    file extracted that is not whole."""
    work = os.path.join(top, "programs")
    expected, tar = small_tree(work, 12)
    tar_path = os.path.join(work, "tree.tar")
    rng = random.Random(3)
    for program, magic in RUN_BY_PROGRAM:
        # More than a pipe holds, so that libarchive writes on after the
        # program is gone.
        archive = os.path.join(work, "a." + program)
        write_bytes(archive, magic + rng.randbytes(1_000_000))
        for case, body in PROGRAMS:
            what = f"{program}, {case}"
            bin_dir = os.path.join(work, f"bin-{program}-{PROGRAMS.index((case, body))}")
            os.makedirs(bin_dir)
            if body is not None:
                script = os.path.join(bin_dir, program)
                text = "#!/bin/sh\n" + body.format(half=len(tar) // 2, tar=tar_path)
                write_bytes(script, text.encode(), mode=0o755)
            environment = dict(env(), PATH=bin_dir + ":/usr/bin:/bin")
            into = os.path.join(work, f"out-{program}-{PROGRAMS.index((case, body))}")
            os.makedirs(into)
            status, _, err = finish(what, start(["-y", "-xf", archive, "-C", into], work,
                                                environment=environment))
            bsd = None
            if shutil.which("bsdtar"):
                os.makedirs(into + ".bsd")
                bsd = subprocess.run(["bsdtar", "-xf", archive, "-C", into + ".bsd"],
                                     env=environment, capture_output=True).returncode
            print(f"  {what}: status {status} (bsdtar {bsd}): "
                  f"{err.decode(errors='replace').strip()[:160]}")
            check(status == 2, f"{what}: status {status}, not 2")
            check(says(err, "a." + program, program), f"{what}: no message names {program}: {err!r}")
            got = files_in(into)
            check(all(expected.get(os.path.relpath(n, "tree")) == data for n, data in got.items()),
                  f"{what}: files that are not whole: {sorted(got)}")
            check(not [n for n in os.listdir(into) if n != "tree"],
                  f"{what}: left {os.listdir(into)}")


def read_xz_memory(top):
    """An xz block that needs more than --memory-limit: the need said is
    the block's (its 64 MiB dictionary), on one thread and on several."""
    work = os.path.join(top, "xz-memory")
    _, tar = small_tree(work, 13)
    archive = os.path.join(work, "nine.tar.xz")
    write_bytes(archive, lzma.compress(tar, preset=9))
    for threads in ("1", "2"):
        what = f"xz -9 under --memory-limit=32M, {threads} thread(s)"
        status, _, err = run(what, ["-y", "--threads=" + threads, "--memory-limit=32M", "-tf",
                                    archive], work)
        print(f"  {what}: status {status}: {err.decode(errors='replace').strip()[:160]}")
        need = re.search(rb"needs (\d+) MiB of memory, more than the limit of 32 MiB", err)
        check(status == 2 and need and int(need.group(1)) >= 64,
              f"{what}: status {status}, not the block's need: {err!r}")


def test_streams(top):
    if not shutil.which("tar"):
        return SKIP
    read_bzip2(top)
    read_through_programs(top)
    read_xz_memory(top)


# --- Writing to a pipe whose reader goes ------------------------------------------------

# Seconds a run may take once its reader went: far more than it needs; the
# xz writer on several threads took a whole block (24 MiB) to see it.
CLOSED_LIMIT = 20

# Every compressor's suffix, and none.
SUFFIXES = [".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz4", ".tar"]


def slow_tree(where):
    """Text that xz works on for seconds a block: more than a block of its
    threaded writer (24 MiB)."""
    rng = random.Random(21)
    for i in range(4):
        write_bytes(os.path.join(where, "tree", f"f{i}"),
                    base64.b64encode(rng.randbytes(6 << 20)), mtime=MTIME)


def reader_goes(process, stream, take=10):
    """Takes up to TAKE bytes from STREAM (a file object or a FIFO's path),
    then closes it."""
    if isinstance(stream, str):
        fd = os.open(stream, os.O_RDONLY)
        os.read(fd, take)
        os.close(fd)
    else:
        stream.read(take)
        stream.close()


def left_behind(where, known):
    return sorted(set(os.listdir(where)) - set(known))


def gnu_tar_on_closed(args, cwd, restore_signals=True):
    """GNU tar's status and stderr for ARGS writing to a pipe whose reader
    takes 10 bytes and goes."""
    process = subprocess.Popen(["tar", *args], cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, restore_signals=restore_signals)
    process.stdout.read(10)
    process.stdout.close()
    err = process.stderr.read()
    return process.wait(), err


def closed_outputs(top):
    work = os.path.join(top, "closed")
    slow_tree(work)
    gnu = {}
    for suffix, option in ((".tar", []), (".tar.xz", ["-J"]), (".tar.gz", ["-z"])):
        gnu[suffix] = gnu_tar_on_closed([*option, "-cf", "-", "tree"], work)
    print("  GNU tar into a pipe whose reader goes: " +
          ", ".join(f"{k} status {v[0]}" for k, v in gnu.items()))
    # (what, qobtar's arguments, the output: "fifo" or "stdout")
    cases = []
    for suffix in SUFFIXES:
        for threads in ("1", "2"):
            cases.append((f"{suffix} into a FIFO, {threads} thread(s)",
                          ["--threads=" + threads, "-cf", f"out{threads}{suffix}", "tree"], "fifo"))
    for threads in ("1", "2"):
        cases.append((f"-cJf - on {threads} thread(s)", ["--threads=" + threads, "-cJf", "-", "tree"],
                      "stdout"))
    cases.append(("-cf -", ["-cf", "-", "tree"], "stdout"))
    known = {"tree"}
    for what, args, output in cases:
        fifo = None
        if output == "fifo":
            fifo = os.path.join(work, args[-2])
            os.mkfifo(fifo)
            known.add(args[-2])
        process = start(["-y", *args], work)
        went = None
        try:
            reader_goes(process, fifo or process.stdout)
            went = time.monotonic()
            status, _, err = finish(what, process, timeout=CLOSED_LIMIT, archive_out=True)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
        print(f"  {what}: status {status}, {time.monotonic() - went:.1f} s after its reader "
              f"went: {err.decode(errors='replace').strip()[:120]}")
        check(status == -signal.SIGPIPE, f"{what}: status {status}, not ended by SIGPIPE")
        check(not err, f"{what}: said {err[:300]!r}")
        check(not left_behind(work, known), f"{what}: left {left_behind(work, known)}")

    # As `qobtar -cJf - tree | head -c 1000`: the reader waits for its
    # first 1000 bytes, then goes. The xz writer on several threads gave
    # none before a whole block of 24 MiB was compressed.
    for threads in ("1", "2"):
        what = f"-cJf - on {threads} thread(s) into head -c 1000"
        process = start(["-y", "--threads=" + threads, "-cJf", "-", "tree"], work)
        reader = threading.Thread(target=reader_goes, args=(process, process.stdout, 1000),
                                  daemon=True)
        reader.start()
        reader.join(CLOSED_LIMIT)
        if not check(not reader.is_alive(), f"{what}: no 1000 bytes within {CLOSED_LIMIT} s"):
            os.killpg(process.pid, signal.SIGKILL)
        status, _, err = finish(what, process, timeout=CLOSED_LIMIT, archive_out=True)
        print(f"  {what}: status {status}: {err.decode(errors='replace').strip()[:120]}")
        check(status == -signal.SIGPIPE and not err, f"{what}: status {status}, said {err!r}")

    # Started with SIGPIPE ignored (as Python leaves it without
    # restore_signals): the failed write is said once. GNU tar says it too.
    for threads in ("1", "2"):
        what = f"-cJf - on {threads} thread(s), SIGPIPE ignored"
        process = subprocess.Popen([qobtar_support.QOBTAR, "-y", "--threads=" + threads, "-cJf", "-",
                                    "tree"], cwd=work, env=env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, restore_signals=False,
                                   start_new_session=True)
        reader_goes(process, process.stdout)
        status, _, err = finish(what, process, timeout=CLOSED_LIMIT, archive_out=True)
        gnu_status, gnu_err = gnu_tar_on_closed(["-cf", "-", "tree"], work, restore_signals=False)
        print(f"  {what}: status {status}: {err.decode(errors='replace').strip()[:120]} "
              f"(GNU tar: {gnu_status}: {gnu_err.decode(errors='replace').strip()[:80]})")
        check(status in (1, 2) and err.count(b"\n") == 1 and b"Broken pipe" in err,
              f"{what}: status {status}, said {err[:300]!r}")
        check(not left_behind(work, known), f"{what}: left {left_behind(work, known)}")


def closed_standard_output(top):
    """The listing and the members' data on standard output, its reader
    gone: the end by SIGPIPE, nothing half-written where -x extracts."""
    work = os.path.join(top, "stdout")
    # A listing far larger than a pipe holds, and members of some size.
    rng = random.Random(22)
    expected = {}
    for i in range(3000):
        expected[f"many/a-rather-long-name-for-a-small-member-{i:05}.txt"] = rng.randbytes(200)
        if i % 1000 == 999:
            expected[f"big-{i}"] = base64.b64encode(rng.randbytes(3 << 20))
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.PAX_FORMAT) as out:
        for name, data in expected.items():
            info = tarfile.TarInfo("tree/" + name)
            info.size, info.mtime = len(data), MTIME
            out.addfile(info, io.BytesIO(data))
    archive = os.path.join(top, "many.tar.xz")
    write_bytes(archive, lzma.compress(tar.getvalue(), preset=1))
    into = os.path.join(work, "into")
    os.makedirs(into)
    cases = [
        ("-tvf, its listing", ["-tvf", archive]),
        ("-xOf, the data", ["-xOf", archive]),
        ("-xvf, its listing", ["-xvf", archive, "-C", into]),
    ]
    for what, args in cases:
        for threads in ("1", "2"):
            label = f"{what} on {threads} thread(s)"
            process = start(["-y", "--threads=" + threads, *args], work)
            reader_goes(process, process.stdout, take=1)
            status, _, err = finish(label, process, timeout=CLOSED_LIMIT, archive_out=True)
            print(f"  {label}: status {status}: {err.decode(errors='replace').strip()[:120]}")
            check(status == -signal.SIGPIPE, f"{label}: status {status}, not ended by SIGPIPE")
            check(not err, f"{label}: said {err[:300]!r}")
            # Every file there is a member, whole: no temporary, nothing cut.
            got = files_in(into)
            check(all(expected.get(os.path.relpath(n, "tree")) == d for n, d in got.items()),
                  f"{label}: files that are not members, or not whole: "
                  f"{[n for n, d in got.items() if expected.get(os.path.relpath(n, 'tree')) != d]}")


def gzip_workers(top):
    """More gzip threads asked than the memory limit holds: fewer work,
    as the xz writer's, and the archive is whole."""
    work = os.path.join(top, "workers")
    expected, _ = small_tree(work, 14)
    for threads, limit in (("200", None), ("1000", None), ("64", "64M")):
        what = f"-czf on {threads} threads" + (f", --memory-limit={limit}" if limit else "")
        archive = os.path.join(top, f"w{threads}.tar.gz")
        options = ["--memory-limit=" + limit] if limit else []
        status, _, err = run(what, ["-y", "--threads=" + threads, *options, "-czf", archive, "tree"],
                             work, timeout=LIMIT)
        check(status == 0 and not err, f"{what}: status {status}: {err!r}")
        if status == 0:
            into = archive + ".out"
            os.makedirs(into)
            gnu = subprocess.run(["tar", "-xzf", archive, "-C", into], capture_output=True)
            check(gnu.returncode == 0 and files_in(os.path.join(into, "tree")) == expected,
                  f"{what}: GNU tar does not read it back: {gnu.stderr!r}")


def test_pipes(top):
    closed_outputs(top)
    closed_standard_output(top)
    gzip_workers(top)


if __name__ == "__main__":
    sys.exit(main(__doc__, {"writers": test_writers, "streams": test_streams, "pipes": test_pipes},
                  prefix="qobtar-codecs.", needs=("tar",)))

