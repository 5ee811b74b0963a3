/* Runs a command on which close_range(2) fails with ENOSYS, as on a kernel older than 5.9 or in
 * a sandbox whose system call filter does not know it, so that the program's ways around it are
 * what runs.
 *
 *   no_close_range COMMAND [ARGUMENT...]
 *
 * A seccomp filter (after PR_SET_NO_NEW_PRIVS, so no privilege is needed) answers close_range
 * with ENOSYS and lets every other call through; the command and all it starts inherit it.
 * Exits with 127 when the filter cannot be installed or the command cannot be run.
 *
 * Build: cc -O1 -o no_close_range no_close_range.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define THIS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define THIS_ARCH AUDIT_ARCH_AARCH64
#else
#error "no_close_range: unknown architecture"
#endif

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: no_close_range COMMAND [ARGUMENT...]\n");
        return 127;
    }
    struct sock_filter code[] = {
        /* A call made through another architecture's numbers is let through unread. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {.len = sizeof code / sizeof code[0], .filter = code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("no_close_range: seccomp filter");
        return 127;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "no_close_range: %s: ", argv[1]);
    perror("exec");
    return 127;
}
