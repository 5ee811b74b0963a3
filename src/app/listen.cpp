// The listen daemon's loop: hotkeys, wake words and trigger files in, one action at a time out,
// and the periodic work of idle passes (clipboard watcher, speech-engine release, X11 check).
// The trigger files live in listen_triggers.cpp, the clipboard watcher in listen_clipboard.cpp.
//
// One loop serves both ways of running: with an X11 connection (hotkeys, a pass waits up to
// 5 ms on the connection) and without one (trigger files and wake words only, a pass sleeps
// 5 ms). Losing the X server moves the loop to the second way, and it keeps trying to reach
// X11 again so that the hotkeys come back without a restart.
#include "app/listen.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "app/app.hpp"
#include "app/listen_lock.hpp"
#include "app/paste.hpp"
#include "app/research.hpp"
#include "inference.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "platform/threads.hpp"
#include "platform/xconn.hpp"
#include "supertonic.hpp"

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
constexpr int64_t kDetachedWaitMs = 5000;

// Passes between tries to reach X11 again. VY_TEST_RECONNECT_MS (milliseconds) shortens it for
// the process tests, which would otherwise sit through it after every server they bring back.
uint32_t reconnectInterval() {
    const char* ms = std::getenv("VY_TEST_RECONNECT_MS");
    uint32_t v = 0;
    if (!ms || std::from_chars(ms, ms + std::strlen(ms), v).ec != std::errc{} || v < static_cast<uint32_t>(kPollMs)) {
        return kReconnectInterval;
    }
    return std::min<uint32_t>(v / kPollMs, kReconnectInterval);
}

struct Daemon {
    config::Config& cfg;
    TriggerFiles triggers;
    std::optional<hotkey::Grabbed> grabbed;
    std::optional<audio::CaptureState> warm;
    std::optional<voice_activation::Controller> voice;
    ClipWatcher clip;
    ClipOwnerWatch clip_owner;
    IdleWork idle;
    const uint32_t reconnect_interval = reconnectInterval();
    uint32_t regrab_timer = 0;
    uint32_t reconnect_timer = 0;
    // The kept window, when it could not be made while X is reachable (the server was starting
    // or resetting: a server with no other client resets when the last one leaves), is tried
    // again after window_retry passes: 5 s at first, then twice as long each time, up to the
    // regrab interval, so that a server that never gives a window is not asked every 5 s.
    uint32_t window_timer = 0;
    uint32_t window_retry = reconnect_interval;
    bool reconnect_failure_logged = false;
    bool restart_pending = false;  // the X server went away; a fresh process takes over
    int64_t next_restart_ms = 0;   // a failed restart is tried again after a while
    int64_t lost_at_ms = 0;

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
            lost_at_ms = fsutil::monoMs();
        }
        // Short detached work (a capture being converted) may end first, for a few seconds;
        // research jobs are handed over to the new image and are not waited for.
        const bool settling = threads::detachedRunning() > researchJobsRunning() &&
                              fsutil::monoMs() - lost_at_ms < kDetachedWaitMs;
        if (settling || fsutil::monoMs() < next_restart_ms) return;
        next_restart_ms = fsutil::monoMs() + kRestartRetryMs;
        logging::info("restarting the daemon for a new X11 connection");
        xconn::restart();  // returns only when it failed (logged); tried again later
        lockAfterFailedRestart();
    }

    void tryReconnect() {
        if (++reconnect_timer < reconnect_interval) return;
        reconnect_timer = 0;
        auto g = grabConfigured();
        if (!g) return;
        grabbed = std::move(*g);
        regrab_timer = 0;
        logging::info("X11 reachable again, hotkeys grabbed");
        clip_owner.open();
        overlay::enablePersistent();
        window_timer = 0;
        window_retry = reconnect_interval;
    }

    bool windowMissing() const { return grabbed && !overlay::persistentMode(); }

    void retryWindow() {
        if (!windowMissing() || ++window_timer < window_retry) return;
        window_timer = 0;
        overlay::enablePersistent();
        window_retry = overlay::persistentMode() ? reconnect_interval : std::min(window_retry * 2, kRegrabInterval);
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
        if (windowMissing()) n = std::min(n, window_timer < window_retry ? window_retry - window_timer : 1u);
        if (!grabbed) n = std::min(n, reconnect_timer < reconnect_interval ? reconnect_interval - reconnect_timer : 1u);
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {triggers.waitFd(), POLLIN, 0};
        if (stopsig::waitFd() >= 0) fds[count++] = {stopsig::waitFd(), POLLIN, 0};
        if (grabbed) fds[count++] = {hotkey::connectionFd(*grabbed), POLLIN, 0};
        const int64_t start = fsutil::monoMs();
        int rc;
        do {
            rc = ::poll(fds, count, static_cast<int>(n) * kPollMs);
        } while (rc < 0 && errno == EINTR && !stopsig::pending());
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
        if (windowMissing()) ++window_timer;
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
            retryWindow();
        } else {
            if (sleep_without_x) fsutil::sleepMs(kPollMs);
            tryReconnect();
        }
    }

    void run(const Taken& t) {
        int64_t triggered_ns = fsutil::wallNs();
        // Asked on the daemon's own connection whatever the source, a trigger file too: a child
        // process or a second connection for the same answer would delay the overlay.
        std::optional<std::string> window;
        if (grabbed) window = hotkey::activeWindowId(*grabbed);
        if (window && !grabbed->isLost()) window = returnWindow(grabbed->display, std::move(window));
        const bool window_asked = grabbed && !grabbed->isLost();
        logTrigger(t);
        if (grabbed) hotkey::ungrab(*grabbed);
        regrab_timer = 0;
        std::optional<std::string_view> w;
        if (window) w = *window;
        executeListenAction(cfg, voice ? &*voice : nullptr, t.action, triggered_ns, w, window_asked, &warm);
        if (grabbed) hotkey::regrab(*grabbed);
    }

    // Returns only when a termination signal came (the action in flight has ended and stored
    // its recording by then).
    void loop() {
        TriggerSources src{this, voiceSource, nullptr, fileSource};
        while (!stopsig::pending()) {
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
    if (auto locked = lockDaemon(); !locked) return locked;
    // Research jobs of the image this one replaced are followed to their end here; this image
    // hands its own over should it restart too.
    resumeResearchJobs();
    handResearchJobsOverOnRestart();
    // A lost X server never ends the daemon: a loss outside the loop's own checks restarts it.
    xconn::setResident(true);
    // The actions' recordings are the one-shot modes' own: a stop signal must not get its
    // default action back in the middle of the daemon's life.
    stopsig::setResident(true);
    // From here a stop is noted, also while the daemon starts (its helpers are cut short, and
    // the loop ends at once with the signal's status).
    stopsig::install();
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
            if (d.triggers.unusable.empty())
                logging::error("hotkey grab failed: ", g.error(), ", falling back to trigger files");
            else
                logging::error("hotkey grab failed: ", g.error(), ", and no trigger file can arrive either");
            d.reconnect_failure_logged = true;
        } else {
            d.grabbed = std::move(*g);
            d.clip_owner.open();
        }
        d.warm = prepareWarmCapture(cfg);
        d.voice = maybeStartVoiceActivation(cfg);
        if (d.grabbed)
            logging::info("listening for hotkeys and wake words");
        else if (d.triggers.unusable.empty())
            logging::info("listening for trigger files and wake words");
        else if (d.voice && cfg.model_path && !cfg.model_path->empty())
            logging::info("listening for wake words");
        else
            // The X server (for the hotkeys) and the trigger folder are looked at again while
            // the daemon waits.
            logging::warn("nothing to listen for until the X server or ", d.triggers.dir, " can be used");
        d.loop();
        const int signo = stopsig::pending();
        logging::info("ending on signal ", signo);
        d.voice.reset();
        d.warm.reset();
        // Releasing the hotkeys, the clipboard watch and the kept window waits for the server's
        // answers; a server that stopped answering (stopped, hung) would hold the stop until it
        // answers again. Then the process ends without them: the server takes them back with
        // its connections.
        if (!xconn::lost() && (d.grabbed || overlay::persistentMode()) && xconn::serverSilent(1000)) {
            logging::info("X11 server does not answer; ending without releasing its resources");
            ::_exit(stopsig::exitStatus(signo));
        }
        if (d.grabbed) hotkey::ungrab(*d.grabbed);
        overlay::shutdownPersistent();
        return {};
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace app
