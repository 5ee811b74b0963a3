/* Holds the program while a capture's file lands in the audio history, put in front of libc with
 * LD_PRELOAD: the first rename() whose new name lies in HELD_LANDING_DIR and ends with
 * HELD_LANDING_EXT (".txt", ".opus") creates the file HELD_LANDING_MARK, then waits until the file
 * HELD_LANDING_GATE exists before it renames; the program holds the history folder's lock all
 * that time. A flock() with LOCK_NB that finds the lock taken creates HELD_LANDING_CONTENDED: a
 * delete (or another writer) of any process running with the shim has come to the lock and waits.
 * A test thus acts while a file is landing and knows whether a delete waited for it, whatever the
 * machine's pace, without a tracer or a fixed time. Everything else is the real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static void touch(const char* path) {
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

static int is_held_name(const char* path) {
    const char* dir = getenv("HELD_LANDING_DIR");
    const char* ext = getenv("HELD_LANDING_EXT");
    if (!dir || !*dir || !ext || !*ext || !path) return 0;
    size_t dl = strlen(dir), pl = strlen(path), el = strlen(ext);
    return strncmp(path, dir, dl) == 0 && path[dl] == '/' && pl > dl + el && strcmp(path + pl - el, ext) == 0;
}

static void hold(void) {
    const char* gate = getenv("HELD_LANDING_GATE");
    if (!gate) return;
    touch(getenv("HELD_LANDING_MARK"));
    /* A signal cuts the sleep short; the loop looks again. */
    const struct timespec step = {0, 10 * 1000 * 1000};
    while (access(gate, F_OK) != 0) nanosleep(&step, NULL);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    static int held;
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    if (!__atomic_load_n(&held, __ATOMIC_ACQUIRE) && is_held_name(to) && !__atomic_exchange_n(&held, 1, __ATOMIC_ACQ_REL))
        hold();
    return real(from, to);
}

int flock(int fd, int op) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    int r = real(fd, op);
    if (r != 0 && errno == EWOULDBLOCK && (op & LOCK_NB)) {
        int saved = errno;
        touch(getenv("HELD_LANDING_CONTENDED"));
        errno = saved;
    }
    return r;
}
