/* Holds the program inside the store of a recording, put in front of libc with LD_PRELOAD: the
 * first fsync of a file whose path starts with HELD_STORE_DIR + "/" and holds ".wav" (the WAV
 * being written into the history folder) creates the file HELD_STORE_MARK, then waits until
 * the file HELD_STORE_GATE exists before it syncs. A test thus knows for certain that the
 * program is inside the store while it acts (sends a signal), whatever the machine's pace, and
 * needs neither a tracer nor a fixed time. Everything else is the real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is_held_file(int fd) {
    const char* dir = getenv("HELD_STORE_DIR");
    if (!dir || !*dir) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    size_t len = strlen(dir);
    return strncmp(path, dir, len) == 0 && path[len] == '/' && strstr(path + len, ".wav") != NULL;
}

static void hold(void) {
    const char* mark = getenv("HELD_STORE_MARK");
    const char* gate = getenv("HELD_STORE_GATE");
    if (!mark || !gate) return;
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    /* A signal cuts the sleep short; the loop looks again. */
    const struct timespec step = {0, 10 * 1000 * 1000};
    while (access(gate, F_OK) != 0) nanosleep(&step, NULL);
}

int fsync(int fd) {
    static int (*real)(int);
    static int held;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (!held && is_held_file(fd)) {
        held = 1;
        hold();
    }
    return real(fd);
}
