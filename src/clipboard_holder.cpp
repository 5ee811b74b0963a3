// The holder of a paste's words (see Offer in clipboard.hpp): a process of its own, started
// detached, that talks to the program that pastes over a socket on descriptor 3.
//
// From the program: "paste <n>\n" or "keep <n>\n" and the n bytes of the words; later
// "keys <window> ...\n" just before the keys go out, and "done\n" when it stops waiting.
// To the program: "log info|warn <text>\n" for its log, "ready <window>\n" once the clipboard
// is ours (or "fail <why>\n"), then one of "taken <target> previous|words\n", "lost\n" (another
// program took the clipboard first) or, after "done", "kept\n".
// It serves what it offers until another program takes the clipboard, then ends; also when
// the X server goes away.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clipboard.hpp"
#include "platform/fsutil.hpp"
#include "platform/process.hpp"
#include "platform/strutil.hpp"
#include "platform/xconn.hpp"
#include "platform/xselection.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace clipboard {
namespace {

constexpr int kHolderFd = process::kExtraFd;
// The job must come at once: the program writes it right after the start.
constexpr int64_t kJobWaitMs = 10000;
// Words longer than this are no dictation.
constexpr size_t kWordsBound = size_t{64} << 20;
// An owner that takes longer than this to hand over what it offers is not waited for.
constexpr int64_t kReadPreviousMs = 3000;
constexpr int64_t kServerTimeMs = 5000;
// How often the loop looks at stalled transfers.
constexpr int kHolderTickMs = 1000;

// The socket to the program that started us.
struct Link {
    int fd = kHolderFd;
    std::string in;
    bool open = true;

    bool say(std::string_view line) {
        if (!open) return false;
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                return false;
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void log(std::string_view level, std::string_view text) {
        std::string one(text);
        std::replace(one.begin(), one.end(), '\n', ' ');
        (void)say(strutil::cat("log ", level, " ", one, "\n"));
    }
    // Reads what is there (waiting up to wait_ms); false once the program closed its end.
    bool fill(int wait_ms) {
        if (!open) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return true;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) {
            open = false;
            return false;
        }
        in.append(buf, static_cast<size_t>(n));
        return true;
    }
    // The program closed its end (it ended).
    bool gone() {
        if (!open) return true;
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) open = false;
        return !open;
    }
    bool line(std::string& out) {
        const size_t nl = in.find('\n');
        if (nl == std::string::npos) return false;
        out = in.substr(0, nl);
        in.erase(0, nl + 1);
        return true;
    }
};

struct Job {
    After after = After::previous;
    std::string words;
};

bool readJob(Link& link, Job& job) {
    const int64_t until = fsutil::monoMs() + kJobWaitMs;
    std::string head;
    while (!link.line(head)) {
        if (link.in.size() > 64 || fsutil::monoMs() >= until || !link.fill(100)) return false;
    }
    const bool paste = head.rfind("paste ", 0) == 0;
    if (!paste && head.rfind("keep ", 0) != 0) return false;
    job.after = paste ? After::previous : After::words;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(head.c_str() + (paste ? 6 : 5), &end, 10);
    if (!end || *end != '\0' || n > kWordsBound) return false;
    while (link.in.size() < n) {
        if (fsutil::monoMs() >= until || !link.fill(100)) return false;
    }
    job.words = link.in.substr(0, n);
    link.in.erase(0, n);
    return true;
}

// The client of an XID: its bits outside the resource mask.
bool sameClient(unsigned long a, unsigned long b, unsigned long mask) { return a && b && (a & ~mask) == (b & ~mask); }

// The process of the client that made an XID, as the server knows it (local clients only); 0
// when it is not known.
pid_t clientPid(Display* d, unsigned long xid) {
    int event = 0, error = 0;
    if (!xid || !XResQueryExtension(d, &event, &error)) return 0;
    XResClientIdSpec spec{xid, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &n, &values) != Success) return 0;
    pid_t pid = 0;
    for (long i = 0; i < n; ++i)
        if (const pid_t p = XResGetClientPid(&values[i]); p > 0) pid = p;
    XResClientIdsDestroy(n, values);
    return pid;
}

// What /proc says of a process: its parent and its start (clock ticks since boot).
struct ProcStat {
    pid_t ppid = 0;
    unsigned long long start = 0;
};

ProcStat procStat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return {};
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ... starttime(22) ...": comm may hold spaces and parentheses, the
    // last ')' ends it.
    const char* close = std::strrchr(buf, ')');
    ProcStat st;
    int ppid = 0;
    if (!close || std::sscanf(close + 1,
                              " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                              &ppid, &st.start) != 2)
        return {};
    st.ppid = static_cast<pid_t>(ppid);
    return st;
}

// Now, in the clock ticks /proc counts a process's start in.
unsigned long long bootTicks() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    const long hz = ::sysconf(_SC_CLK_TCK);
    return static_cast<unsigned long long>(ts.tv_sec) * static_cast<unsigned long long>(hz) +
           static_cast<unsigned long long>(ts.tv_nsec) / (1000000000ull / static_cast<unsigned long long>(hz));
}

// A window's program fetches through another connection of its own, or through a helper it
// starts for the paste (a settings window reading through xclip): the requestor's process is
// the program's, or one started after the keys (`since`, in boot ticks) a few generations
// below it. A process the program started earlier (a clipboard tool a window manager or a
// terminal runs) is not the window's.
bool fromProgram(pid_t requestor, const std::vector<pid_t>& programs, unsigned long long since) {
    if (requestor <= 1) return false;
    if (std::find(programs.begin(), programs.end(), requestor) != programs.end()) return true;
    const ProcStat self = procStat(requestor);
    if (self.start + 1 < since) return false;  // a tick of slack for the rounding of both
    pid_t p = self.ppid;
    for (int hops = 0; p > 1 && hops < 3; ++hops, p = procStat(p).ppid)
        if (std::find(programs.begin(), programs.end(), p) != programs.end()) return true;
    return false;
}

// Everything of one holder's life on display d. Runs inside a recovery point: a lost server
// jumps out of it, and the process ends right after (what was allocated here is left).
int holdOn(Display* d, Link& link, Job& job) {
    using namespace xselection;
    const Atoms a = Atoms::intern(d);
    const Window w = makeWindow(d, "velmoranyorn clipboard");
    auto words = textContent(a, job.words);
    job.words.clear();
    job.words.shrink_to_fit();

    // What the user had copied, before anything of ours is offered.
    std::shared_ptr<const Content> previous;
    if (job.after == After::previous) {
        ReadReport report;
        auto got = std::make_shared<Content>(
            readAll(d, a, a.clipboard, kPreviousBound, fsutil::monoMs() + kReadPreviousMs, report));
        for (const std::string& what : report.not_kept)
            link.log("warn", strutil::cat("clipboard: not kept of what was copied before: ", what));
        if (report.owner && !report.answered)
            link.log("warn", "clipboard: its owner did not answer; what was copied before cannot be put back");
        else if (report.answered && got->items.empty())
            link.log("warn", "clipboard: nothing of what was copied before could be read; it cannot be put back");
        if (!got->items.empty()) previous = std::move(got);
    }

    // The program may have ended (a stop, a kill) while the owner was being read: then nothing
    // is taken, and what the user had copied stays where it is.
    if (link.gone()) return 0;
    const unsigned long t = serverTime(d, w, a, fsutil::monoMs() + kServerTimeMs);
    Owner owner(d, w, a, a.clipboard);
    if (!t || !owner.take(t, words)) {
        (void)link.say("fail ClipboardWriteFailed\n");
        return 1;
    }
    if (!link.say(strutil::cat("ready ", w, "\n"))) {
        // Nobody waits for the words any more (the program ended meanwhile): what was there
        // before is offered again, or the clipboard is left as empty as it was.
        if (!previous || !owner.replace(previous)) {
            XSetSelectionOwner(d, a.clipboard, None, t);
            XSync(d, False);
            return 0;
        }
        previous.reset();
    }

    const unsigned long mask = xconn::resourceMask(d);
    std::vector<unsigned long> keyed;  // windows the keys went to
    std::vector<pid_t> programs;       // their processes, where the server knows them
    unsigned long long keys_at = 0;    // boot ticks when the keys were said
    bool keys = false, taken = false, listening = true;
    // The window that took the words may fetch them again for the same paste (another encoding,
    // a second look): it gets the words for a moment after its first fetch (a window that
    // polls the clipboard does not keep them), everybody else what was there.
    unsigned long taker = 0;
    pid_t taker_pid = 0;
    int64_t taker_until = 0;
    constexpr int64_t kTakerMs = 300;
    auto fromKeyed = [&](unsigned long requestor) {
        return std::any_of(keyed.begin(), keyed.end(),
                           [&](unsigned long k) { return sameClient(k, requestor, mask); }) ||
               (!programs.empty() && fromProgram(clientPid(d, requestor), programs, keys_at));
    };
    // A client that ended leaves its number to the next one that connects: where the server
    // knows the taker's process, that decides.
    auto fromTaker = [&](unsigned long requestor) {
        if (taker_pid > 0) return clientPid(d, requestor) == taker_pid;
        return sameClient(taker, requestor, mask);
    };
    int others = 0;  // fetches of the words after the keys by programs the keys did not go to
    std::string line;
    // The program's words: "keys ..." just before the keys go out, "done" when it stops waiting.
    auto hear = [&] {
        while (listening && link.line(line)) {
            if (line.rfind("keys", 0) == 0) {
                if (!keys) keys_at = bootTicks();
                keys = true;
                for (const char* p = line.c_str() + 4; *p;) {
                    char* end = nullptr;
                    const unsigned long id = std::strtoul(p, &end, 10);
                    if (end == p) break;
                    if (std::find(keyed.begin(), keyed.end(), id) == keyed.end()) {
                        keyed.push_back(id);
                        if (const pid_t pid = clientPid(d, id); pid > 0) programs.push_back(pid);
                    }
                    p = end;
                }
            } else if (line == "done") {
                listening = false;
                if (!taken) (void)link.say(strutil::cat("kept ", others, "\n"));
            }
        }
    };
    for (;;) {
        // The program's word first: the keys are said before they go out.
        hear();
        if (!link.open) listening = false;
        if (!listening && !taken) previous.reset();  // the words stay

        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            const bool owned = owner.owns();
            const bool request = ev.type == SelectionRequest && ev.xselectionrequest.owner == w;
            const unsigned long target = request ? ev.xselectionrequest.target : 0;
            const bool data = request && target != a.targets && target != a.timestamp && target != a.multiple;
            const unsigned long requestor = request ? ev.xselectionrequest.requestor : 0;
            Owner::Served served;
            // A fetch the keys caused comes after the program said so: what it said before the
            // fetch reached us is heard first, though its turn in the loop has not come yet.
            if (data && listening && !keys && link.fill(0)) hear();
            if (data && listening && keys && !taken && owner.owns() && owner.content() == words.get() &&
                fromKeyed(requestor)) {
                // Asked while the requestor still waits for the answer (it may be gone after).
                taker_pid = clientPid(d, requestor);
                (void)owner.handle(ev, served);
                taken = true;
                taker = requestor;
                taker_until = fsutil::monoMs() + kTakerMs;
                const bool back = previous && owner.replace(previous);
                previous.reset();
                (void)link.say(strutil::cat("taken ", atomName(d, target), back ? " previous\n" : " words\n"));
            } else if (request && taken && owner.owns() && owner.content() != words.get() &&
                       fsutil::monoMs() < taker_until && fromTaker(requestor)) {
                (void)owner.handle(ev, served, words);
            } else {
                (void)owner.handle(ev, served);
                if (data && keys && !taken && owner.content() == words.get()) ++others;
            }
            if (owned && !owner.owns() && listening && !taken) {
                (void)link.say("lost\n");
                listening = false;
            }
        }
        if (!owner.owns() && !owner.busy()) return 0;
        owner.expire(fsutil::monoMs());

        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {link.fd, POLLIN, 0}};
        const nfds_t n = link.open ? 2 : 1;
        if (::poll(fds, n, kHolderTickMs) > 0 && link.open && fds[1].revents) (void)link.fill(0);
    }
}

}  // namespace

int runHolder() {
    Link link;
    Job job;
    if (!readJob(link, job)) return 2;
    if (!xconn::awaitFirstAnswer()) return 1;
    Display* d = xconn::openDisplay();
    if (!d) {
        (void)link.say("fail X11ConnectionLost\n");
        return 1;
    }
    int status = 1;
    if (!xconn::call([&] { status = holdOn(d, link, job); })) return 0;  // the server went away
    xconn::closeDisplay(d);
    return status;
}

int holderIfAsked(int argc, char** argv) {
    if (argc != 2 || argv[1] != kHolderArg) return -1;
    struct stat st;
    if (::fstat(kHolderFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        static const char kNotHere[] = "error: --clipboard-holder is started by the program itself when it pastes\n";
        (void)!::write(STDERR_FILENO, kNotHere, sizeof kNotHere - 1);
        return 2;
    }
    return runHolder();
}

}  // namespace clipboard
