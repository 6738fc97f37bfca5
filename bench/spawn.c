/* Times whole process runs: each command is started BATCH times in a row,
 * the commands alternate for ROUNDS rounds, and the median time per run
 * (wall clock and CPU) is printed for each command, one line each:
 *
 *     spawn OUT ROUNDS BATCH CMD1 ARG... -- CMD2 ARG... -- ...
 *
 * OUT gets a line "<index> <round> <wall ns> <cpu ns>" per command and round;
 * the commands keep the driver's standard streams (the terminal). posix_spawn
 * keeps the driver's own cost per run small and the same for every command.
 */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { max_commands = 16 };

static char **commands[max_commands];
static int command_count;

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

static double rusage_ns(const struct rusage *u)
{
    return (u->ru_utime.tv_sec + u->ru_stime.tv_sec) * 1e9 +
           (u->ru_utime.tv_usec + u->ru_stime.tv_usec) * 1e3;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: spawn OUT ROUNDS BATCH CMD ARG... [-- CMD ARG...]...\n");
        return 2;
    }
    int rounds = atoi(argv[2]), batch = atoi(argv[3]);
    if (rounds < 1 || batch < 1)
        return 2;
    FILE *out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    commands[command_count++] = argv + 4;
    for (int i = 4; i < argc; i++)
        if (strcmp(argv[i], "--") == 0 && command_count < max_commands) {
            argv[i] = NULL;
            commands[command_count++] = argv + i + 1;
        }

    for (int round = 0; round < rounds; round++)
        for (int c = 0; c < command_count; c++) {
            double start = now_ns(), used = 0;
            for (int b = 0; b < batch; b++) {
                pid_t pid;
                if (posix_spawn(&pid, commands[c][0], NULL, NULL, commands[c], environ) != 0) {
                    perror(commands[c][0]);
                    return 1;
                }
                int status;
                struct rusage usage;
                wait4(pid, &status, 0, &usage);
                used += rusage_ns(&usage);
            }
            fprintf(out, "%d %d %.0f %.0f\n", c, round, (now_ns() - start) / batch,
                    used / batch);
        }
    return fclose(out) != 0;
}
