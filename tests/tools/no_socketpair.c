/* LD_PRELOAD shim: socketpair() fails with EMFILE, as in a process out of descriptors. The
 * program hands the words of a paste to its clipboard holder over a socket pair, so with this
 * shim every paste fails before anything reaches the clipboard.
 * Build: cc -shared -fPIC -o no_socketpair.so no_socketpair.c */
#include <errno.h>
#include <sys/socket.h>

int socketpair(int domain, int type, int protocol, int sv[2]) {
    (void)domain;
    (void)type;
    (void)protocol;
    (void)sv;
    errno = EMFILE;
    return -1;
}
