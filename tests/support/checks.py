"""The checks of a test script that runs its program once and then looks at
everything the run left (the DOS and Windows layers: one DOSBox start, one
Wine batch). Every check is counted; a failing one is kept, and finish()
prints them all, so one run shows every fault at once.

Exit status of such a script: 0 all good, 1 a check failed, SKIP when a
tool it needs is missing.
"""

SKIP = 77

_failures = []
_count = 0


def check(ok, where, what, detail=""):
    """Counts one check; when not ok, keeps "where: what" and the detail
    lines (indented by the caller) to print at the end."""
    global _count
    _count += 1
    if not ok:
        _failures.append("%s: %s" % (where, what) + ("\n" + detail if detail else ""))


def count():
    return _count


def failed():
    return bool(_failures)


def finish():
    """Prints every failure; returns the script's exit status."""
    for failure in _failures:
        print("FAIL " + failure)
    return 1 if _failures else 0
