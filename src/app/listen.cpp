// The listen daemon's loop: hotkeys, wake words and trigger files in, one action at a time out,
// and the periodic work of idle passes (clipboard watcher, speech-engine release, X11 check).
//
// One loop serves both ways of running: with an X11 connection (hotkeys, a pass waits up to
// 5 ms on the connection) and without one (trigger files and wake words only, a pass sleeps
// 5 ms). Losing the X server moves the loop to the second way, and it keeps trying to reach
// X11 again so that the hotkeys come back without a restart.
#include "app/listen.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "app/app.hpp"
#include "app/paste.hpp"
#include "clipboard.hpp"
#include "inference.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/threads.hpp"
#include "platform/xconn.hpp"
#include "supertonic.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace app {

std::string_view actionName(ListenAction a) {
    switch (a) {
        case ListenAction::transcribe: return "transcribe";
        case ListenAction::command: return "command";
        case ListenAction::conversation: return "conversation";
        case ListenAction::research: return "research";
        case ListenAction::history: return "history";
        case ListenAction::snippets: return "snippets";
    }
    return "transcribe";
}

std::optional<ListenAction> actionFromHotkey(hotkey::Event e) {
    switch (e) {
        case hotkey::Event::transcribe: return ListenAction::transcribe;
        case hotkey::Event::command: return ListenAction::command;
        case hotkey::Event::conversation: return ListenAction::conversation;
        case hotkey::Event::research: return ListenAction::research;
        case hotkey::Event::history: return ListenAction::history;
        case hotkey::Event::snippets: return ListenAction::snippets;
        case hotkey::Event::none: break;
    }
    return std::nullopt;
}

std::optional<ListenAction> actionFromVoice(voice_activation::Trigger t) {
    switch (t) {
        case voice_activation::Trigger::transcribe: return ListenAction::transcribe;
        case voice_activation::Trigger::command: return ListenAction::command;
        case voice_activation::Trigger::research: return ListenAction::research;
        case voice_activation::Trigger::none: break;
    }
    return std::nullopt;
}

std::optional<ListenAction> takeVoiceAction(voice_activation::Controller& voice) {
    return actionFromVoice(voice.takePending());
}

// ---------------------------------------------------------------- trigger files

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

}  // namespace

TriggerFiles::TriggerFiles(TriggerFiles&& o) noexcept
    : paths(std::move(o.paths)), stuck(o.stuck), dangling(o.dangling), dir(std::move(o.dir)),
      parent(std::move(o.parent)), watch_fd(std::exchange(o.watch_fd, -1)), watching_parent(o.watching_parent),
      dirty(o.dirty), since_look(o.since_look), since_watch_try(o.since_watch_try) {}

TriggerFiles& TriggerFiles::operator=(TriggerFiles&& o) noexcept {
    if (this != &o) {
        stopWatch();
        paths = std::move(o.paths);
        stuck = o.stuck;
        dangling = o.dangling;
        dir = std::move(o.dir);
        parent = std::move(o.parent);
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
    constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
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
        TriggerFiles t = forHome(*home);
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

// ---------------------------------------------------------------- clipboard watcher

ClipWatcher::Ops ClipWatcher::systemOps() { return {clipboard::getText, snippets::append}; }

void ClipWatcher::tick() {
    auto text = ops.getText();
    if (!text) return;
    std::string_view t = strutil::trim(*text);
    if (t.empty() || t.size() > snippets::kMaxTextBytes || t == last) return;
    if (auto r = ops.append(snippets::Source::clipboard, t); !r)
        logging::warn("snippet clipboard save failed: ", r.error());
    // Also after a failed append: a text that could not be stored is not retried while it stays.
    try {
        last.assign(t);
    } catch (const std::bad_alloc&) {
        last.clear();
    }
}

// ---------------------------------------------------------------- passes

std::optional<Taken> takeTrigger(const TriggerSources& src) {
    if (src.voice)
        if (auto a = src.voice(src.ctx)) return Taken{*a, TriggerSource::voice};
    if (src.hotkey)
        if (auto a = src.hotkey(src.ctx)) return Taken{*a, TriggerSource::hotkey};
    if (src.file)
        if (auto a = src.file(src.ctx)) return Taken{*a, TriggerSource::file};
    return std::nullopt;
}

void logTrigger(const Taken& t) {
    switch (t.source) {
        case TriggerSource::voice: logging::info("voice trigger: ", actionName(t.action)); break;
        case TriggerSource::hotkey: logging::info("hotkey trigger: ", actionName(t.action)); break;
        case TriggerSource::file: logging::info("trigger file action: ", actionName(t.action)); break;
    }
}

IdleWork::Due IdleWork::step() {
    Due d;
    if (clip_timer >= kClipInterval - 1) {
        d.clip = true;
        clip_timer = 0;
    } else {
        ++clip_timer;
    }
    if (tts_idle_timer >= kTtsIdleInterval - 1) {
        d.tts = true;
        tts_idle_timer = 0;
    } else {
        ++tts_idle_timer;
    }
    return d;
}

uint32_t IdleWork::passesUntilDue() const {
    uint32_t clip = kClipInterval - 1 > clip_timer ? kClipInterval - 1 - clip_timer : 0;
    uint32_t tts = kTtsIdleInterval - 1 > tts_idle_timer ? kTtsIdleInterval - 1 - tts_idle_timer : 0;
    return std::min(clip, tts) + 1;
}

int64_t latencyUs(int64_t from_ns, int64_t to_ns) { return (to_ns - from_ns) / 1000; }

// ---------------------------------------------------------------- warm capture

std::optional<audio::CaptureState> prepareWarmCapture(const config::Config& cfg) {
    auto cap = audio::CaptureState::init(cfg.sample_rate, cfg.audio_device);
    if (!cap) {
        logging::warn("microphone pre-open failed, will open on demand: ", cap.error());
        return std::nullopt;
    }
    audio::warnIfNotRecognizerRate(*cap);
    if (auto r = cap->reserveSeconds(60); !r) logging::warn("microphone buffer preallocation skipped: ", r.error());
    logging::info("microphone pre-opened with 60s buffer capacity");
    return std::move(*cap);
}

// ---------------------------------------------------------------- clipboard owner changes

ClipOwnerWatch::~ClipOwnerWatch() { close(); }

bool ClipOwnerWatch::open() {
    if (display) return true;
    Display* d = xconn::openDisplay();
    if (!d) return false;
    int event_base = 0, error_base = 0;
    bool has_xfixes = false;
    bool ok = xconn::call([&] {
        has_xfixes = XFixesQueryExtension(d, &event_base, &error_base);
        if (!has_xfixes) return;
        Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard, XFixesSetSelectionOwnerNotifyMask);
        XFlush(d);
    });
    if (!ok) return false;  // the server went away: the connection is left as it is
    if (!has_xfixes) {
        xconn::closeDisplay(d);
        return false;
    }
    display = d;
    notify_type = event_base + XFixesSelectionNotify;
    changed = true;  // what is on the clipboard now was never looked at
    return true;
}

void ClipOwnerWatch::close() {
    if (!display) return;
    // A lost connection is never touched again: it is only forgotten.
    if (!xconn::lost()) xconn::closeDisplay(static_cast<Display*>(display));
    display = nullptr;
}

bool ClipOwnerWatch::shouldRead() {
    if (!display) return true;
    auto* d = static_cast<Display*>(display);
    bool seen = false;
    const int type = notify_type;
    bool ok = xconn::call([&] {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == type) seen = true;
        }
    });
    if (!ok) {
        close();
        return true;
    }
    if (seen) changed = true;
    return std::exchange(changed, false);
}

// ---------------------------------------------------------------- the loop

namespace {

// The wake-word listener's device and recognizer.
std::optional<voice_activation::Controller> maybeStartVoiceActivation(const config::Config& cfg) {
    if (!cfg.voice_activation_enabled) return std::nullopt;
    auto backend = voice_activation::deviceBackend();
    if (!backend) {
        logging::warn("voice activation start failed: ", backend.error());
        return std::nullopt;
    }
    return voice_activation::maybeStart(cfg, *backend);
}

constexpr int64_t kRestartRetryMs = 5000;

struct Daemon {
    config::Config& cfg;
    TriggerFiles triggers;
    std::optional<hotkey::Grabbed> grabbed;
    std::optional<audio::CaptureState> warm;
    std::optional<voice_activation::Controller> voice;
    ClipWatcher clip;
    ClipOwnerWatch clip_owner;
    IdleWork idle;
    uint32_t regrab_timer = 0;
    uint32_t reconnect_timer = 0;
    bool reconnect_failure_logged = false;
    bool restart_pending = false;  // the X server went away; a fresh process takes over
    int64_t next_restart_ms = 0;   // a failed restart is tried again after a while

    explicit Daemon(config::Config& c) : cfg(c) {}

    Result<hotkey::Grabbed> grabConfigured() {
        return hotkey::grab(cfg.hotkey, cfg.command_hotkey, cfg.conversation_hotkey, cfg.research_hotkey,
                            cfg.history_hotkey, cfg.snippets_hotkey);
    }

    static std::optional<ListenAction> voiceSource(void* p) {
        auto* d = static_cast<Daemon*>(p);
        return d->voice ? takeVoiceAction(*d->voice) : std::nullopt;
    }
    static std::optional<ListenAction> hotkeySource(void* p) {
        auto* d = static_cast<Daemon*>(p);
        return actionFromHotkey(hotkey::pollWait(*d->grabbed, kPollMs));
    }
    static std::optional<ListenAction> hotkeyNoWait(void* p) {
        auto* d = static_cast<Daemon*>(p);
        return actionFromHotkey(hotkey::poll(*d->grabbed));
    }
    static std::optional<ListenAction> fileSource(void* p) { return static_cast<Daemon*>(p)->triggers.poll(); }

    // The X server went away. Its connections (hotkeys, clipboard watch, overlay window) are
    // forgotten without a call on them, and the daemon serves trigger files and wake words.
    // GLFW cannot start again in a process whose display died, so once the action in flight
    // has ended and detached work (a capture being finished, a job's result) is written, the
    // daemon replaces itself with a fresh run of itself, which grabs the hotkeys and prepares
    // the overlay once X11 is reachable again.
    void onConnectionLost() {
        if (!restart_pending) {
            logging::warn("X11 connection lost, re-establishing hotkeys");
            grabbed.reset();
            clip_owner.close();
            overlay::shutdownPersistent();
            restart_pending = true;
            next_restart_ms = 0;
        }
        if (threads::detachedRunning() > 0 || fsutil::monoMs() < next_restart_ms) return;
        next_restart_ms = fsutil::monoMs() + kRestartRetryMs;
        logging::info("restarting the daemon for a new X11 connection");
        xconn::restart();  // returns only when it failed (logged); tried again later
    }

    void tryReconnect() {
        if (++reconnect_timer < kReconnectInterval) return;
        reconnect_timer = 0;
        auto g = grabConfigured();
        if (!g) return;
        grabbed = std::move(*g);
        regrab_timer = 0;
        logging::info("X11 reachable again, hotkeys grabbed");
        clip_owner.open();
        overlay::enablePersistent();
    }

    // Without a wake-word listener (whose triggers come without any wake-up) every other
    // source has a descriptor: an idle daemon then sleeps until one of them stirs or the next
    // periodic job is due, instead of waking 200 times a second. The jobs keep their pace in
    // units of passes of kPollMs.
    bool sleepy() const {
        if (voice) return false;
        if (triggers.waitFd() < 0) return false;
        return !grabbed || hotkey::connectionFd(*grabbed) >= 0;
    }

    void sleepyIdle() {
        uint32_t n = std::min(idle.passesUntilDue(), triggers.passesUntilLook());
        if (grabbed) n = std::min(n, regrab_timer < kRegrabInterval ? kRegrabInterval - regrab_timer : 1u);
        else n = std::min(n, reconnect_timer < kReconnectInterval ? kReconnectInterval - reconnect_timer : 1u);
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {triggers.waitFd(), POLLIN, 0};
        if (grabbed) fds[count++] = {hotkey::connectionFd(*grabbed), POLLIN, 0};
        const int64_t start = fsutil::monoMs();
        int rc;
        do {
            rc = ::poll(fds, count, static_cast<int>(n) * kPollMs);
        } while (rc < 0 && errno == EINTR);
        uint32_t passed = static_cast<uint32_t>(std::max<int64_t>(0, fsutil::monoMs() - start) / kPollMs);
        if (rc > 0) {
            // Woken by an event: count the quiet passes that went by, none of which had a job due.
            passed = std::min(passed, n - 1);
            for (uint32_t i = 0; i < passed; ++i) countQuietPass();
            return;
        }
        for (uint32_t i = 0; i + 1 < n; ++i) countQuietPass();
        idlePass(false);
    }

    // A pass whose periodic jobs are known not to be due.
    void countQuietPass() {
        idle.step();
        triggers.countPass();
        if (grabbed) ++regrab_timer;
        else ++reconnect_timer;
    }

    void idlePass(bool sleep_without_x = true) {
        auto due = idle.step();
        if (due.clip && clip_owner.shouldRead()) clip.tick();
        if (due.tts) supertonic::maybeUnloadIdle();
        if (grabbed) {
            uint32_t before = regrab_timer++;
            if (before >= kRegrabInterval - 1) {
                if (hotkey::isAlive(*grabbed)) {
                    hotkey::ungrab(*grabbed);
                    hotkey::regrab(*grabbed);
                } else {
                    onConnectionLost();
                }
                regrab_timer = 0;
            }
        } else {
            if (sleep_without_x) fsutil::sleepMs(kPollMs);
            tryReconnect();
        }
    }

    void run(const Taken& t) {
        int64_t triggered_ns = fsutil::wallNs();
        std::optional<std::string> window;
        if (grabbed) window = hotkey::activeWindowId(*grabbed);
        if (window && !grabbed->isLost()) window = returnWindow(grabbed->display, std::move(window));
        logTrigger(t);
        if (grabbed) hotkey::ungrab(*grabbed);
        regrab_timer = 0;
        std::optional<std::string_view> w;
        if (window) w = *window;
        executeListenAction(cfg, voice ? &*voice : nullptr, t.action, triggered_ns, w, &warm);
        if (grabbed) hotkey::regrab(*grabbed);
    }

    [[noreturn]] void loop() {
        TriggerSources src{this, voiceSource, nullptr, fileSource};
        for (;;) {
            // The connection is marked lost from inside Xlib as soon as a call finds it broken;
            // act on that at once rather than at the next periodic check.
            if (restart_pending || xconn::lost() || (grabbed && grabbed->isLost())) onConnectionLost();
            const bool quiet = sleepy();
            src.hotkey = grabbed ? (quiet ? hotkeyNoWait : hotkeySource) : nullptr;
            if (auto t = takeTrigger(src)) {
                run(*t);
                continue;
            }
            if (quiet && sleepy())
                sleepyIdle();
            else
                idlePass();
        }
    }
};

}  // namespace

Result<void> runListen(config::Config& cfg) {
    // A lost X server never ends the daemon: a loss outside the loop's own checks restarts it.
    xconn::setResident(true);
    try {
        overlay::enablePersistent();
        logging::info("grabbing hotkeys: ", cfg.hotkey, ", ", cfg.command_hotkey, ", ", cfg.conversation_hotkey, ", ",
                      cfg.research_hotkey, ", ", cfg.history_hotkey, ", ", cfg.snippets_hotkey);
        auto triggers = TriggerFiles::init();
        if (!triggers) {
            overlay::shutdownPersistent();
            return fail(triggers.error());
        }
        triggers->logPaths();
        Daemon d(cfg);
        d.triggers = std::move(*triggers);
        auto g = d.grabConfigured();
        if (!g) {
            logging::error("hotkey grab failed: ", g.error(), ", falling back to trigger files");
            d.reconnect_failure_logged = true;
        } else {
            d.grabbed = std::move(*g);
            d.clip_owner.open();
        }
        d.warm = prepareWarmCapture(cfg);
        d.voice = maybeStartVoiceActivation(cfg);
        logging::info(d.grabbed ? "listening for hotkeys and wake words" : "listening for trigger files and wake words");
        d.loop();
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace app
