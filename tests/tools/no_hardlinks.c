/* A folder on a file system without hard links (vfat, exFAT, some network mounts), put in front
 * of libc with LD_PRELOAD: link() and linkat() whose new name lies under NO_HARDLINKS_UNDER fail
 * with errno NO_HARDLINKS_ERRNO (EPERM when unset), as vfat's do. With NO_RENAME_NOREPLACE=1,
 * renameat2() with RENAME_NOREPLACE fails there with EINVAL too, as on a file system or kernel
 * without it. Everything else is the real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int under_folder(const char* path) {
    const char* dir = getenv("NO_HARDLINKS_UNDER");
    if (!dir || !*dir || !path) return 0;
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int refuse(void) {
    const char* e = getenv("NO_HARDLINKS_ERRNO");
    errno = e ? atoi(e) : EPERM;
    return -1;
}

int link(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (under_folder(to)) return refuse();
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}

int linkat(int fromdir, const char* from, int todir, const char* to, int flags) {
    static int (*real)(int, const char*, int, const char*, int);
    if (under_folder(to)) return refuse();
    if (!real) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    return real(fromdir, from, todir, to, flags);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    const char* off = getenv("NO_RENAME_NOREPLACE");
    if ((flags & RENAME_NOREPLACE) && off && atoi(off) == 1 && under_folder(to)) {
        errno = EINVAL;
        return -1;
    }
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(fromdir, from, todir, to, flags);
}
