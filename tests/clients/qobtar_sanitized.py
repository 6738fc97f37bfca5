#!/usr/bin/env python3
"""One of qobtar's tests run against a sanitized qobtar, failing on any
report the sanitizer makes.

  qobtar_sanitized.py tsan|asan SUPPRESSIONS REPORTS SCRIPT ARGS...
      runs SCRIPT ARGS with Python, the sanitizer told to write each report
      to a file under REPORTS (emptied first) rather than to qobtar's
      stderr, which the tests read; any such file fails the run, whatever
      qobtar's exit status was, with the reports printed. SUPPRESSIONS is
      ThreadSanitizer's file (tsan) or LeakSanitizer's (asan) for what lies
      in libraries built without the sanitizer.

The test's own status is passed on (77: skipped) when there is no report.
"""

import os
import shutil
import subprocess
import sys


def options(sanitizer, suppressions, reports):
    common = f"exitcode=66:halt_on_error=1:log_path={os.path.join(reports, sanitizer)}"
    if sanitizer == "tsan":
        return {"TSAN_OPTIONS": f"{common}:second_deadlock_stack=1:suppressions={suppressions}"}
    return {
        "ASAN_OPTIONS": f"{common}:detect_leaks=1:abort_on_error=0:strict_string_checks=1"
                        ":check_initialization_order=1:detect_stack_use_after_return=1",
        "LSAN_OPTIONS": f"suppressions={suppressions}:print_suppressions=0",
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:"
                         f"log_path={os.path.join(reports, 'ubsan')}",
    }


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in ("tsan", "asan"):
        sys.exit("usage: qobtar_sanitized.py tsan|asan SUPPRESSIONS REPORTS SCRIPT ARGS...")
    sanitizer, suppressions, reports = sys.argv[1:4]
    shutil.rmtree(reports, ignore_errors=True)
    os.makedirs(reports)
    env = dict(os.environ, **options(sanitizer, os.path.abspath(suppressions), reports))
    status = subprocess.run([sys.executable, *sys.argv[4:]], env=env).returncode
    found = sorted(os.listdir(reports))
    for name in found:
        with open(os.path.join(reports, name), errors="replace") as f:
            print(f"--- {name}\n{f.read()}")
    if found:
        print(f"{len(found)} sanitizer reports under {reports}")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
