#!/usr/bin/env python3
"""Time and peak memory on archives made to exhaust a reader
(tests/clients/hostile): each program lists each archive once, and the
table gives its exit status, wall time and peak resident memory.

    bench/hostile.py [--timeout S] PROGRAM...

PROGRAM: a qobtar or bsdtar (anything that takes -tf ARCHIVE); qobtar is
given -y. A run still going after S seconds (60) is killed and shown as
such.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "clients", "hostile")


def measure(program, archive, timeout):
    """(status, seconds, peak RSS in MiB); status "killed" after TIMEOUT."""
    args = [program] + (["-y"] if "qobtar" in os.path.basename(program) else []) + ["-tf", archive]
    began = time.monotonic()
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    killed = False
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() - began > timeout:
            os.killpg(process.pid, signal.SIGKILL)
            killed = True
            pid, status, usage = os.wait4(process.pid, 0)
            break
        time.sleep(0.02)
    took = time.monotonic() - began
    code = "killed" if killed else os.waitstatus_to_exitcode(status)
    return code, took, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    archives = sorted(name for name in os.listdir(HOSTILE) if not name.endswith(".md"))
    print("| archive | program | status | time | peak memory |")
    print("| --- | --- | --- | --- | --- |")
    for name in archives:
        for program in options.programs:
            code, took, peak = measure(program, os.path.join(HOSTILE, name), options.timeout)
            print(f"| {name} | {os.path.basename(program)} | {code} | {took:.1f} s | {peak:.0f} MiB |",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
