#include "clipboard.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/stopsig.hpp"
#include "platform/strutil.hpp"

namespace clipboard {
namespace {
constexpr int64_t kWriteLimitMs = 5000;
constexpr int64_t kReadLimitMs = 5000;
constexpr int64_t kKeyLimitMs = 5000;
}  // namespace

Result<void> pipeWrite(std::string_view text) {
    // xclip forks an owner that keeps running: its output must not be read to end of file,
    // so only the started xclip is waited for, with its streams on the null device.
    process::Options opts;
    opts.feed_stdin = true;
    opts.stdin_data = text;
    opts.capture = false;
    // xclip reads its input and forks the owner: a blink, whatever the size; a slow X server
    // gets seconds, and a megabyte one more.
    opts.timeout_ms = process::limitMs(kWriteLimitMs, text.size(), 1.0 / 1024.0);
    auto r = process::run({"xclip", "-selection", "clipboard"}, opts);
    process::explainMissingTool("xclip", r);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::ClipboardWriteFailed);
    return {};
}

Result<void> setText(std::string_view text) { return pipeWrite(text); }

Result<std::string> execRead() {
    // timeout(1) stops an xclip whose owner does not answer; the limit here is for what
    // timeout cannot end (an xclip that ignores its signal keeps it waiting).
    process::Options opts;
    opts.timeout_ms = kReadLimitMs;
    auto r = process::run({"timeout", "2s", "xclip", "-selection", "clipboard", "-o"}, opts);
    process::explainMissingTool("xclip", r, "timeout");
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::ClipboardReadFailed);
    return std::move(r->out);
}

Result<std::string> getText() { return execRead(); }

Result<void> paste() {
    process::Options opts;
    opts.timeout_ms = kKeyLimitMs;
    auto r = process::run({"xdotool", "key", "ctrl+v"}, opts);
    process::explainMissingTool("xdotool", r);
    if (!r) return fail(r.error());
    if (!r->ok()) return fail(Error::PasteFailed);
    return {};
}

}  // namespace clipboard

// ---- The program's side of a paste's offer ----

namespace clipboard {
namespace {

// The holder starts, reads the owner's offer (at most a few seconds for an owner that is slow
// to answer) and takes the clipboard.
constexpr int64_t kHolderReadyMs = 15000;
// Its answer once we gave up waiting for a window.
constexpr int64_t kHolderAnswerMs = 2000;

// The executable to start as the holder: our own file, by the name the system gives it (under
// valgrind /proc/self/exe would name valgrind's tool); /proc/self/exe when the file was
// replaced since (a rebuild while the daemon runs).
std::string ownExecutable() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string path(buf, static_cast<size_t>(n));
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) return path;
    }
    return "/proc/self/exe";
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

Result<Offer> Offer::start(std::string_view words, After after) {
    if (process::cancelled()) return fail(Error::Cancelled);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(errors::fromErrno(errno));
    auto started = process::startDetachedWithFd({ownExecutable(), std::string(kHolderArg)}, sv[1]);
    ::close(sv[1]);
    Offer offer(sv[0]);
    if (!started) {
        logging::error("clipboard: holder not started: ", started.error());
        return fail(started.error());
    }
    const std::string head = strutil::cat(after == After::previous ? "paste " : "keep ", words.size(), "\n");
    if (!sendAll(offer.fd_, head) || !sendAll(offer.fd_, words)) {
        logging::error("clipboard: holder ended before it had the text");
        return fail(Error::ClipboardWriteFailed);
    }
    std::string line;
    if (!offer.nextLine(line, fsutil::monoMs() + kHolderReadyMs)) {
        if (offer.cancelled_) return fail(Error::Cancelled);
        logging::error("clipboard: holder did not take the clipboard");
        return fail(Error::ClipboardWriteFailed);
    }
    if (line.rfind("ready ", 0) != 0) {
        logging::error("clipboard: holder could not take the clipboard: ", std::string_view(line).substr(5));
        return fail(Error::ClipboardWriteFailed);
    }
    offer.window_ = std::strtoul(line.c_str() + 6, nullptr, 10);
    return offer;
}

Offer::Offer(Offer&& other) noexcept
    : fd_(other.fd_), in_(std::move(other.in_)), window_(other.window_), previous_back_(other.previous_back_),
      others_(other.others_), cancelled_(other.cancelled_), finished_(other.finished_) {
    other.fd_ = -1;
}

// Closing our end tells the holder that nobody listens: it keeps what it offers.
Offer::~Offer() {
    if (fd_ >= 0) ::close(fd_);
}

void Offer::send(std::string_view line) {
    if (fd_ >= 0) (void)sendAll(fd_, line);
}

bool Offer::nextLine(std::string& line, int64_t deadline_ms) {
    for (;;) {
        const size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            // The holder's words for the log go out as ours.
            if (line.rfind("log info ", 0) == 0) {
                logging::info(std::string_view(line).substr(9));
                continue;
            }
            if (line.rfind("log warn ", 0) == 0) {
                logging::warn(std::string_view(line).substr(9));
                continue;
            }
            return true;
        }
        if (fd_ < 0) return false;
        if (process::cancelled()) {
            cancelled_ = true;
            return false;
        }
        const int64_t now = fsutil::monoMs();
        if (now >= deadline_ms) return false;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopsig::waitFd(), POLLIN, 0}};
        const int slice = static_cast<int>(std::min<int64_t>(deadline_ms - now, process::kCancelLookMs));
        const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, slice);
        if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        in_.append(buf, static_cast<size_t>(n));
    }
}

void Offer::keysComing(const std::vector<unsigned long>& windows) {
    std::string line = "keys";
    for (unsigned long w : windows)
        if (w) line += strutil::cat(" ", w);
    send(line + "\n");
}

Result<Offer::Outcome> Offer::awaitTaken(int64_t bound_ms) {
    std::string line;
    auto outcome = [&](std::string_view l) -> std::optional<Outcome> {
        if (l.rfind("taken ", 0) == 0) {
            previous_back_ = l.ends_with(" previous");
            return Outcome::taken;
        }
        if (l == "lost") return Outcome::lost;
        if (l.rfind("kept", 0) == 0) {
            others_ = static_cast<int>(std::strtol(l.data() + std::min<size_t>(l.size(), 5), nullptr, 10));
            return Outcome::not_taken;
        }
        return std::nullopt;
    };
    const int64_t until = fsutil::monoMs() + bound_ms;
    while (nextLine(line, until))
        if (auto o = outcome(line)) return *o;
    if (cancelled_) return fail(Error::Cancelled);
    // No window within the bound: the holder keeps the words, unless a fetch came meanwhile.
    send("done\n");
    finished_ = true;
    const int64_t answer_until = fsutil::monoMs() + kHolderAnswerMs;
    while (nextLine(line, answer_until))
        if (auto o = outcome(line)) return *o;
    if (cancelled_) return fail(Error::Cancelled);
    return Outcome::not_taken;
}

void Offer::keepWords() {
    if (finished_) return;
    send("done\n");
    finished_ = true;
}

}  // namespace clipboard
