#!/usr/bin/env python3
"""qobtar when a thread cannot be had: a thread that cannot be started, and
an allocation refused on a thread other than the main one.

  qobtar_threads_test.py QOBTAR

Two small LD_PRELOAD stand-ins, built with the C compiler in a temporary
directory, make the N-th pthread_create fail with EAGAIN, or every
`operator new` from the N-th on a thread other than the main one throw
std::bad_alloc. Over a table of N, qobtar creates .tar.gz, .tar.zst,
.tar.xz and .tar.bz2 on two threads over an earlier archive, and extracts
and lists good and damaged .tar.gz and .tar.xz. Every run must end by
itself (no signal, no hang), with status 0 (the work went on with fewer
threads) or 2 with a message that names the reason; no temporary is left,
and an archive not written leaves the earlier one byte for byte as it was.

Runs that still end by an abort in a mechanism outside the compression
layer are expected failures, each named in EXPECTED_ABORTS; they are
counted apart, and one that passes is said.

QOBTAR "none", or no C compiler, exits 77 (skipped).
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True

SKIP = 77
BOUND = 60  # seconds a run may take before it counts as hung

FAIL_THREAD = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

/* The N-th pthread_create (QOB_FAIL_THREAD=N) fails as at the limit of
   threads; the others are the C library's. */
static atomic_int count;

int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                   void *(*start)(void *), void *arg)
{
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real)
        real = dlsym(RTLD_NEXT, "pthread_create");
    const char *n = getenv("QOB_FAIL_THREAD");
    if (n && atomic_fetch_add(&count, 1) + 1 == atoi(n))
        return EAGAIN;
    return real(thread, attr, start, arg);
}
"""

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

# (shim, N, case) -> why the run still aborts, outside the compression
# layer. "*" matches any N or case. A thread started by a plain std::thread
# whose start fails throws std::system_error out of its constructor:
# std::terminate.
EXPECTED_ABORTS = [
    ("thread", 1, "*", "the watchdog's thread (core/signals.cpp, signals::install: "
                       "std::thread(watch).detach())"),
]


def expected_abort(shim, n, case):
    for e_shim, e_n, e_case, why in EXPECTED_ABORTS:
        if e_shim == shim and e_n in ("*", n) and (e_case == "*" or case.startswith(e_case)):
            return why
    return None


failures = []
expected = []
unexpected_passes = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def build_shims(where):
    compilers = {"c": shutil.which("cc") or shutil.which("gcc"),
                 "c++": shutil.which("c++") or shutil.which("g++")}
    if not all(compilers.values()):
        return None
    shims = {}
    for name, source, language in (("thread", FAIL_THREAD, "c"), ("new", REFUSE_NEW, "c++")):
        path = os.path.join(where, f"{name}.{'c' if language == 'c' else 'cpp'}")
        with open(path, "w") as f:
            f.write(source)
        library = os.path.join(where, f"lib{name}.so")
        r = subprocess.run([compilers[language], "-shared", "-fPIC", "-O1", "-o", library, path,
                            "-ldl"], capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stderr)
            return None
        shims[name] = library
    return shims


def make_tree(where):
    rng = random.Random(11)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 8)))
             for _ in range(2000)]
    for i in range(6):
        path = os.path.join(where, "tree", f"d{i % 2}", f"f{i}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b" ".join(rng.choice(words) for _ in range(150_000)))
    with open(os.path.join(where, "tree", "noise.bin"), "wb") as f:
        f.write(rng.randbytes(1_500_000))


def temporaries(root):
    found = []
    for base, dirs, names in os.walk(root):
        found += [os.path.join(base, n) for n in names + dirs if n.startswith(".qobtar-")]
    return found


def run(qobtar, args, env, cwd):
    try:
        r = subprocess.run([qobtar] + args, cwd=cwd, env=env, capture_output=True,
                           timeout=BOUND, stdin=subprocess.DEVNULL)
        return r.returncode, r.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return "hang", (e.stderr or b"").decode(errors="replace")


def judge(what, shim, n, case, status, stderr):
    """Whether the run ended as it should; an expected abort is set apart."""
    ended_by_signal = status == "hang" or (isinstance(status, int) and status < 0)
    why = expected_abort(shim, n, case)
    if ended_by_signal and why:
        expected.append(f"{what}: {why}")
        return False
    if why and not ended_by_signal:
        unexpected_passes.append(f"{what} (expected to abort in {why})")
    if not check(not ended_by_signal,
                 f"{what}: ended by {'a hang' if status == 'hang' else 'signal ' + str(-status)}"
                 f": {stderr.strip()[-300:]}"):
        return False
    # Damage is status 1 or 2 whatever the threads; so is an archive that
    # could not be written once begun (create's status for a failed output).
    allowed = (0, 1, 2) if "damaged" in case or case.startswith("create") else (0, 2)
    if not check(status in allowed, f"{what}: status {status}: {stderr.strip()[-300:]}"):
        return False
    if status != 0 and "damaged" not in case:
        check(any(reason in stderr for reason in REASONS),
              f"{what}: status 2 without a reason: {stderr.strip()[-300:]}")
    return True


def test_create(qobtar, shims, work):
    source = os.path.join(work, "source")
    make_tree(source)
    out = os.path.join(work, "out")
    os.makedirs(out)
    earlier = b"the earlier archive, which a failed run must leave as it was\n" * 100
    for shim, ns, variable in (("thread", THREAD_NS, "QOB_FAIL_THREAD"),
                               ("new", NEW_NS, "QOB_REFUSE_NEW")):
        for n in ns:
            env = dict(os.environ, LD_PRELOAD=shims[shim], **{variable: str(n)})
            for suffix in ("tar.gz", "tar.zst", "tar.xz", "tar.bz2"):
                case = f"create {suffix}"
                what = f"{case}, {shim} N={n}"
                archive = os.path.join(out, "a." + suffix)
                with open(archive, "wb") as f:
                    f.write(earlier)
                status, stderr = run(qobtar, ["--threads=2", "-cf", archive, "-C", source,
                                              "tree"], env, work)
                left = temporaries(out)
                for path in left:
                    os.remove(path)
                if not judge(what, shim, n, case, status, stderr):
                    continue
                check(not left, f"{what}: left {left}")
                if status == 0:
                    # Whole, as read back without the stand-in.
                    listed = subprocess.run([qobtar, "-tf", archive], capture_output=True,
                                            timeout=BOUND)
                    check(listed.returncode == 0 and b"tree/noise.bin" in listed.stdout,
                          f"{what}: status 0, but the archive does not read back: "
                          f"{listed.stderr.decode(errors='replace')[-300:]}")
                else:
                    with open(archive, "rb") as f:
                        check(f.read() == earlier,
                              f"{what}: status 2, and the earlier archive changed")


def test_read(qobtar, shims, work):
    source = os.path.join(work, "source")
    archives = {}
    for suffix in ("tar.gz", "tar.xz"):
        good = os.path.join(work, "good." + suffix)
        r = subprocess.run([qobtar, "--threads=2", "-cf", good, "-C", source, "tree"],
                           capture_output=True, timeout=BOUND)
        if not check(r.returncode == 0, f"cannot make {good}: {r.stderr!r}"):
            continue
        data = bytearray(open(good, "rb").read())
        damaged = os.path.join(work, "damaged." + suffix)
        # Early damage: the reader is dropped while its decoding thread runs.
        for at in (200, len(data) // 2):
            data[at] ^= 0x55
        with open(damaged, "wb") as f:
            f.write(data)
        archives[f"good {suffix}"] = good
        archives[f"damaged {suffix}"] = damaged
    for shim, ns, variable in (("thread", THREAD_NS, "QOB_FAIL_THREAD"),
                               ("new", NEW_NS, "QOB_REFUSE_NEW")):
        for n in ns:
            env = dict(os.environ, LD_PRELOAD=shims[shim], **{variable: str(n)})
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
                    status, stderr = run(qobtar, args, env, work)
                    if not judge(what, shim, n, case, status, stderr):
                        continue
                    check(not temporaries(into), f"{what}: left {temporaries(into)}")
                    if name.startswith("damaged"):
                        check(status != 0, f"{what}: damage not reported")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    qobtar = sys.argv[1]
    if qobtar == "none" or not os.path.exists(qobtar):
        print("SKIP: qobtar was not built (no libarchive)")
        return SKIP
    qobtar = os.path.abspath(qobtar)
    work = tempfile.mkdtemp(prefix="qobtar-threads-")
    try:
        shims = build_shims(work)
        if not shims:
            print("SKIP: no C and C++ compiler to build the stand-ins")
            return SKIP
        test_create(qobtar, shims, work)
        test_read(qobtar, shims, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in expected:
        print("expected failure:", line)
    for line in unexpected_passes:
        print("passed, though expected to fail:", line)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
