// The listen daemon: the resident loop that takes one trigger at a time (a wake word, a global
// hotkey or a trigger file), runs the action it asks for on the main thread, and between
// triggers watches the clipboard for new snippets. The pieces the loop is made of are exposed
// here so that they can be tested on their own.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio.hpp"
#include "config.hpp"
#include "hotkey.hpp"
#include "platform/errors.hpp"
#include "snippets.hpp"
#include "voice_activation.hpp"

namespace app {

// The daemon's unit of work; its name in log lines is the enumerator's name.
enum class ListenAction : uint8_t { transcribe = 0, command = 1, conversation = 2, research = 3, history = 4, snippets = 5 };
inline constexpr size_t kListenActionCount = 6;

std::string_view actionName(ListenAction a);
std::optional<ListenAction> actionFromHotkey(hotkey::Event e);
std::optional<ListenAction> actionFromVoice(voice_activation::Trigger t);
// Takes (and clears) the listener's posted trigger.
std::optional<ListenAction> takeVoiceAction(voice_activation::Controller& voice);

// Loop constants, in passes of the loop (a pass waits at most kPollMs).
inline constexpr int32_t kPollMs = 5;
inline constexpr uint32_t kClipInterval = 160;
inline constexpr uint32_t kTtsIdleInterval = 1000;
inline constexpr uint32_t kRegrabInterval = 12000;
// The trigger-file loop tries to reach X11 again this often (idle passes).
inline constexpr uint32_t kReconnectInterval = 1000;

// The six trigger files in $HOME/.cache, whose mere existence asks for an action.
struct TriggerFiles {
    std::array<std::string, kListenActionCount> paths;  // in ListenAction order
    // A path that exists but could not be deleted ran its action once; it is passed over while
    // it stays undeletable, so it cannot fire after every action. Once it can be deleted (it was
    // replaced by a file, or the folder became writable) it is an ordinary request again.
    std::array<bool, kListenActionCount> stuck{};
    // A path that is a symbolic link whose target does not exist (yet): no request, but its
    // target may appear anywhere, out of the watched folder's sight.
    std::array<bool, kListenActionCount> dangling{};

    // Where inotify can watch the folder, a pass only looks at the six paths when something
    // changed in it, and every kRecheckPasses passes anyway (for what inotify cannot see: a
    // folder mounted over, a network home); otherwise it looks every pass. A dangling link is
    // tested on every pass, and a sleeping loop wakes for it every kLinkLookPasses passes.
    static constexpr uint32_t kRecheckPasses = 200;
    static constexpr uint32_t kLinkLookPasses = 40;
    std::string dir;       // $HOME/.cache
    std::string parent;    // $HOME, watched instead while the folder does not exist
    // Why no trigger can arrive (the folder is missing and could not be made, is no folder, or
    // cannot take a new file); empty when a trigger can be created.
    std::string unusable;
    int watch_fd = -1;     // inotify descriptor while the folder (or its parent) is watched
    bool watching_parent = false;
    bool dirty = true;     // something may have changed since the last look
    uint32_t since_look = 0;       // passes since the last look at all six paths
    uint32_t since_watch_try = 0;  // passes since the folder's watch was last tried, while it has none

    TriggerFiles() = default;
    TriggerFiles(TriggerFiles&& o) noexcept;
    TriggerFiles& operator=(TriggerFiles&& o) noexcept;
    TriggerFiles(const TriggerFiles&) = delete;
    TriggerFiles& operator=(const TriggerFiles&) = delete;
    ~TriggerFiles();

    // Builds the paths from HOME (NoHomeDir), makes the folder (0700) when it is missing, and
    // deletes any request that exists now.
    static Result<TriggerFiles> init();
    static TriggerFiles forHome(std::string_view home);
    // Where the daemon listens, or a warning that names the folder when nothing can arrive.
    void logPaths() const;
    // A descriptor that becomes readable when the folder changes, while a loop may sleep on it
    // (at most passesUntilLook() passes); -1 while poll must look every pass.
    int waitFd() const;
    // How many passes a loop sleeping on waitFd() may let go by before the next poll: bounded
    // while a dangling link waits for its target, unbounded otherwise.
    uint32_t passesUntilLook() const;
    // A pass that a sleeping loop let go by without calling poll.
    void countPass() {
        ++since_look;
        if (watch_fd < 0 || watching_parent) ++since_watch_try;
    }
    // The first existing path in field order: deleted, its action returned.
    std::optional<ListenAction> poll();

private:
    void startWatch();
    void stopWatch();
    std::optional<ListenAction> look();
    // Drains the watch; true when the folder's entries may have changed.
    bool changed();
    // True when a dangling link's target has appeared.
    bool linkTargetAppeared() const;
};

// Turns each new clipboard text into a snippet. The seam lets tests feed texts.
struct ClipWatcher {
    struct Ops {
        Result<std::string> (*getText)() = nullptr;
        Result<void> (*append)(snippets::Source, std::string_view) = nullptr;
    };
    static Ops systemOps();

    std::string last;  // the last text taken, trimmed
    Ops ops = systemOps();

    void tick();
};

// Reading the clipboard costs two child processes; an X connection of its own tells when
// another client took the clipboard, so the watcher reads only after such a change (always,
// while no such connection exists). A copy always makes its program the clipboard's owner.
struct ClipOwnerWatch {
    void* display = nullptr;  // Display*
    int notify_type = 0;
    bool changed = true;

    ClipOwnerWatch() = default;
    ClipOwnerWatch(const ClipOwnerWatch&) = delete;
    ClipOwnerWatch& operator=(const ClipOwnerWatch&) = delete;
    ~ClipOwnerWatch();

    // False without X11 or the XFIXES extension.
    bool open();
    void close();
    // Whether the clipboard may hold something not read yet; clears the note.
    bool shouldRead();
};

// Where one pass of the loop found its trigger.
enum class TriggerSource : uint8_t { voice = 0, hotkey = 1, file = 2 };
struct Taken {
    ListenAction action;
    TriggerSource source;
};
// The three sources in priority order: wake word, hotkey (this one waits up to kPollMs),
// trigger file. A source that is absent is a null function.
struct TriggerSources {
    void* ctx = nullptr;
    std::optional<ListenAction> (*voice)(void* ctx) = nullptr;
    std::optional<ListenAction> (*hotkey)(void* ctx) = nullptr;
    std::optional<ListenAction> (*file)(void* ctx) = nullptr;
};
std::optional<Taken> takeTrigger(const TriggerSources& src);
// "info: voice trigger: ...", "info: hotkey trigger: ...", "info: trigger file action: ...".
void logTrigger(const Taken& t);

// Counters of the periodic work done on idle passes.
struct IdleWork {
    uint32_t clip_timer = 0;
    uint32_t tts_idle_timer = 0;
    // Advances both counters; says which jobs are due on this idle pass.
    struct Due {
        bool clip = false;
        bool tts = false;
    };
    Due step();
    // How many more idle passes until step() has a job due (the pass that has it included).
    uint32_t passesUntilDue() const;
};

// The daemon's microphone, opened once and kept between dictations.
std::optional<audio::CaptureState> prepareWarmCapture(const config::Config& cfg);

// How a dictation gets a recording capture; tests replace the device calls.
struct MicOps {
    Result<audio::CaptureState> (*open)(uint32_t sample_rate, const std::optional<std::string>& device) = nullptr;
    Result<void> (*start)(audio::CaptureState& cap) = nullptr;
    Result<std::span<const float>> (*read)(audio::CaptureState& cap, size_t max_samples) = nullptr;
    static MicOps device();
};
// Starts the warm capture; when there is none, opens `owned` for this action. A warm capture
// that fails to start is closed and replaced by a fresh one, kept as the new warm capture.
Result<audio::CaptureState*> startDictationCapture(const config::Config& cfg,
                                                   std::optional<audio::CaptureState>* warm,
                                                   std::optional<audio::CaptureState>& owned, const MicOps& ops);

// A recording source over a capture that notices when the device stops delivering (unplugged,
// sound server restarted) and replaces the capture with a fresh one, keeping what was recorded.
struct StallGuard {
    audio::CaptureState** cap = nullptr;  // the capture in use, replaced on a reopen
    const config::Config* cfg = nullptr;
    const MicOps* ops = nullptr;
    int64_t (*now_ms)() = nullptr;
    int64_t limit_ms = 1500;
    int64_t last_data_ms = -1;
    audio::CaptureState replacement;  // owns a reopened capture until the action hands it on
    bool replaced = false;

    Result<std::span<const float>> read(size_t max_samples);
};

// Runs one action to its end; never fails (every failure is logged). `window_asked`: the caller
// asked X for the focused window at the trigger, and `window` is its whole answer (none: no
// window to go back to); otherwise a dictation asks xdotool itself.
void executeListenAction(config::Config& cfg, voice_activation::Controller* voice, ListenAction action,
                         int64_t triggered_ns, std::optional<std::string_view> window, bool window_asked,
                         std::optional<audio::CaptureState>* warm);

Result<void> doTranscribe(const config::Config& cfg, int64_t triggered_ns, std::optional<std::string_view> window,
                          bool window_asked, std::optional<audio::CaptureState>* warm);
Result<void> doCommand(const config::Config& cfg);
// The research action: records a request and queues a research job. The daemon leaves the
// job running; the command-line mode waits for it.
Result<void> recordResearch(const config::Config& cfg, bool wait_for_job);

// Latency in microseconds between two wall-clock readings (0 counts as unknown: 0 is used).
int64_t latencyUs(int64_t from_ns, int64_t to_ns);

}  // namespace app
