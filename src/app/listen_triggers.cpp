// Trigger files: a file created under ~/.cache asks the listen daemon for one action. An inotify
// watch on the folder (or, before the folder exists, on its parent) tells when to look, so an
// idle daemon need not test every path each pass.
#include "app/listen.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "platform/errors.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/xconn.hpp"

namespace app {

namespace {

constexpr std::string_view kTriggerSuffixes[kListenActionCount] = {
    "/.cache/velmoranyorn-trigger",          "/.cache/velmoranyorn-cmd-trigger",
    "/.cache/velmoranyorn-conversation-trigger", "/.cache/velmoranyorn-research-trigger",
    "/.cache/velmoranyorn-history-trigger",  "/.cache/velmoranyorn-snippets-trigger",
};

// A plain existence test: no permission on the file is needed, a link counts when its target exists.
bool pathExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

bool isLink(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Makes the trigger folder when it is missing (0700, as a program makes a folder under the XDG
// base directories) and tells why no trigger can be created in it, or "" when one can.
std::string prepareFolder(const std::string& dir) {
    if (auto made = fsutil::makeDir(dir, 0700); !made)
        return made.error() == Error::NotDir ? std::string("not a folder")
                                             : strutil::cat("missing and could not be made (", made.error(), ")");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return strutil::cat("no new file can be made in it (", errors::fromErrno(errno), ")");
    return {};
}

}  // namespace

TriggerFiles::TriggerFiles(TriggerFiles&& o) noexcept
    : paths(std::move(o.paths)), stuck(o.stuck), dangling(o.dangling), dir(std::move(o.dir)),
      parent(std::move(o.parent)), unusable(std::move(o.unusable)), watch_fd(std::exchange(o.watch_fd, -1)), watching_parent(o.watching_parent),
      dirty(o.dirty), since_look(o.since_look), since_watch_try(o.since_watch_try) {}

TriggerFiles& TriggerFiles::operator=(TriggerFiles&& o) noexcept {
    if (this != &o) {
        stopWatch();
        paths = std::move(o.paths);
        stuck = o.stuck;
        dangling = o.dangling;
        dir = std::move(o.dir);
        parent = std::move(o.parent);
        unusable = std::move(o.unusable);
        watch_fd = std::exchange(o.watch_fd, -1);
        watching_parent = o.watching_parent;
        dirty = o.dirty;
        since_look = o.since_look;
        since_watch_try = o.since_watch_try;
    }
    return *this;
}

TriggerFiles::~TriggerFiles() { stopWatch(); }

TriggerFiles TriggerFiles::forHome(std::string_view home) {
    TriggerFiles t;
    for (size_t i = 0; i < kListenActionCount; ++i) t.paths[i] = strutil::cat(home, kTriggerSuffixes[i]);
    t.dir = strutil::cat(home, "/.cache");
    t.parent.assign(home);
    t.startWatch();
    return t;
}

void TriggerFiles::startWatch() {
    // A folder that could not be made or used at the start is tried again whenever the watch
    // is: on a change beside where it goes, and every kRecheckPasses passes.
    if (!unusable.empty()) {
        unusable = prepareFolder(dir);
        if (unusable.empty()) logPaths();
    }
    if ((watch_fd >= 0 && !watching_parent) || dir.empty()) return;
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, dir.c_str(), kMask) >= 0) {
        stopWatch();
        watch_fd = fd;
        dirty = true;  // whatever appeared before the watch started
        return;
    }
    // No folder yet: no request can exist, and its parent tells when it appears, so an idle
    // loop need not look every pass meanwhile.
    // IN_ATTRIB and IN_DELETE: the home made writable, or a file at the folder's name removed,
    // let the folder be made now.
    constexpr uint32_t kParentMask =
        IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (errno == ENOENT && watch_fd < 0 && !parent.empty() &&
        ::inotify_add_watch(fd, parent.c_str(), kParentMask) >= 0) {
        watch_fd = fd;
        watching_parent = true;
        dirty = true;
        return;
    }
    ::close(fd);
}

void TriggerFiles::stopWatch() {
    if (watch_fd >= 0) ::close(watch_fd);
    watch_fd = -1;
    watching_parent = false;
}

bool TriggerFiles::changed() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
        ssize_t n = ::read(watch_fd, buf, sizeof buf);
        if (n <= 0) break;
        any = true;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // The folder itself went away or moved: the watch is over; look every pass again.
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                stopWatch();
                return true;
            }
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return any;
}

Result<TriggerFiles> TriggerFiles::init() {
    auto home = fsutil::homeDir();
    if (!home) return fail(Error::NoHomeDir);
    try {
        std::string why = prepareFolder(strutil::cat(*home, "/.cache"));
        TriggerFiles t = forHome(*home);
        t.unusable = std::move(why);
        // A request left from a time without a daemon is dropped, never run late. A daemon that
        // replaced itself (its X server went away) takes what came meanwhile.
        if (!xconn::restarted())
            for (const auto& p : t.paths) (void)::unlink(p.c_str());
        return t;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

int TriggerFiles::waitFd() const {
    // An undeletable entry needs no look every pass: its deletion, its replacement or a change
    // of the folder's permissions all show on the watch.
    if (watch_fd < 0 || dirty) return -1;
    return watch_fd;
}

uint32_t TriggerFiles::passesUntilLook() const {
    for (bool b : dangling)
        if (b) return kLinkLookPasses;
    return UINT32_MAX;
}

bool TriggerFiles::linkTargetAppeared() const {
    for (size_t i = 0; i < kListenActionCount; ++i)
        if (dangling[i] && pathExists(paths[i])) return true;
    return false;
}

void TriggerFiles::logPaths() const {
    if (!unusable.empty()) {
        logging::warn("trigger files cannot arrive: ", dir, ": ", unusable);
        return;
    }
    std::string line = "listening for trigger files: ";
    for (size_t i = 0; i < kListenActionCount; ++i) {
        if (i) line += ", ";
        line += paths[i];
    }
    logging::info(line);
}

std::optional<ListenAction> TriggerFiles::poll() {
    ++since_look;
    if ((watch_fd < 0 || watching_parent) && ++since_watch_try >= kRecheckPasses) {
        since_watch_try = 0;
        startWatch();  // the folder may exist now
    }
    if (watch_fd >= 0) {
        if (changed()) {
            dirty = true;
            if (watching_parent) startWatch();  // something appeared beside where the folder goes
        }
        // A link's target lives anywhere: the watch never hears of it, so its path is tested.
        if (!dirty && since_look < kRecheckPasses && !linkTargetAppeared()) return std::nullopt;
    }
    since_look = 0;
    auto found = look();
    // Several files may wait together, one taken per pass: keep looking until none is left.
    dirty = found.has_value();
    return found;
}

std::optional<ListenAction> TriggerFiles::look() {
    for (size_t i = 0; i < kListenActionCount; ++i) {
        const std::string& p = paths[i];
        if (!pathExists(p)) {
            stuck[i] = false;
            dangling[i] = isLink(p);
            continue;
        }
        dangling[i] = false;
        // Deleting is also how an undeletable entry is told from its replacement: what can be
        // deleted now is a new request.
        if (::unlink(p.c_str()) == 0 || errno == ENOENT) {
            stuck[i] = false;
            return static_cast<ListenAction>(i);
        }
        if (stuck[i]) continue;
        logging::warn("trigger file ", p, " cannot be deleted (", errors::fromErrno(errno),
                      "); ignoring it until it is gone or can be deleted");
        stuck[i] = true;
        return static_cast<ListenAction>(i);
    }
    return std::nullopt;
}

}  // namespace app
