/* Stands beside a copy of qobtar in the archiver rows of the bench. Every
 * run appends one line to $QOB_BENCH_LOG: the time (CLOCK_MONOTONIC, in
 * nanoseconds) and the command. A progress or start run then becomes the
 * real display ($QOB_BENCH_VIEW), drawing on the bench's terminal; the end
 * screen's run ends at once, so its fixed two-second hold stays out of
 * qobtar's time, which the bench takes up to this run's start. With
 * $QOB_BENCH_DELAY_MS a progress run draws nothing and takes that long
 * instead: a display much slower than qobview.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const char *command = argc == 7 ? argv[6] : "?";
    const char *log = getenv("QOB_BENCH_LOG");
    if (log) {
        char line[64];
        int length = snprintf(line, sizeof line, "%lld %c\n",
                              (long long)t.tv_sec * 1000000000LL + t.tv_nsec, command[0]);
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd >= 0) {
            write(fd, line, (size_t)length);
            close(fd);
        }
    }
    if (command[0] == '-')
        return 0;
    const char *delay = getenv("QOB_BENCH_DELAY_MS");
    if (delay && command[0] != '+') {
        long ms = atol(delay);
        struct timespec pause = {ms / 1000, ms % 1000 * 1000000L};
        nanosleep(&pause, NULL);
        return 0;
    }
    const char *view = getenv("QOB_BENCH_VIEW");
    if (view) {
        argv[0] = (char *)view;
        execv(view, argv);
    }
    return 1;
}
