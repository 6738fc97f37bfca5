#!/usr/bin/env python3
"""qobtar when a thread cannot be had: a thread that cannot be started, and
an allocation refused on a thread other than the main one.

  qobtar_threads_test.py QOBTAR

Two small LD_PRELOAD stand-ins, built with the compilers in a temporary
directory, make the N-th pthread_create fail with EAGAIN (the support
module's), or every `operator new` from the N-th on a thread other than the
main one throw std::bad_alloc. Over a table of N, qobtar creates .tar.gz,
.tar.zst, .tar.xz and .tar.bz2 on two threads over an earlier archive, and
extracts and lists good and damaged .tar.gz and .tar.xz. Every run must
end by itself (no signal, no hang), with status 0 (the work went on with
fewer threads) or 2 with a message that names the reason; no temporary is
left, and an archive not written leaves the earlier one byte for byte as
it was. What each run prints is checked as every client test checks it.

QOBTAR "none", or no C and C++ compiler, exits 77 (skipped).
"""

import os
import random
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qobtar_support import (SKIP, build_shim, build_thread_refusal, check, env,  # noqa: E402
                            main, read_bytes, refusing_threads, run, write_bytes)

BOUND = 60  # seconds a run may take before it counts as hung

REFUSE_NEW = r"""
#include <atomic>
#include <cstdlib>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

// From the N-th allocation (QOB_REFUSE_NEW=N) made by `new` on a thread
// other than the main one, every such allocation is refused.
namespace
{
std::atomic<long> count{0};

void *allocate(std::size_t size)
{
    static const long refuse_from = [] {
        const char *n = std::getenv("QOB_REFUSE_NEW");
        return n ? std::atol(n) : 0L;
    }();
    if (refuse_from > 0 && syscall(SYS_gettid) != getpid() && ++count >= refuse_from)
        throw std::bad_alloc();
    void *block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    return block;
}
} // namespace

void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void *block) noexcept
{
    std::free(block);
}
void operator delete[](void *block) noexcept
{
    std::free(block);
}
void operator delete(void *block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void *block, std::size_t) noexcept
{
    std::free(block);
}
"""

# Which pthread_create fails, and from which allocation on threads are
# refused.
THREAD_NS = [1, 2, 3, 4, 5, 6]
NEW_NS = [1, 2, 3, 10, 100]

# Reasons a status 2 may name.
REASONS = ["Resource temporarily unavailable", "Cannot allocate memory", "out of memory",
           "memory", "thread"]


def build_shims(work):
    """Stand-in -> (its table of N, the environment of its N-th refusal);
    None where a compiler is missing."""
    thread, new = build_thread_refusal(work), build_shim(work, "refuse_new", REFUSE_NEW, "c++")
    if not thread or not new:
        return None
    return {"thread": (THREAD_NS, lambda n: refusing_threads(thread, n)),
            "new": (NEW_NS, lambda n: {"LD_PRELOAD": new, "QOB_REFUSE_NEW": str(n)})}


def make_tree(where):
    rng = random.Random(11)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 8)))
             for _ in range(2000)]
    for i in range(6):
        write_bytes(os.path.join(where, "tree", f"d{i % 2}", f"f{i}.txt"),
                    b" ".join(rng.choice(words) for _ in range(150_000)))
    write_bytes(os.path.join(where, "tree", "noise.bin"), rng.randbytes(1_500_000))


def temporaries(root):
    found = []
    for base, dirs, names in os.walk(root):
        found += [os.path.join(base, n) for n in names + dirs if n.startswith(".qobtar-")]
    return found


def shimmed_runs(shims):
    """(stand-in, N, its environment) of every run."""
    for shim, (ns, environment) in shims.items():
        for n in ns:
            yield shim, n, env(**environment(n))


def judge(what, case, status, err):
    """Whether the run ended as it should (a hang has failed already)."""
    if status is None:
        return False
    err = err.decode("utf-8", "replace")
    tail = err.strip()[-300:]
    if not check(status >= 0, f"{what}: ended by signal {-status}: {tail}"):
        return False
    # Damage is status 1 or 2 whatever the threads; an archive not written
    # is 2, as any failure to go on.
    allowed = (0, 1, 2) if "damaged" in case else (0, 2)
    if not check(status in allowed, f"{what}: status {status}: {tail}"):
        return False
    if status != 0 and "damaged" not in case:
        check(any(reason in err for reason in REASONS), f"{what}: status 2 without a reason: {tail}")
    return True


def test_create(shims, work):
    source = os.path.join(work, "source")
    make_tree(source)
    out = os.path.join(work, "out")
    os.makedirs(out)
    earlier = b"the earlier archive, which a failed run must leave as it was\n" * 100
    for shim, n, environment in shimmed_runs(shims):
        for suffix in ("tar.gz", "tar.zst", "tar.xz", "tar.bz2"):
            case = f"create {suffix}"
            what = f"{case}, {shim} N={n}"
            archive = os.path.join(out, "a." + suffix)
            write_bytes(archive, earlier)
            status, _, err = run(what, ["--threads=2", "-cf", archive, "-C", source, "tree"],
                                 work, timeout=BOUND, environment=environment)
            left = temporaries(out)
            for path in left:
                os.remove(path)
            if not judge(what, case, status, err):
                continue
            check(not left, f"{what}: left {left}")
            if status == 0:
                # Whole, as read back without the stand-in.
                listed, names, err = run(f"{what}: read back", ["-tf", archive], work,
                                         timeout=BOUND)
                check(listed == 0 and b"tree/noise.bin" in names,
                      f"{what}: status 0, but the archive does not read back: "
                      f"{err.decode(errors='replace')[-300:]}")
            else:
                check(read_bytes(archive) == earlier,
                      f"{what}: status {status}, and the earlier archive changed")


def test_read(shims, work):
    source = os.path.join(work, "source")
    archives = {}
    for suffix in ("tar.gz", "tar.xz"):
        good = os.path.join(work, "good." + suffix)
        status, _, err = run(f"make {good}", ["--threads=2", "-cf", good, "-C", source, "tree"],
                             work, timeout=BOUND)
        if not check(status == 0, f"cannot make {good}: {err!r}"):
            continue
        data = bytearray(read_bytes(good))
        damaged = os.path.join(work, "damaged." + suffix)
        # Early damage: the reader is dropped while its decoding thread runs.
        for at in (200, len(data) // 2):
            data[at] ^= 0x55
        write_bytes(damaged, bytes(data))
        archives[f"good {suffix}"] = good
        archives[f"damaged {suffix}"] = damaged
    for shim, n, environment in shimmed_runs(shims):
        for name, archive in archives.items():
            for mode in ("extract", "list"):
                case = f"{mode} {name}"
                what = f"{case}, {shim} N={n}"
                into = os.path.join(work, "x")
                shutil.rmtree(into, ignore_errors=True)
                os.makedirs(into)
                args = ["--threads=2", "-xf" if mode == "extract" else "-tf", archive]
                if mode == "extract":
                    args += ["-C", into]
                status, _, err = run(what, args, work, timeout=BOUND, environment=environment)
                if not judge(what, case, status, err):
                    continue
                check(not temporaries(into), f"{what}: left {temporaries(into)}")
                if name.startswith("damaged"):
                    check(status != 0, f"{what}: damage not reported")


def test(work):
    shims = build_shims(work)
    if not shims:
        return SKIP
    test_create(shims, work)
    test_read(shims, work)
    return 0


if __name__ == "__main__":
    sys.exit(main(__doc__, test, prefix="qobtar-threads-"))
