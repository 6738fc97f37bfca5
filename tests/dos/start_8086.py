#!/usr/bin/env python3
"""Holds QOBVIEW.COM's start to the 8086's instructions.

DOS enters a .COM at offset 100h. Everything from there up to the label
dos_entry_386 (from the link map) must run on an 8086: it is the code that
tells a 386 from older processors and refuses the older ones. objdump
decodes those bytes as 8086 code; the test fails on any instruction the
8086 does not have (186, 286 and 386 opcodes, 0Fh two-byte opcodes,
operand- and address-size prefixes, FS and GS), on bytes that do not
decode or that run past the label, on a branch that leaves the range other
than to the label, and when no branch reaches the label at all.

Before the real image, a few byte strings with one such instruction each
must be refused and a plain 8086 one accepted, so that the test cannot pass
on objdump output it no longer understands.

Exit status: 0 all good, 1 a check failed, 77 objdump is not installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
ORIGIN = 0x100
END_SYMBOL = "dos_entry_386"

# Segment overrides, lock and repeat: the 8086 has them all.
PREFIXES_8086 = {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF2, 0xF3}
# FS, GS, operand size, address size.
PREFIXES_LATER = {0x64: "FS prefix", 0x65: "GS prefix", 0x66: "operand-size prefix",
                  0x67: "address-size prefix"}
# pusha, popa, bound, arpl; push imm, imul imm, ins, outs; shifts by an
# immediate count; enter, leave.
OPCODES_LATER = set(range(0x60, 0x64)) | set(range(0x68, 0x70)) | {0xC0, 0xC1, 0xC8, 0xC9}

LINE = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$")
BRANCH = re.compile(r"^(j\w+|loop\w*|call)\s+0x([0-9a-f]+)$")


def decode(path, start, stop, vma):
    """(address, bytes, text) for each instruction objdump finds."""
    command = ["objdump", "-D", "-b", "binary", "-m", "i8086", "--insn-width=16",
               "--adjust-vma=%#x" % vma, "--start-address=%#x" % start,
               "--stop-address=%#x" % stop, path]
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE,
                            universal_newlines=True).stdout
    found = []
    for line in output.splitlines():
        match = LINE.match(line)
        if match:
            found.append((int(match.group(1), 16), bytes.fromhex(match.group(2)),
                          " ".join(match.group(3).split())))
    return found


def problems(instructions, start, end):
    """What in the decoded range [start, end) is not 8086 code whose
    branches stay inside or go to end."""
    found = []
    at = start
    reaches_end = False
    for address, code, text in instructions:
        where = "%04x: %s  %s" % (address, code.hex(" "), text)
        if address != at:
            found.append("%s: expected an instruction at %04x" % (where, at))
        at = address + len(code)
        if at > end:
            found.append("%s: runs past %04x" % (where, end))
        if text.startswith((".byte", "(bad)")):
            found.append("%s: does not decode" % where)
            continue
        rest = code
        while rest and (rest[0] in PREFIXES_8086 or rest[0] in PREFIXES_LATER):
            if rest[0] in PREFIXES_LATER:
                found.append("%s: %s" % (where, PREFIXES_LATER[rest[0]]))
            rest = rest[1:]
        if rest and rest[0] == 0x0F:
            found.append("%s: two-byte opcode 0Fh" % where)
        elif rest and rest[0] in OPCODES_LATER:
            found.append("%s: opcode %02Xh is 186 or later" % (where, rest[0]))
        branch = BRANCH.match(text)
        if branch:
            target = int(branch.group(2), 16)
            if target == end:
                reaches_end = True
            elif not start <= target < end:
                found.append("%s: branches out of the checked code" % where)
    if at < end:
        found.append("%04x: no instruction decoded up to %04x" % (at, end))
    if not reaches_end:
        found.append("no branch reaches %04x" % end)
    return found


def check_bytes(code, tail_jump=True):
    """problems() for a byte string followed by a short jump to its end."""
    if tail_jump:
        code += b"\xeb\x00"
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(code)
        f.flush()
        return problems(decode(f.name, 0, len(code), 0), 0, len(code))


# Byte strings the checker must refuse, with one good neighbour.
REFUSED = [
    ("mov esp, imm32", bytes.fromhex("66bc502d0000")),
    ("mov ax, [eax]", bytes.fromhex("678b00")),
    ("mov ax, fs:[bx]", bytes.fromhex("648b07")),
    ("push imm8", bytes.fromhex("6a05")),
    ("push imm16", bytes.fromhex("680001")),
    ("pusha", bytes.fromhex("60")),
    ("shl ax, 2", bytes.fromhex("c1e002")),
    ("leave", bytes.fromhex("c9")),
    ("jne rel16", bytes.fromhex("0f850000")),
    ("movzx ax, al", bytes.fromhex("0fb6c0")),
    ("cs operand-size nop", bytes.fromhex("2e6690")),
    ("undecodable", bytes.fromhex("ff")),
]
ACCEPTED = bytes.fromhex("9c5b25ff0f509d2e8b07f3aad1e0cd21")


def self_check():
    found = []
    for name, code in REFUSED:
        if not check_bytes(code):
            found.append("the checker accepts %s (%s)" % (name, code.hex(" ")))
    if check_bytes(ACCEPTED):
        found.append("the checker refuses 8086 code: %s" % check_bytes(ACCEPTED))
    if not check_bytes(ACCEPTED, tail_jump=False):
        found.append("the checker accepts code without a branch to its end")
    return found


def symbol(map_text, name):
    match = re.search(r"^\s+0x([0-9a-f]+)\s+%s$" % re.escape(name), map_text, re.M)
    return int(match.group(1), 16) if match else None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="QOBVIEW.COM")
    parser.add_argument("--map", required=True, help="its link map")
    args = parser.parse_args()

    if shutil.which("objdump") is None:
        print("objdump is not installed (binutils); skipped")
        return SKIP

    failures = self_check()
    if failures:
        print("\n".join("FAIL " + f for f in failures))
        return 1

    with open(args.map) as f:
        map_text = f.read()
    entry, end = symbol(map_text, "dos_entry"), symbol(map_text, END_SYMBOL)
    if entry != ORIGIN or end is None or end <= ORIGIN:
        print("FAIL %s: dos_entry at %s, %s at %s; expected dos_entry at %04x and %s after it" %
              (args.map, entry and "%04x" % entry, END_SYMBOL, end and "%04x" % end, ORIGIN,
               END_SYMBOL))
        return 1

    instructions = decode(args.program, ORIGIN, end, ORIGIN)
    for address, code, text in instructions:
        print("%04x: %-20s %s" % (address, code.hex(" "), text))
    failures = problems(instructions, ORIGIN, end)
    print("%s: %d bytes from %04x to %04x (%s) decoded as 8086 code" %
          (os.path.basename(args.program), end - ORIGIN, ORIGIN, end, END_SYMBOL))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
