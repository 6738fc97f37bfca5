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

Then the decoded code runs on a small model of three processors, which
differ only in what popf leaves in FLAGS bits 12-15: the 8086 (all set),
the 286 in real mode (all clear) and the 386 (bit 15 clear, the others as
loaded). The 8086 and the 286 must print the refusal through INT 21h 09h
and end through INT 21h 4Ch with status 1; the 386 must reach
dos_entry_386 with the stack and FLAGS bits 8-15 as it found them.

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

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from checks import SKIP, check  # noqa: E402
import checks  # noqa: E402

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


REFUSAL_TEXT = b"QOBVIEW needs a 386 or later processor.\r\n"

# What popf leaves in FLAGS; bit 1 always reads 1.
POPF = {
    "8086": lambda value: value | 0xF002,
    "286": lambda value: (value & 0x0FFF) | 0x0002,
    "386": lambda value: (value & 0x7FFF) | 0x0002,
}
ZF = 0x40
REGISTERS = ["ax", "cx", "dx", "bx", "sp", "bp", "si", "di"]
HALVES = {"al": ("ax", 0), "cl": ("cx", 0), "dl": ("dx", 0), "bl": ("bx", 0),
          "ah": ("ax", 8), "ch": ("cx", 8), "dh": ("dx", 8), "bh": ("bx", 8)}


class CannotFollow(Exception):
    pass


def run_model(instructions, image, processor, flags, end):
    """Runs the decoded code from its first instruction: ("386", registers,
    flags) on reaching end, ("exit", status, printed text) at INT 21h 4Ch.
    Only what the processor check needs is modelled."""
    at = {address: text for address, code, text in instructions}
    size = {address: len(code) for address, code, text in instructions}
    regs = dict.fromkeys(REGISTERS, 0)
    regs["sp"] = 0xFFFE
    stack = {}
    printed = b""
    ip = instructions[0][0]

    def get(operand):
        if operand.startswith("$"):
            return int(operand[1:], 0)
        name = operand.lstrip("%")
        if name in regs:
            return regs[name]
        if name in HALVES:
            whole, shift = HALVES[name]
            return regs[whole] >> shift & 0xFF
        raise CannotFollow(operand)

    def put(operand, value):
        name = operand.lstrip("%")
        if name in regs:
            regs[name] = value & 0xFFFF
        elif name in HALVES:
            whole, shift = HALVES[name]
            regs[whole] = regs[whole] & ~(0xFF << shift) & 0xFFFF | (value & 0xFF) << shift
        else:
            raise CannotFollow(operand)

    def push(value):
        regs["sp"] = (regs["sp"] - 2) & 0xFFFF
        stack[regs["sp"]] = value & 0xFFFF

    def pop():
        value = stack.pop(regs["sp"])
        regs["sp"] = (regs["sp"] + 2) & 0xFFFF
        return value

    for _ in range(1000):
        if ip == end:
            return "386", regs, flags
        if ip not in at:
            raise CannotFollow("no instruction at %04x" % ip)
        text = at[ip]
        words = text.replace(",", " ").split()
        op, args = words[0], words[1:]
        ip += size[ip]
        if op == "pushf":
            push(flags)
        elif op == "popf":
            flags = POPF[processor](pop())
        elif op == "push":
            push(get(args[0]))
        elif op == "pop":
            put(args[0], pop())
        elif op == "mov":
            put(args[1], get(args[0]))
        elif op in ("and", "or", "xor", "test", "cmp", "sub"):
            a, b = get(args[1]), get(args[0])
            result = {"and": a & b, "test": a & b, "or": a | b, "xor": a ^ b,
                      "cmp": a - b, "sub": a - b}[op] & 0xFFFF
            flags = flags | ZF if result == 0 else flags & ~ZF
            if op not in ("test", "cmp"):
                put(args[1], result)
        elif op in ("je", "jz", "jne", "jnz", "jmp"):
            zero = bool(flags & ZF)
            if op == "jmp" or zero == (op in ("je", "jz")):
                ip = int(args[0], 16)
        elif op == "int" and args == ["$0x21"]:
            function = regs["ax"] >> 8
            if function == 0x09:
                text = image[regs["dx"] - ORIGIN:]
                printed += text[:text.index(b"$")]
            elif function == 0x4C:
                return "exit", regs["ax"] & 0xFF, printed
            else:
                raise CannotFollow("INT 21h function %02Xh" % function)
        else:
            raise CannotFollow(text)
    raise CannotFollow("no end after 1000 instructions")


def model_problems(instructions, image, end):
    found = []
    for processor, flags in (("8086", 0xF202), ("286", 0x0202), ("386", 0x0202)):
        try:
            outcome = run_model(instructions, image, processor, flags, end)
        except (CannotFollow, KeyError, ValueError) as e:
            found.append("%s: the model cannot follow the code (%s)" % (processor, e))
            continue
        if outcome[0] == "386":
            what = "reaches %s" % END_SYMBOL
        else:
            what = "exits with status %d after printing %r" % outcome[1:]
        print("model %s: %s" % (processor, what))
        if processor == "386":
            if outcome[0] != "386":
                found.append("386: %s, expected to reach %s" % (what, END_SYMBOL))
            elif outcome[1]["sp"] != 0xFFFE or (outcome[2] & 0xFF00) != (flags & 0xFF00):
                found.append("386: stack at %04x, FLAGS %04x on arrival, expected FFFE and "
                             "%04x" % (outcome[1]["sp"], outcome[2], flags))
        elif outcome != ("exit", 1, REFUSAL_TEXT):
            found.append("%s: %s, expected status 1 after printing %r" %
                         (processor, what, REFUSAL_TEXT))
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

    for problem in self_check():
        check(False, "the checker", problem)
    if checks.failed():
        return checks.finish()

    with open(args.map) as f:
        map_text = f.read()
    entry, end = symbol(map_text, "dos_entry"), symbol(map_text, END_SYMBOL)
    check(entry == ORIGIN and end is not None and end > ORIGIN, args.map, "the entry points",
          "    dos_entry at %s, %s at %s; expected dos_entry at %04x and %s after it" %
          (entry and "%04x" % entry, END_SYMBOL, end and "%04x" % end, ORIGIN, END_SYMBOL))
    if checks.failed():
        return checks.finish()

    instructions = decode(args.program, ORIGIN, end, ORIGIN)
    for address, code, text in instructions:
        print("%04x: %-20s %s" % (address, code.hex(" "), text))
    where = os.path.basename(args.program)
    problems_found = problems(instructions, ORIGIN, end)
    for problem in problems_found:
        check(False, where, problem)
    # The model runs only code that decodes as 8086 code.
    if not problems_found:
        with open(args.program, "rb") as f:
            for problem in model_problems(instructions, f.read(), end):
                check(False, where, problem)
    print("%s: %d bytes from %04x to %04x (%s) decoded as 8086 code" %
          (where, end - ORIGIN, ORIGIN, end, END_SYMBOL))
    return checks.finish()

if __name__ == "__main__":
    sys.exit(main())
