#!/usr/bin/env python3
"""Single bit flips in archives that qobtar made, in every format whose
container or compression carries a check: for each flip, -t must fail, or
-x must give the original files' contents (a flip in a timestamp or in
padding). Prints a table: format, flips tried, caught by -t, harmless,
missed; formats without a check are listed as such.

    bench/bitflip.py QOBTAR [--flips N] [--seed S]

Run by `make bench` with 300 flips a format; the qobtar_trust_bitflips test
runs the same with 30. Exit status 1 when a flip was missed.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile

CHECKED = [".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz", ".tar.lz4", ".zip", ".7z"]
UNCHECKED = [".tar", ".cpio", ".tar.lzma", ".tar.Z"]
RUN_LIMIT = 30  # seconds; a flip that makes qobtar hang counts as missed


def make_tree(root):
    """A small tree: text that compresses, bytes that do not, an empty file,
    a subdirectory, a link."""
    rng = random.Random(1)
    files = {
        "tree/readme.txt": b"".join(b"line %d of a text that compresses well\n" % i for i in range(400)),
        "tree/noise.bin": rng.randbytes(12_000),
        "tree/empty": b"",
        "tree/sub/small.txt": b"small\n",
        "tree/sub/words.txt": b" ".join(rng.choice([b"alpha", b"beta", b"gamma", b"delta"])
                                        for _ in range(2000)),
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.symlink("readme.txt", os.path.join(root, "tree", "link"))
    return files


def contents(root):
    """Relative path -> file contents or link target, of everything below ROOT."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(directory, d))]:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    found[key] = ("file", f.read())
    return found


def run(qobtar, args, cwd):
    """Exit status; None when the run had to be killed."""
    process = subprocess.Popen([qobtar, "-y", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True, env=dict(os.environ, LC_ALL="C"))
    try:
        return process.wait(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return None


def measure(qobtar, top, flips=30, seed=16, formats=CHECKED):
    """One row a format: {format, tried, caught, harmless, missed, examples}."""
    qobtar = os.path.abspath(qobtar)
    source = os.path.join(top, "source")
    os.makedirs(source)
    make_tree(source)
    expected = contents(source)
    rows = []
    for suffix in formats:
        row = {"format": suffix, "tried": 0, "caught": 0, "harmless": 0, "missed": 0, "examples": []}
        rows.append(row)
        archive = os.path.join(top, "made" + suffix)
        status = run(qobtar, ["-cf", archive, "tree"], source)
        if status != 0:
            row["examples"].append(f"qobtar -c made{suffix}: status {status}")
            row["missed"] = flips
            continue
        with open(archive, "rb") as f:
            original = f.read()
        into = os.path.join(top, "into")
        os.makedirs(into)
        if run(qobtar, ["-xf", archive, "-C", into], top) != 0 or contents(into) != expected:
            row["examples"].append("the unflipped archive does not round-trip")
        shutil.rmtree(into)
        rng = random.Random("%s:%s" % (seed, suffix))
        flipped = os.path.join(top, "flipped" + suffix)
        for _ in range(flips):
            bit = rng.randrange(len(original) * 8)
            data = bytearray(original)
            data[bit // 8] ^= 1 << (bit % 8)
            with open(flipped, "wb") as f:
                f.write(data)
            row["tried"] += 1
            tested = run(qobtar, ["-tf", flipped], top)
            if tested != 0:
                row["caught"] += 1
                if tested is None:
                    row["examples"].append(f"byte {bit // 8} bit {bit % 8}: -t hung")
                continue
            os.makedirs(into)
            extracted = run(qobtar, ["-xf", flipped, "-C", into], top)
            same = contents(into) == expected
            shutil.rmtree(into)
            if extracted == 0 and same:
                row["harmless"] += 1
            else:
                row["missed"] += 1
                row["examples"].append(f"byte {bit // 8} of {len(original)} bit {bit % 8}: -t passed, -x "
                                       + ("status %s" % extracted if extracted != 0 else "gave other contents"))
        os.remove(flipped)
    return rows


def table(rows):
    lines = ["| format | flips tried | caught by -t | harmless | missed |", "|---|---|---|---|---|"]
    for row in rows:
        lines.append("| %s | %d | %d | %d | %d |" % (row["format"], row["tried"], row["caught"],
                                                   row["harmless"], row["missed"]))
    for suffix in UNCHECKED:
        lines.append("| %s | no check in the format | | | |" % suffix)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("qobtar")
    parser.add_argument("--flips", type=int, default=300)
    parser.add_argument("--seed", type=int, default=16)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qobtar-bitflip.") as top:
        rows = measure(args.qobtar, top, args.flips, args.seed)
    print("qobtar: single bit flips, %d a format (seed %d)" % (args.flips, args.seed))
    print(table(rows))
    for row in rows:
        for example in row["examples"][:5]:
            print("  %s: %s" % (row["format"], example))
    return 1 if any(row["missed"] for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
