/* Holds a program just before it starts its first child, put in front of libc with LD_PRELOAD:
 * the first fork() creates the file HELD_START_MARK, then waits until the file HELD_START_GATE
 * exists before it forks; the first waitpid() creates the file HELD_START_WAITING before it
 * waits. A test of the test launcher thus acts (sends a signal) for certain before the command
 * exists, and knows for certain when the launcher has settled to wait for it, whatever the
 * machine's pace. The library takes itself out of the environment, so that the programs the
 * held one starts run without it. Everything else is the real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_the_environment(void) { unsetenv("LD_PRELOAD"); }

static void mark(const char* name) {
    const char* path = getenv(name);
    if (!path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

pid_t fork(void) {
    static pid_t (*real)(void);
    static int held;
    if (!real) real = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    const char* gate = getenv("HELD_START_GATE");
    if (!held && gate) {
        held = 1;
        mark("HELD_START_MARK");
        /* A signal cuts the sleep short; the loop looks again. */
        const struct timespec step = {0, 10 * 1000 * 1000};
        while (access(gate, F_OK) != 0) nanosleep(&step, NULL);
    }
    return real();
}

pid_t waitpid(pid_t pid, int* status, int options) {
    static pid_t (*real)(pid_t, int*, int);
    static int marked;
    if (!real) real = (pid_t(*)(pid_t, int*, int))dlsym(RTLD_NEXT, "waitpid");
    if (!marked) {
        marked = 1;
        mark("HELD_START_WAITING");
    }
    return real(pid, status, options);
}
