#!/usr/bin/env python3
"""qobtar trusted with data, tried as a hostile user would: ends.

  qobtar_trust_ends.py QOBTAR
      tar read as tar: members after the end-of-archive marker are not
      read (-i reads on), junk after it is no damage, in plain and
      compressed archives alike, each compared with bsdtar's and GNU tar's
      trees; a compressed stream is still read to its end and checked:
      gzip members one after another, xz in many blocks, a damaged trailer
      after the marker.

Run as qobtar_trust_ends on the system's libarchive and as
qobtar_trust_ends-libarchive-VERSION on the one qobtar carries. What
every run of qobtar prints is checked (qobtar_support.run); no run has a
terminal. QOBTAR "none" (a build without libarchive) exits 77 (skipped).
"""

import gzip
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True

from qobtar_support import (check, env, iso_image, main, read_args, run, says,  # noqa: E402
                            snapshot, tar_bytes, write_bytes)


def tool(name):
    """The path of an outside tool, or None (the cases that need it are
    reported skipped)."""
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
    return iso_image(blocks, 18, b"HELLO.TXT;1", b"hello\n", 19)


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
    return snapshot(root, modes=False, times=False)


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
            status, out, err = run(what, read_args(mode, path, into, options), work)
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
            status, _, err = run(what, read_args(mode, path, into), work)
            check(status == 1 and says(err, name, compressor + ":"),
                  f"{what}: status {status}, the damage not named: {err[:300]!r}")


if __name__ == "__main__":
    sys.exit(main(__doc__, test_ends, prefix="qobtar-trust-ends."))
