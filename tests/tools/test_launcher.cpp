// Runs one test command for ctest: test_launcher COMMAND [ARGS...]
//
// The command gets TMPDIR (and TEST_TMPDIR) set to a new folder of its own, which is removed
// afterwards with whatever the command and every program it started left in it.
//
// The launcher is also the subreaper of everything the command starts: a process whose parent
// ends is handed to the launcher instead of to init, and once the command has ended, whatever it
// started that still runs is killed. ctest reads a test's output until every holder of that
// output has closed it, so a server or helper a test left behind would otherwise hold the whole
// run until it ended by itself, and pile up across the run.
//
// The status is the command's: its exit status, or 128 + the signal that ended it. A SIGINT or
// SIGTERM to the launcher is passed on to the command (a Ctrl-C from the terminal reaches it
// without us, unless it came before the command existed); the launcher still cleans up and then
// exits with 128 + that signal, as a shell would. Neither is lost when nothing reads the
// launcher's output any more.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_signal = 0;
volatile pid_t g_command = 0;

// A write to an output that nobody reads any more (ctest ended by a Ctrl-C closes the tests'
// pipes) fails with EPIPE instead of ending the launcher before it has cleaned up. A handler, not
// SIG_IGN: the command starts with SIGPIPE at its default action, as exec resets a handler.
void onBrokenPipe(int) {}

void onSignal(int sig, siginfo_t* info, void*) {
    g_signal = sig;
    // A Ctrl-C from the terminal (sent by the kernel) already reached the command, which shares
    // our process group: passing it on too would interrupt the command twice.
    if (g_command > 0 && !(info && info->si_code == SI_KERNEL)) ::kill(g_command, sig);
}

struct Child {
    pid_t pid;
    std::string name;
    bool running;  // not a zombie waiting to be reaped
};

// The processes whose parent is this one (after their own parents ended, they were handed to us).
std::vector<Child> children() {
    std::vector<Child> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // pid (comm) state ppid ...: the fields after the last ')', since comm may hold anything.
        const char* open = std::strchr(buf, '(');
        const char* close = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0;
        if (open && close && open < close && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            out.push_back({static_cast<pid_t>(std::atol(e->d_name)), std::string(open + 1, close), state != 'Z'});
    }
    ::closedir(d);
    return out;
}

// Kills and reaps every process that is left: each one killed hands its own children to us, so
// this goes on until no child is left.
// What was still running is named on standard error, so that the test's output shows what it
// left behind.
void endLeftovers() {
    std::string ended;
    for (;;) {
        const std::vector<Child> left = children();
        for (const Child& c : left) {
            ::kill(c.pid, SIGKILL);
            // The program's watchdog task ends by itself right after its program; met in that
            // instant, it is no leftover of the test.
            if (c.running && c.name != "vy-watchdog") ended += " " + c.name + "[" + std::to_string(c.pid) + "]";
        }
        // Each one killed is gone before the next look: one that takes its time to die (on a
        // busy machine) would be met still running and named again.
        for (const Child& c : left) {
            while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (!left.empty()) continue;
        const pid_t w = ::waitpid(-1, nullptr, WNOHANG);
        if (w < 0 && errno == ECHILD) break;
        if (w == 0) ::usleep(10000);  // a child not listed yet: look again
    }
    if (!ended.empty()) std::fprintf(stderr, "test_launcher: ended what the test left running:%s\n", ended.c_str());
}

// Removes the folder as rm -rf does: whatever can be removed is, past any entry that cannot.
void removeFolder(const std::string& dir) {
    const pid_t rm = ::fork();
    if (rm == 0) {
        ::execlp("rm", "rm", "-rf", "--", dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (rm > 0) {
        while (::waitpid(rm, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, onBrokenPipe);
    // A SIGCHLD ignored by whoever started us would leave no status to wait for.
    ::signal(SIGCHLD, SIG_DFL);
    // A stop that comes before the command runs is held until it can be passed on.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stops, &before);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("test_launcher: PR_SET_CHILD_SUBREAPER");
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vy-test.XXXXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "test_launcher: cannot make a folder in %s: %s\n", base ? base : "/tmp",
                     std::strerror(errno));
        return 1;
    }
    ::setenv("TMPDIR", pattern.c_str(), 1);
    ::setenv("TEST_TMPDIR", pattern.c_str(), 1);

    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    // The stops held so far are handed over to the command once it exists. A Ctrl-C that came
    // while the command existed reached it from the kernel already; one that came before did
    // not, nor did a stop sent to us alone. Only the command can tell which it got, as it has
    // them pending (blocked, as ours are) until it has taken the hand-over.
    int handover[2];
    if (::pipe2(handover, O_CLOEXEC) != 0) {
        std::perror("test_launcher: pipe2");
        handover[0] = handover[1] = -1;
    }
    int status = 127;
    const pid_t command = ::fork();
    if (command < 0) {
        std::perror("test_launcher: fork");
        status = 1;
    } else if (command == 0) {
        ::close(handover[1]);
        sigset_t came, got;
        sigemptyset(&came);
        while (::read(handover[0], &came, sizeof came) < 0 && errno == EINTR) {
        }
        ::sigpending(&got);
        for (const int sig : {SIGINT, SIGTERM})
            if (sigismember(&came, sig) == 1 && sigismember(&got, sig) != 1) ::kill(::getpid(), sig);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGTERM, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "test_launcher: cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    } else {
        sigset_t came;
        ::sigpending(&came);
        for (const int sig : {SIGINT, SIGTERM}) {
            if (sigismember(&came, sig) != 1) continue;
            // Taken here: the command's now, not to be passed on once more.
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            const timespec now{0, 0};
            ::sigtimedwait(&one, nullptr, &now);
            g_signal = sig;
        }
        while (::write(handover[1], &came, sizeof came) < 0 && errno == EINTR) {
        }
        g_command = command;
        ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        // Orphans handed to us meanwhile are reaped as they end.
        for (;;) {
            int st = 0;
            const pid_t w = ::waitpid(-1, &st, 0);
            if (w < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (w == command) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
        }
        g_command = 0;
    }
    ::close(handover[0]);
    ::close(handover[1]);
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    endLeftovers();
    removeFolder(pattern);
    if (g_signal) return 128 + g_signal;
    return status;
}
