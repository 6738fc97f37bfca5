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

A missing tool skips its rows; QOBTAR "none" exits 77 (skipped).
"""

import base64
import os
import random
import shutil
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True

from qobtar_support import (MTIME, Drain, check, files_in, main, read_bytes, run,  # noqa: E402
                            write_bytes)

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



if __name__ == "__main__":
    sys.exit(main(__doc__, {"writers": test_writers}, prefix="qobtar-codecs.", needs=("tar",)))
