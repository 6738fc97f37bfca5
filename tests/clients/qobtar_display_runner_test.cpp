// The display's runner: the one owner of every run's process, which any
// other thread may signal while it runs, and only then.
#include "display/display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using namespace std::chrono_literals;

namespace
{

// A stand-in for qobview: the shell running SCRIPT (which ends in an exec,
// so that nothing outlives the pid the runner knows).
pid_t start_shell(const char *script)
{
    char sh[] = "/bin/sh", c[] = "-c";
    char *argv[] = {sh, c, const_cast<char *>(script), nullptr};
    // As the display's: none of the signals the runner's thread blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return failed ? -1 : pid;
}

const Pacer::Run a_run{"member", 10, 0};

// The start of a run seen from outside: the process exists, and its
// starter has not returned yet (a busy machine, a slow program load).
struct SlowStart {
    const char *script;
    std::chrono::milliseconds delay;
    std::atomic<pid_t> pid{-1};
    std::promise<void> exists;

    pid_t operator()(const Pacer::Run &, const char *)
    {
        pid_t started = start_shell(script);
        pid = started;
        exists.set_value();
        std::this_thread::sleep_for(delay);
        return started;
    }
};

} // namespace

TEST(DisplayRunner, EarlyEndStopsARunWhosePidIsNotKnownYet)
{
    SlowStart start{"exec sleep 30", 300ms, {}, {}};
    Runner runner([&](const Pacer::Run &run, const char *command) { return start(run, command); });
    ASSERT_FALSE(runner.start());
    ASSERT_TRUE(runner.hand(a_run, "E"));
    start.exists.get_future().wait();
    // From here until the starter returns, only the runner's thread knows
    // the process is there: the stop waits for its pid.
    runner.stop(5s);
    EXPECT_FALSE(runner.in_flight());
    // Reaped by the runner, which saw how it ended: the stop never waits
    // on a process itself.
    int status = runner.last_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    EXPECT_FALSE(runner.hand(a_run, "E")) << "a run started after the early end";
}

TEST(DisplayRunner, EachRunIsReapedByTheRunnerAlone)
{
    Runner runner([](const Pacer::Run &, const char *command) {
        return start_shell(command[0] == 'E' ? "exit 3" : "exit 5");
    });
    ASSERT_FALSE(runner.start());
    for (const char *command : {"E", "-"}) {
        ASSERT_TRUE(runner.hand(a_run, command));
        ASSERT_TRUE(runner.settle(10s, 1s));
        int status = runner.last_status();
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), command[0] == 'E' ? 3 : 5);
    }
    // Nothing in flight: nothing to signal, and the stop returns at once.
    runner.stop(10s);
    EXPECT_FALSE(runner.in_flight());
}

TEST(DisplayRunner, ARunThatWillNotEndIsLeftToItself)
{
    SlowStart start{"trap '' TERM; exec sleep 30", 0ms, {}, {}};
    auto runner = std::make_unique<Runner>(
        [&](const Pacer::Run &run, const char *command) { return start(run, command); });
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(runner->hand(a_run, "E"));
    start.exists.get_future().wait();
    EXPECT_FALSE(runner->settle(100ms, 100ms));
    EXPECT_TRUE(runner->in_flight());
    EXPECT_FALSE(runner->hand(a_run, "E")) << "a run beside one that may still draw";
    // The runner goes without waiting for it (a bound catches a hang).
    auto gone = std::async(std::launch::async, [&] { runner.reset(); });
    EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
    // Never reaped by the runner: still this process's child to reap.
    kill(start.pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(start.pid, &status, 0), start.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(DisplayRunner, NoThreadNoRun)
{
    std::atomic<int> started{0};
    Runner runner([&](const Pacer::Run &, const char *) {
        ++started;
        return -1;
    });
    EXPECT_FALSE(runner.hand(a_run, "E"));
    EXPECT_FALSE(runner.in_flight());
    EXPECT_EQ(started, 0);
}
