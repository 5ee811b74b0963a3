// Overlay window logic through the recording back end and injected input: the recording
// loops with a fake capture, the frames they draw, the spinner and the persistent window.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "key_input.hpp"
#include "overlay.hpp"
#include "toolkit/toolkit.hpp"

namespace tk = toolkit;
using tk::testing::Cmd;
using tk::testing::Prim;

namespace {

// A capture stand-in: each read returns the next scripted chunk (nothing once they run out, as
// when the capture thread has not read more yet) and appends it to `recorded`, as the real
// capture does.
struct FakeCapture {
    std::vector<std::vector<float>> chunks;
    std::vector<float> recorded;
    std::vector<float> current;
    std::vector<size_t> bounds;
    size_t reads = 0;
    bool fail_reads = false;
    uint64_t lost = 0;

    overlay::ChunkSource source(uint32_t rate = 16000) {
        return {this, [](void* ctx, size_t max) -> Result<std::span<const float>> {
                    auto* c = static_cast<FakeCapture*>(ctx);
                    c->bounds.push_back(max);
                    size_t i = c->reads++;
                    if (c->fail_reads) return fail(Error::AlsaReadFailed);
                    c->current = i < c->chunks.size() ? c->chunks[i] : std::vector<float>();
                    if (c->current.size() > max) c->current.resize(max);
                    c->recorded.insert(c->recorded.end(), c->current.begin(), c->current.end());
                    return std::span<const float>(c->current);
                },
                rate, [](void* ctx) { return static_cast<FakeCapture*>(ctx)->lost; }};
    }
};

using testkeys::keys;

tk::Input closeRequest() {
    tk::Input in;
    in.close_requested = true;
    return in;
}

std::vector<Cmd> ofKind(const std::vector<Cmd>& frame, Prim p) {
    std::vector<Cmd> out;
    for (const auto& c : frame)
        if (c.prim == p) out.push_back(c);
    return out;
}

// The 40 level bars: the rectangles 7.3 wide.
std::vector<Cmd> bars(const std::vector<Cmd>& frame) {
    std::vector<Cmd> out;
    for (const auto& c : ofKind(frame, Prim::Rect))
        if (std::fabs(c.rect.width - 7.3f) < 1e-4f) out.push_back(c);
    return out;
}

const Cmd* textCmd(const std::vector<Cmd>& frame, std::string_view text) {
    for (const auto& c : frame)
        if (c.prim == Prim::Text && c.text == text) return &c;
    return nullptr;
}

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        tk::testing::useRecordingBackend(true, {0, 0, 1920, 1080});
        overlay::testing::reset();
        overlay::testing::setProbeResult(false, false);  // opaque, no shell probe
    }
    void TearDown() override {
        overlay::testing::reset();
        tk::testing::useRecordingBackend(false);
    }
};

}  // namespace

TEST_F(OverlayTest, EnterOrKeypadEnterInFirstPassIsDoneWithoutDrawing) {
    for (tk::Key k : {tk::Key::Enter, tk::Key::KpEnter}) {
        overlay::init();
        ASSERT_TRUE(tk::windowReady());
        size_t frames = tk::testing::framesEnded();
        FakeCapture cap;
        cap.chunks = {std::vector<float>(1000, 0.1f)};
        tk::testing::setInput(keys({k}));
        EXPECT_EQ(overlay::runRecording(cap.source()), overlay::RecordResult::done);
        EXPECT_EQ(tk::testing::framesEnded(), frames);  // no frame of that pass
        EXPECT_EQ(cap.reads, 1u);
        EXPECT_EQ(cap.recorded.size(), 1000u);  // the pass's samples are in the capture
        EXPECT_EQ(cap.bounds[0], 16000u / 15);
        overlay::deinit();
        EXPECT_FALSE(tk::windowReady());
    }
}

TEST_F(OverlayTest, EscapeAndCloseRequestCancel) {
    struct Case {
        const char* name;
        tk::Input at_third_poll;
    } cases[] = {{"escape", keys({tk::Key::Escape})}, {"window manager close", closeRequest()}};
    for (const auto& c : cases) {
        overlay::init();
        FakeCapture cap;
        tk::testing::queueInput({});
        tk::testing::queueInput({});
        tk::testing::queueInput(c.at_third_poll);
        EXPECT_EQ(overlay::runRecording(cap.source()), overlay::RecordResult::cancelled) << c.name;
        EXPECT_EQ(cap.reads, 3u) << c.name;
        overlay::deinit();
    }
}

TEST_F(OverlayTest, NoWindowCancelsWithoutReading) {
    tk::testing::setOpenFails(true);
    ::testing::internal::CaptureStderr();
    overlay::init();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("error: overlay window init failed"), std::string::npos);
    FakeCapture cap;
    EXPECT_EQ(overlay::runRecording(cap.source()), overlay::RecordResult::cancelled);
    EXPECT_EQ(overlay::runCommandRecording(cap.source(), "x"), overlay::RecordResult::cancelled);
    EXPECT_EQ(cap.reads, 0u);
    std::atomic<bool> done{false};
    overlay::runSpinner(done);  // returns at once
    overlay::deinit();          // closes nothing
    EXPECT_EQ(tk::testing::windowsOpened(), 0u);
}

TEST_F(OverlayTest, RecordingFrameLevelBarsScrollAndLabel) {
    overlay::init();
    // The first frame: no bars, no label.
    EXPECT_TRUE(bars(tk::testing::lastFrame()).empty());
    ASSERT_NE(textCmd(tk::testing::lastFrame(), "Recording..."), nullptr);

    FakeCapture cap;
    cap.chunks = {std::vector<float>(100, 0.0f), {0.0f, -0.25f, 0.1f}};
    for (int i = 0; i < 3; ++i) tk::testing::queueInput({});
    tk::testing::queueInput(keys({tk::Key::Enter}));
    // Pass 1 silence, pass 2 loud (peak 0.25), passes 3-4 silence; Enter seen in pass 5.
    EXPECT_EQ(overlay::runRecording(cap.source(), "testmic"), overlay::RecordResult::done);
    EXPECT_EQ(cap.reads, 5u);
    const auto& f = tk::testing::lastFrame();  // drawn in pass 4
    auto b = bars(f);
    ASSERT_EQ(b.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        float h = i == 37 ? 52.0f : 4.0f;  // the loud pass has moved two bars to the left
        EXPECT_FLOAT_EQ(b[i].rect.height, h) << i;
        EXPECT_FLOAT_EQ(b[i].rect.y + b[i].rect.height / 2, 65.0f) << i;
        EXPECT_FLOAT_EQ(b[i].rect.x, 24.0f + 9.3f * static_cast<float>(i) + 1.0f) << i;
    }
    EXPECT_EQ(b[0].color, (tk::Color{77, 204, 255, 255}));
    EXPECT_EQ(b[39].color, overlay::lerpColor({77, 204, 255, 255}, {128, 102, 255, 255}, 39.0f / 40.0f));
    const Cmd* label = textCmd(f, "testmic");
    ASSERT_NE(label, nullptr);
    EXPECT_FLOAT_EQ(label->a.x, 400 - overlay::measureTextEx("testmic", 12));
    EXPECT_EQ(label->a.y, 18);
    EXPECT_EQ(label->size, 12);
    const Cmd* hint = textCmd(f, "[Enter] Done   [ESC] Cancel");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->a.y, 106);
    // Panel and border, opaque colours without a compositor.
    ASSERT_EQ(f[0].prim, Prim::Clear);
    EXPECT_EQ(f[0].color, (tk::Color{26, 26, 38, 255}));
    auto outline = ofKind(f, Prim::RectOutline);
    ASSERT_EQ(outline.size(), 1u);
    EXPECT_EQ(outline[0].rect.height, 126);
    EXPECT_EQ(outline[0].thick, 2);
    overlay::deinit();
}

// A failed microphone used to give silent bars while the loop went on, and Enter then took the
// recording as whole: the failure now ends the recording at once.
TEST_F(OverlayTest, AFailedReadEndsTheRecording) {
    overlay::init();
    for (bool command : {false, true}) {
        FakeCapture cap;
        cap.fail_reads = true;
        tk::testing::queueInput({});
        tk::testing::queueInput(keys({tk::Key::Enter}));
        auto r = command ? overlay::runCommandRecording(cap.source(), "text") : overlay::runRecording(cap.source());
        EXPECT_EQ(r, overlay::RecordResult::failed) << command;
        EXPECT_EQ(cap.reads, 1u);
    }
    overlay::deinit();
}

// Audio lost in a stall is said on the overlay while the recording goes on, not only in the log.
TEST_F(OverlayTest, LostAudioIsShownWhileRecording) {
    overlay::init();
    FakeCapture cap;
    tk::testing::queueInput({});
    tk::testing::queueInput(keys({tk::Key::Enter}));
    cap.lost = 16000 * 5 / 2;
    EXPECT_EQ(overlay::runRecording(cap.source(), "testmic"), overlay::RecordResult::done);
    const auto& f = tk::testing::lastFrame();
    const Cmd* note = textCmd(f, "2.50 s of audio lost");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->color, (tk::Color{255, 92, 0, 255}));
    EXPECT_EQ(textCmd(f, "testmic"), nullptr);  // the note takes the device label's place
    overlay::deinit();
}

TEST_F(OverlayTest, LevelIsFourTimesPeakClipped) {
    EXPECT_EQ(overlay::chunkLevel({}), 0.0f);
    const float quiet[] = {0.01f, -0.05f};
    EXPECT_FLOAT_EQ(overlay::chunkLevel(quiet), 0.2f);
    const float loud[] = {0.9f};
    EXPECT_FLOAT_EQ(overlay::chunkLevel(loud), 1.0f);
    overlay::Levels l{};
    for (int i = 0; i < 41; ++i) overlay::pushLevel(l, static_cast<float>(i));
    EXPECT_EQ(l[0], 1.0f);  // after 40 more passes the first level has left
    EXPECT_EQ(l[39], 40.0f);
    EXPECT_EQ(overlay::lerpColor({0, 0, 0, 0}, {255, 255, 255, 0}, 0.5f), (tk::Color{127, 127, 127, 255}));
}

TEST_F(OverlayTest, CommandOverlayFramesAndPreview) {
    std::string selected(200, 's');
    overlay::initCommand(selected);
    ASSERT_TRUE(tk::windowReady());
    EXPECT_EQ(tk::height(), 220);
    {
        const auto& f = tk::testing::lastFrame();
        const Cmd* title = textCmd(f, "Voice Command:");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->color, (tk::Color{240, 240, 240, 255}));  // light before recording
        EXPECT_TRUE(bars(f).empty());
    }
    FakeCapture cap;
    cap.chunks = {std::vector<float>(10, 0.5f)};
    tk::testing::queueInput(keys({tk::Key::KpEnter}));
    EXPECT_EQ(overlay::runCommandRecording(cap.source(), selected), overlay::RecordResult::done);
    const auto& f = tk::testing::lastFrame();
    EXPECT_EQ(textCmd(f, "Voice Command:")->color, (tk::Color{255, 92, 0, 255}));
    auto b = bars(f);
    ASSERT_EQ(b.size(), 40u);
    EXPECT_FLOAT_EQ(b[39].rect.height, 40.0f);
    EXPECT_FLOAT_EQ(b[39].rect.y + 20.0f, 148.0f);
    EXPECT_FLOAT_EQ(b[0].rect.height, 4.0f);
    // Preview: three lines of 58 bytes at y 34, 48, 62.
    std::vector<const Cmd*> lines;
    for (const auto& c : f)
        if (c.prim == Prim::Text && c.size == 12) lines.push_back(&c);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]->text, std::string(58, 's'));
    EXPECT_EQ(lines[2]->a.y, 62);
    EXPECT_EQ(lines[2]->a.x, 20);
    bool separator = false;
    for (const auto& c : ofKind(f, Prim::Rect))
        separator |= c.rect.y == 88 && c.rect.height == 1 && c.rect.width == 388;
    EXPECT_TRUE(separator);
    overlay::deinit();
}

TEST_F(OverlayTest, SpinnerEndsOnDoneFlagOrCloseRequest) {
    overlay::init();
    std::atomic<bool> done{true};
    size_t frames = tk::testing::framesEnded();
    overlay::runSpinner(done);
    EXPECT_EQ(tk::testing::framesEnded(), frames);  // flag already set: no frame

    done = false;
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        done.store(true, std::memory_order_release);
    });
    overlay::runSpinner(done);
    worker.join();
    EXPECT_GT(tk::testing::framesEnded(), frames);

    // Escape is the exit key: the spinner stops although the worker has not finished.
    done = false;
    tk::testing::queueInput({});
    tk::testing::queueInput(keys({tk::Key::Escape}));
    frames = tk::testing::framesEnded();
    overlay::runSpinner(done);
    EXPECT_EQ(tk::testing::framesEnded() - frames, 2u);
    overlay::deinit();
}

TEST_F(OverlayTest, SpinnerFrameDots) {
    overlay::init();
    overlay::drawSpinnerFrame(0.15f);
    auto dots = ofKind(tk::testing::lastFrame(), Prim::Circle);
    ASSERT_EQ(dots.size(), 12u);
    const uint8_t alphas[] = {21, 42, 63, 85, 106, 127, 148, 170, 191, 212, 233, 255};
    for (int k = 0; k < 12; ++k) {
        float angle = 0.15f + 2.0f * 3.14159265f * static_cast<float>(k) / 12.0f;
        EXPECT_EQ(dots[k].color.a, alphas[k]);
        EXPECT_EQ(dots[k].a.x, std::trunc(210 + 20 * std::cos(angle)));
        EXPECT_EQ(dots[k].a.y, std::trunc(55 + 20 * std::sin(angle)));
        EXPECT_EQ(dots[k].radius, 3);
    }
    const Cmd* label = textCmd(tk::testing::lastFrame(), "Transcribing...");
    ASSERT_NE(label, nullptr);
    EXPECT_FLOAT_EQ(label->a.x, (420 - overlay::measureTextEx("Transcribing...", 16)) / 2);
    overlay::deinit();
}

TEST_F(OverlayTest, NewWindowIsCentredTopmostUndecoratedAndLogged) {
    ::testing::internal::CaptureStderr();
    overlay::init();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("info: overlay init: 420x130 transparent=false\n"), std::string::npos);
    EXPECT_NE(log.find("info: overlay window ready\n"), std::string::npos);
    EXPECT_NE(log.find("info: overlay warmup frame ok\n"), std::string::npos);
    EXPECT_NE(log.find("info: overlay: first frame draw\n"), std::string::npos);
    uint32_t flags = tk::testing::windowFlags();
    EXPECT_EQ(flags, tk::kUndecorated | tk::kAlwaysRun | tk::kTopmost);
    EXPECT_EQ(tk::position().x, (1920 - 420) / 2);
    EXPECT_EQ(tk::position().y, (1080 - 130) / 2);
    EXPECT_TRUE(tk::focused());
    EXPECT_EQ(tk::testing::iconSize().x, 1024);
    overlay::deinit();

    // With a compositor: transparent flag and clear colour.
    overlay::testing::setProbeResult(true, false);
    overlay::init();
    EXPECT_TRUE(tk::testing::windowFlags() & tk::kTransparent);
    EXPECT_EQ(overlay::overlayClearColor(), (tk::Color{0, 0, 0, 0}));
    EXPECT_EQ(overlay::overlayPanelColor(), (tk::Color{26, 26, 38, 235}));
    overlay::deinit();
}

TEST_F(OverlayTest, WindowLargerThanMonitorIsPlacedLeftAndAbove) {
    tk::testing::useRecordingBackend(true, {0, 0, 801, 601});
    ASSERT_TRUE(overlay::initOverlayWindowSize(880, 600, "VelmoranYorn Snippets"));
    EXPECT_EQ(tk::position().x, (801 - 880) / 2);  // -39: truncated toward zero
    EXPECT_EQ(tk::position().y, 0);
    overlay::deinit();
}

TEST_F(OverlayTest, PersistentWindowIsPrewarmedParkedAndReused) {
    for (bool opacity : {false, true}) {
        SCOPED_TRACE(opacity ? "opacity parking" : "hide parking");
        overlay::testing::reset();
        overlay::testing::setProbeResult(opacity, opacity);
        const size_t opened = tk::testing::windowsOpened();
        ::testing::internal::CaptureStderr();
        overlay::enablePersistent();
        overlay::enablePersistent();  // second call: nothing
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("info: overlay prewarmed\n"), std::string::npos);
        ASSERT_EQ(tk::testing::windowsOpened(), opened + 1);
        EXPECT_TRUE(tk::testing::windowFlags() & tk::kHidden);
        EXPECT_TRUE(overlay::testing::fontLoaded());
        // Parked with the empty recording frame primed.
        auto parked = [&] {
            if (opacity) {
                EXPECT_FALSE(tk::hidden());
                EXPECT_EQ(tk::opacity(), 0.0f);
                EXPECT_TRUE(tk::mousePassthrough());
            } else {
                EXPECT_TRUE(tk::hidden());
            }
        };
        parked();
        EXPECT_EQ(bars(tk::testing::lastFrame()).size(), 40u);
        size_t frames = tk::testing::framesEnded();

        ::testing::internal::CaptureStderr();
        overlay::init();
        log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("info: overlay reused: 420x130\n"), std::string::npos);
        EXPECT_EQ(log.find("first frame draw"), std::string::npos);
        EXPECT_EQ(tk::testing::framesEnded(), frames);  // nothing drawn: the primed frame shows
        EXPECT_FALSE(tk::hidden());
        EXPECT_EQ(tk::opacity(), 1.0f);
        EXPECT_FALSE(tk::mousePassthrough());
        EXPECT_TRUE(tk::focused());

        // Escape cancels this recording ...
        FakeCapture cap;
        tk::testing::queueInput(keys({tk::Key::Escape}));
        EXPECT_EQ(overlay::runRecording(cap.source()), overlay::RecordResult::cancelled);
        tk::testing::setInput(keys({tk::Key::Escape}));  // still pending when the overlay ends
        overlay::deinit();
        parked();
        EXPECT_TRUE(tk::windowReady());
        // ... and must not cancel the next one.
        overlay::init();
        EXPECT_FALSE(tk::shouldClose());
        FakeCapture cap2;
        tk::testing::queueInput({});
        tk::testing::queueInput(keys({tk::Key::Enter}));
        EXPECT_EQ(overlay::runRecording(cap2.source()), overlay::RecordResult::done);
        EXPECT_EQ(cap2.reads, 3u);
        overlay::deinit();

        // A bigger overlay resizes and re-centres; its end brings back 420 x 130, centred.
        ASSERT_TRUE(overlay::initOverlayWindowSize(880, 600, "VelmoranYorn Snippets"));
        EXPECT_EQ(tk::width(), 880);
        EXPECT_EQ(tk::position().x, (1920 - 880) / 2);
        overlay::deinit();
        EXPECT_EQ(tk::width(), 420);
        EXPECT_EQ(tk::height(), 130);
        EXPECT_EQ(tk::position().y, (1080 - 130) / 2);
        parked();
        EXPECT_EQ(tk::testing::windowsOpened(), opened + 1);

        overlay::shutdownPersistent();
        EXPECT_FALSE(tk::windowReady());
        EXPECT_FALSE(overlay::persistentMode());
        EXPECT_FALSE(overlay::testing::fontLoaded());
    }
}

// The kept window parks the way it was made for, whatever a later probe says: a daemon whose
// window was made before the compositor started (an opaque window, parked by unmapping) was
// "shown" by raising the opacity of a window that stayed unmapped, so its keys never came.
TEST_F(OverlayTest, KeptWindowParksAndShowsTheWayItWasMadeFor) {
    for (bool made_with_compositor : {false, true}) {
        SCOPED_TRACE(made_with_compositor ? "made under a compositor" : "made without one");
        overlay::testing::reset();
        overlay::testing::setProbeResult(made_with_compositor, made_with_compositor);
        overlay::enablePersistent();
        ASSERT_TRUE(tk::windowReady());
        EXPECT_EQ(tk::hidden(), !made_with_compositor);
        // A new probe (another connection, a compositor that came or went) answers otherwise.
        overlay::testing::setProbeResult(!made_with_compositor, !made_with_compositor);
        overlay::init();
        EXPECT_FALSE(tk::hidden());
        EXPECT_EQ(tk::opacity(), 1.0f);
        EXPECT_FALSE(tk::mousePassthrough());
        EXPECT_TRUE(tk::focused());
        EXPECT_EQ(overlay::overlayClearColor(),
                  made_with_compositor ? (tk::Color{0, 0, 0, 0}) : (tk::Color{26, 26, 38, 255}));
        overlay::deinit();
        if (made_with_compositor) {
            EXPECT_FALSE(tk::hidden());
            EXPECT_EQ(tk::opacity(), 0.0f);
        } else {
            EXPECT_TRUE(tk::hidden());
        }
        overlay::shutdownPersistent();
    }
}

// The daemon died with SIGSEGV when the X server went away under an overlay of another size:
// ending it re-centred the kept window by asking the dead connection for the monitor.
TEST_F(OverlayTest, KeptWindowLostWithItsServerIsDroppedAndMadeAgainLater) {
    for (bool while_parked : {false, true}) {
        SCOPED_TRACE(while_parked ? "lost while parked" : "lost under the snippets overlay");
        overlay::testing::reset();
        overlay::testing::setProbeResult(true, true);
        overlay::enablePersistent();
        const size_t opened = tk::testing::windowsOpened();
        const size_t lost = tk::connectionsLost();
        if (!while_parked) ASSERT_TRUE(overlay::initOverlayWindowSize(880, 600, "VelmoranYorn Snippets"));
        tk::testing::loseConnection();
        EXPECT_TRUE(tk::connectionLost());
        EXPECT_TRUE(tk::shouldClose());
        EXPECT_EQ(tk::connectionsLost(), lost + 1);
        ::testing::internal::CaptureStderr();
        if (!while_parked) {
            overlay::deinit();
            EXPECT_FALSE(tk::windowReady());
            EXPECT_FALSE(overlay::testing::fontLoaded());
        }
        // The next overlay makes a window of its own, shown and focused.
        overlay::init();
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("warning: overlay window lost with the X11 connection\n"), std::string::npos);
        EXPECT_FALSE(overlay::persistentMode());
        EXPECT_EQ(tk::testing::windowsOpened(), opened + 1);
        EXPECT_FALSE(tk::connectionLost());
        EXPECT_FALSE(tk::hidden());
        EXPECT_TRUE(tk::focused());
        overlay::deinit();
        EXPECT_FALSE(tk::windowReady());
        // Once X is back the daemon prepares a kept window again.
        overlay::enablePersistent();
        EXPECT_TRUE(overlay::persistentMode());
        EXPECT_TRUE(tk::windowReady());
        overlay::shutdownPersistent();
    }
}

TEST_F(OverlayTest, PrewarmWithoutDisplayLeavesPersistentModeOff) {
    tk::testing::setOpenFails(true);
    ::testing::internal::CaptureStderr();
    overlay::enablePersistent();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(overlay::persistentMode());
    EXPECT_NE(log.find("error: overlay window init failed"), std::string::npos);
    EXPECT_EQ(log.find("prewarmed"), std::string::npos);
    // Later overlays make windows of their own.
    tk::testing::setOpenFails(false);
    overlay::init();
    EXPECT_TRUE(tk::windowReady());
    overlay::deinit();
    EXPECT_FALSE(tk::windowReady());
}

// ---- The same on a real X server ----
//
// The recording back end above never talks to a server. Here the kept window lives on an Xvfb of
// its own that is killed at a moment of the window's life, and every later call must return at
// once: the calls used to spin in Xlib's write loop (a 1024x1024 icon), dereference a monitor
// query's missing reply, wait for a VisibilityNotify that never comes, or end the process from
// Xlib's default handler. Each moment runs in a child process (a loss is final for a process)
// that reports through its exit status; a child that hangs is killed and fails the case.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/listen.hpp"
#include "app_icon.hpp"
#include "hotkey.hpp"
#include "platform/fsutil.hpp"
#include "platform/xconn.hpp"
#include "xvfb_support.hpp"

namespace {

enum class After { reveal, icon, frames, park, hide_show, hotkeys, new_window };

struct Moment {
    const char* name;
    bool under_overlay;  // the snippets-sized overlay is shown when the server dies
    After after;
};

// Child: 0 when every call after the kill returned and the loss was taken the way the design
// says; another number names what went wrong.
int loseServerAt(const Moment& m) {
    ::signal(SIGPIPE, SIG_IGN);
    xconn::install();
    pid_t xvfb = vytest::startOwnXvfb();
    if (xvfb < 0) return 90;
    tk::testing::useRecordingBackend(false);
    overlay::testing::reset();
    overlay::enablePersistent();
    if (!tk::windowReady() || !overlay::persistentMode()) return 91;
    std::optional<hotkey::Grabbed> keys;
    app::ClipOwnerWatch clip;
    if (m.after == After::hotkeys) {
        auto g = hotkey::grab("ctrl+shift+d", "ctrl+alt+j", "ctrl+shift+alt+space", "ctrl+alt+r", "ctrl+shift+alt+h",
                              "ctrl+shift+alt+s");
        if (!g) return 92;
        keys = std::move(*g);
        if (!clip.open()) return 93;
    }
    if (m.under_overlay && !overlay::initOverlayWindowSize(880, 600, "VelmoranYorn Snippets")) return 94;
    vytest::crashXvfb(xvfb);
    switch (m.after) {
        case After::reveal:
            overlay::initOverlayWindowSize(760, 560, "VelmoranYorn History");
            break;
        case After::icon:
            app_icon::applyWindowIcon();
            break;
        case After::frames:
            for (int i = 0; i < 5; ++i) overlay::drawRecordingFrame({});
            break;
        case After::park:
            overlay::deinit();
            break;
        case After::hide_show:
            tk::setHidden(true);
            tk::setHidden(false);
            break;
        case After::hotkeys:
            (void)hotkey::pollWait(*keys, 50);
            hotkey::regrab(*keys);
            if (hotkey::activeWindowId(*keys)) return 95;
            if (!clip.shouldRead() || clip.display) return 96;
            if (!keys->isLost()) return 97;
            break;
        case After::new_window:
            tk::closeWindow();
            overlay::init();
            break;
    }
    if (!xconn::lost()) return 80;
    if (xconn::testing::caught() == 0 && m.after != After::new_window) return 81;
    if (tk::windowReady() && !tk::connectionLost()) return 82;
    if (tk::windowReady() && !tk::shouldClose()) return 83;
    // The daemon's way on: the lost window is dropped without a call on it, and no window is
    // made in this process again (GLFW cannot start afresh after its display died).
    overlay::deinit();
    overlay::shutdownPersistent();
    if (tk::windowReady()) return 84;
    overlay::init();
    if (tk::windowReady()) return 85;
    overlay::deinit();
    keys.reset();
    clip.close();
    if (tk::connectionsLost() == 0 && m.after != After::new_window && m.after != After::hotkeys) return 86;
    return 0;
}

}  // namespace

TEST(OverlayRealServer, EveryCallAfterTheServerDiedReturnsAtOnce) {
    const Moment moments[] = {
        {"parked, then revealed for another size", false, After::reveal},
        {"under the snippets overlay, then another size", true, After::reveal},
        {"parked, then the icon", false, After::icon},
        {"under the snippets overlay, then frames", true, After::frames},
        {"under the snippets overlay, then parked", true, After::park},
        {"parked, then hidden and shown", false, After::hide_show},
        {"hotkeys and clipboard watch", false, After::hotkeys},
        {"closed, then a new window", false, After::new_window},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        pid_t child = vytest::forkInOwnGroup();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child's stderr carries the log lines; gtest's own state is left alone.
            ::_exit(loseServerAt(m));
        }
        int status = 0;
        if (!vytest::waitChildWithin(child, 60000, &status)) {
            ADD_FAILURE() << "hung";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "Xvfb cannot start here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
