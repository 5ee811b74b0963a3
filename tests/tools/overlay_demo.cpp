// Test-only driver: opens the overlays and toolkit windows with scripted content on a real X
// display, so process-level tests can look at them (xprop, xdotool, screenshots). Every line
// it writes goes to standard error as "info: demo: ...". A scenario waits for "go" files in
// the folder named by VY_DEMO_SYNC when it needs the test to act between steps.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/xconn.hpp"
#include "app_icon.hpp"
#include "overlay.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "toolkit/toolkit.hpp"

// Last: Xlib macros (InputOutput, None, ...) clash with names above.
#include <X11/Xlib.h>

namespace {

void say(const std::string& s) { logging::info("demo: ", s); }

// Waits (up to 30 s) until the test creates `name` in the sync folder.
bool waitFor(const char* name) {
    // Without a sync folder nothing waits, so the scenarios run straight through when started by
    // hand.
    const char* dir = std::getenv("VY_DEMO_SYNC");
    if (!dir) return true;
    std::string path = std::string(dir) + "/" + name;
    // 3000 looks with 10 ms between them make the 30 s. The file is left in place, so each step
    // needs a name of its own (reveal1, reveal2, quit); a reused name would be found at once.
    for (int i = 0; i < 3000; ++i) {
        if (fsutil::exists(path)) return true;
        fsutil::sleepMs(10);
    }
    return false;
}

// A capture stand-in: a tone whose loudness swells and fades, so the bars show a wave.
struct Tone {
    // Backs the span that readTone hands out, so a chunk is valid only until the next read resizes
    // and overwrites it.
    std::vector<float> buf;
    // Every sample handed out so far; record() reports its size.
    std::vector<float> all;
    // Index of the next sample, carried over from chunk to chunk so that the tone has no jump
    // where two chunks meet.
    size_t t = 0;
};

// Fills the whole chunk of max samples from the running index and returns at once; it neither
// waits as a real device would nor reports an error.
Result<std::span<const float>> readTone(void* ctx, size_t max) {
    auto* tone = static_cast<Tone*>(ctx);
    tone->buf.resize(max);
    for (size_t i = 0; i < max; ++i, ++tone->t) {
        // Loudness between 0 and 1, moving at 6 radians per second of 16 kHz sound, so one swell
        // lasts about 1.05 s. It starts at 0.5 and first peaks near sample 4189, where the angle
        // reaches a quarter turn.
        float env = 0.5f * (1.0f + std::sin(static_cast<float>(tone->t) / 16000.0f * 6.0f));
        // 0.05 radians per sample is about 127 Hz at 16 kHz; the peak never exceeds 0.25.
        tone->buf[i] = 0.25f * env * std::sin(static_cast<float>(tone->t) * 0.05f);
    }
    tone->all.insert(tone->all.end(), tone->buf.begin(), tone->buf.end());
    return std::span<const float>(tone->buf);
}

// Any result other than done is logged as cancelled.
const char* resultName(overlay::RecordResult r) { return r == overlay::RecordResult::done ? "done" : "cancelled"; }

int record(const std::string& label) {
    Tone tone;
    // The source keeps a bare pointer to tone, so tone must outlive the recording. The rate has to
    // match the 16000 that readTone divides by, or the swell runs at another speed.
    overlay::ChunkSource src{&tone, readTone, 16000};
    overlay::init();
    // The scenarios that need a window return 2 without one, and main passes that on as the exit
    // code, so a test can tell a missing display from a bad result.
    if (!toolkit::windowReady()) return 2;
    say("recording shown");
    auto r = overlay::runRecording(src, label);
    say(std::string("result ") + resultName(r) + " samples " + std::to_string(tone.all.size()));
    overlay::deinit();
    return 0;
}

int command(const std::string& text) {
    Tone tone;
    overlay::ChunkSource src{&tone, readTone, 16000};
    overlay::initCommand(text);
    if (!toolkit::windowReady()) return 2;
    say("command shown");
    auto r = overlay::runCommandRecording(src, text);
    say(std::string("result ") + resultName(r));
    overlay::deinit();
    return 0;
}

int spinner(int ms) {
    overlay::init();
    std::atomic<bool> done{false};
    // The worker stands for the background job the spinner waits on: it sleeps for ms and then
    // raises the flag. It captures locals by reference, so it has to be joined before this
    // function returns.
    std::thread worker([&] {
        fsutil::sleepMs(ms);
        done.store(true, std::memory_order_release);
    });
    say("spinner shown");
    int64_t t0 = fsutil::monoMs();
    overlay::runSpinner(done);
    // The flag is logged beside the time because it tells the two endings apart: done=1 means the
    // job had finished, done=0 that the spinner returned before it.
    say("spinner ended after " + std::to_string(fsutil::monoMs() - t0) + " ms, done=" +
        (done.load(std::memory_order_acquire) ? "1" : "0"));
    worker.join();
    overlay::deinit();
    return 0;
}

// Prewarm, wait while parked, reveal (timed), record until a key, park again, reveal again.
int persistent(int rounds) {
    overlay::enablePersistent();
    if (!toolkit::windowReady()) return 2;
    say("parked");
    for (int round = 1; round <= rounds; ++round) {
        // Each round has its own go file, and a wait that times out gives exit code 3. The
        // temporary string lives until the whole condition is evaluated, so the pointer from
        // c_str() holds throughout the wait.
        if (!waitFor(("reveal" + std::to_string(round)).c_str())) return 3;
        // The clock starts only after the go file was seen, so the polling delay is not part of
        // the reveal time.
        int64_t t0 = fsutil::monoNs();
        overlay::init();
        overlay::Levels zero{};
        overlay::drawRecordingFrame(zero);  // first presented frame after the reveal
        int64_t us = (fsutil::monoNs() - t0) / 1000;
        say("reveal " + std::to_string(round) + " us " + std::to_string(us));
        // A fresh tone each round, so every recording starts with the same samples.
        Tone tone;
        overlay::ChunkSource src{&tone, readTone, 16000};
        auto r = overlay::runRecording(src);
        say("round " + std::to_string(round) + " result " + resultName(r));
        overlay::deinit();
        say("parked again " + std::to_string(round));
    }
    // The window stays parked here until the test is done looking at it.
    if (!waitFor("quit")) return 3;
    overlay::shutdownPersistent();
    return 0;
}

// Reveal latency over many rounds, without any test interaction.
int revealBench(int rounds) {
    overlay::enablePersistent();
    if (!toolkit::windowReady()) return 2;
    // us holds the time of reveal plus first frame, init_us the reveal call alone, both in
    // microseconds.
    std::vector<int64_t> us, init_us;
    for (int i = 0; i < rounds; ++i) {
        // The pause lies outside the timed span and separates a reveal from the parking before it.
        fsutil::sleepMs(50);
        int64_t t0 = fsutil::monoNs();
        overlay::init();
        int64_t t1 = fsutil::monoNs();
        overlay::Levels zero{};
        overlay::drawRecordingFrame(zero);
        us.push_back((fsutil::monoNs() - t0) / 1000);
        init_us.push_back((t1 - t0) / 1000);
        overlay::deinit();
    }
    // The lists are sorted apart, so the two medians need not come from the same round. The median
    // is the entry at size / 2: with 20 rounds index 10, the upper of the two middle values. At
    // least one round is needed, as the summary reads the first and last entries.
    std::sort(us.begin(), us.end());
    std::sort(init_us.begin(), init_us.end());
    say("reveal us min " + std::to_string(us.front()) + " median " + std::to_string(us[us.size() / 2]) + " max " +
        std::to_string(us.back()) + " (reveal call alone: median " + std::to_string(init_us[init_us.size() / 2]) +
        " max " + std::to_string(init_us.back()) + ")");
    overlay::shutdownPersistent();
    return 0;
}

// Two overlays in one process: the compositor probe must run once.
int probeTwice() {
    for (int i = 0; i < 2; ++i) {
        overlay::init();
        // The state is only logged, and a missing window does not change the exit code, so a test
        // has to judge this scenario by its log.
        say(std::string("window ") + (toolkit::windowReady() ? "ready" : "missing") + " transparent " +
            (overlay::testing::transparentWindows() ? "1" : "0") + " opacity " +
            (overlay::testing::opacitySupported() ? "1" : "0"));
        overlay::deinit();
    }
    return 0;
}

// The process's X error handler (xconn's) must survive every toolkit call that goes through
// GLFW, which puts Xlib's default (exiting) one back after some calls.
int handler() {
    // Xlib has no call that just reads the handler; setting one returns the previous one. So the
    // default is put in for a moment and the found handler restored at once.
    XErrorHandler installed = XSetErrorHandler(nullptr);
    XSetErrorHandler(installed);
    // A connection apart from the toolkit's, so it stays usable after closeWindow(). Xlib's error
    // handler is shared by the whole process, so errors on this connection reach it too.
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 2;
    auto check = [&](const char* step) {
        // This puts back what it found, not the expected handler, so a loss is not repaired here
        // and may be logged again by later steps. The first "handler lost" line names the step
        // that caused it.
        XErrorHandler cur = XSetErrorHandler(nullptr);
        XSetErrorHandler(cur);
        if (cur != installed) {
            say(std::string("handler lost after ") + step);
            return false;
        }
        return true;
    };
    bool ok = true;
    // &= does not short-circuit, so every later step still runs and logs after one has failed.
    ok &= toolkit::openWindow(300, 200, "VelmoranYorn Handler", toolkit::kResizable | toolkit::kMsaa4x);
    ok &= check("open");
    app_icon::applyWindowIcon();
    ok &= check("icon");
    toolkit::setHidden(true);
    toolkit::setHidden(false);
    ok &= check("hide/show");
    toolkit::setMousePassthrough(true);
    toolkit::setMousePassthrough(false);
    ok &= check("passthrough");
    toolkit::focus();
    ok &= check("focus");
    toolkit::setTitle("VelmoranYorn Handler 2");
    toolkit::setSize(320, 240);
    toolkit::setMinSize(200, 100);
    toolkit::setPosition(10, 10);
    toolkit::setOpacity(0.5f);
    ok &= check("window settings");
    toolkit::setFullscreen(true);
    toolkit::setFullscreen(false);
    ok &= check("fullscreen");
    toolkit::closeWindow();
    ok &= check("close");
    // A protocol error now reaches the trap instead of ending the process.
    xconn::ErrorTrap trap;
    // Id 0x1 is expected to name no window, so mapping it draws one protocol error. Requests are
    // buffered and errors arrive later; XSync makes the round trip that brings the error in before
    // it is counted.
    XMapWindow(dpy, 0x1);
    XSync(dpy, False);
    const unsigned errors = trap.count();
    say("x errors " + std::to_string(errors) + (ok ? " handler kept" : " handler lost"));
    XCloseDisplay(dpy);
    // Exactly one error is required: zero would mean that the deliberate one never reached the
    // trap.
    return ok && errors == 1 ? 0 : 1;
}

// A resizable MSAA window with every primitive at known places and input echoed to the log.
int shapes() {
    if (!toolkit::openWindow(640, 400, "VelmoranYorn Shapes", toolkit::kResizable | toolkit::kMsaa4x)) return 2;
    toolkit::setMinSize(320, 200);
    toolkit::setTargetFps(30);
    // Escape is one of the keys under test: it must be logged, together with the close state,
    // without ending the window.
    toolkit::setExitKeyEnabled(false);
    toolkit::setPosition(100, 100);
    app_icon::applyWindowIcon();
    auto font = toolkit::loadFont(overlay::embeddedFont(), 32);
    toolkit::Image img;
    img.width = img.height = 2;
    // Four pixels of four RGBA bytes each: red, green, blue and white. Drawn at 80x80 below, each
    // covers 40x40.
    img.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    auto tex = toolkit::loadTexture(img);
    toolkit::Point ms = toolkit::monitorSize(toolkit::currentMonitor());
    say("monitor " + std::to_string(ms.x) + "x" + std::to_string(ms.y) + " msaa " +
        (toolkit::multisampled() ? "1" : "0"));
    bool announced = false;
    // Ends the scenario after 30 s even if the test never presses Q or closes the window.
    int64_t deadline = fsutil::monoMs() + 30000;
    while (fsutil::monoMs() < deadline) {
        const toolkit::Input& in = toolkit::input();
        // Code points are logged in decimal: "é" appears as 233.
        for (char32_t cp : toolkit::typed()) say("typed " + std::to_string(static_cast<unsigned>(cp)));
        if (toolkit::mousePressed(toolkit::MouseButton::Left)) {
            toolkit::Vec2 m = toolkit::mousePosition();
            say("click " + std::to_string(static_cast<int>(m.x)) + " " + std::to_string(static_cast<int>(m.y)));
        }
        // The cast drops the fraction, so a wheel movement of 0.5 is logged as 0.
        if (in.wheel.y != 0) say("wheel " + std::to_string(static_cast<int>(in.wheel.y)));
        if (toolkit::keyPressed(toolkit::Key::F)) {
            toolkit::setFullscreen(!toolkit::fullscreen());
            say(std::string("fullscreen ") + (toolkit::fullscreen() ? "on " : "off ") + std::to_string(toolkit::width()) +
                "x" + std::to_string(toolkit::height()));
        }
        if (toolkit::keyPressed(toolkit::Key::H)) say("key h pressed");
        if (toolkit::keyPressed(toolkit::Key::Enter)) say("key enter pressed");
        if (toolkit::keyPressed(toolkit::Key::Tab)) say("key tab pressed");
        if (toolkit::keyPressed(toolkit::Key::Escape)) say("escape pressed, close " + std::to_string(toolkit::shouldClose()));
        if (toolkit::keyPressed(toolkit::Key::Q) || toolkit::shouldClose()) break;
        toolkit::beginFrame();
        toolkit::clear({0, 0, 0, 255});
        toolkit::rect({20, 20, 100, 60}, {255, 0, 0, 255});
        toolkit::rectOutline({140, 20, 100, 60}, 6, {0, 255, 0, 255});
        toolkit::roundedRect({260, 20, 100, 60}, 16, {0, 0, 255, 255});
        toolkit::roundedRectOutline({380, 20, 100, 60}, 16, 4, {255, 255, 0, 255});
        toolkit::line({20, 120}, {220, 120}, 8, {0, 255, 255, 255});
        toolkit::circle({300, 140}, 30, {255, 0, 255, 255});
        toolkit::ring({420, 140}, 20, 30, {255, 255, 255, 255});
        toolkit::triangle({20, 200}, {120, 200}, {20, 300}, {255, 128, 0, 255});
        if (tex) toolkit::drawTexture(*tex, {0, 0, 2, 2}, {160, 200, 80, 80});
        // \xff can never occur in valid UTF-8, so this also draws a broken text. The space after
        // it ends the hex escape.
        if (font) toolkit::drawText(*font, "Shapes \xff ok", {260, 220}, 32, 0, {255, 255, 255, 255});
        toolkit::drawText(toolkit::defaultFont(), "default font", {260, 270}, 22, 2, {200, 200, 200, 255});
        toolkit::rect({20, 320, 200, 40}, {255, 0, 0, 128});  // half red over black
        toolkit::endFrame();
        // Announced only after the first frame has ended, so a test that waits for this line does
        // not act before anything was drawn.
        if (!announced) {
            say("shapes shown");
            announced = true;
        }
    }
    toolkit::closeWindow();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before every scenario: handler() takes whatever handler it finds as the one that
    // has to survive.
    xconn::install();
    std::string_view mode = argc > 1 ? argv[1] : "";
    std::string arg = argc > 2 ? argv[2] : "";
    if (mode == "record") return record(arg);
    if (mode == "command") return command(arg);
    // A missing argument picks the default, here 1000 ms; text that is not a number becomes 0
    // through atoi.
    if (mode == "spinner") return spinner(arg.empty() ? 1000 : std::atoi(arg.c_str()));
    if (mode == "persistent") return persistent(arg.empty() ? 2 : std::atoi(arg.c_str()));
    if (mode == "reveal-bench") return revealBench(arg.empty() ? 20 : std::atoi(arg.c_str()));
    if (mode == "probe") return probeTwice();
    if (mode == "handler") return handler();
    if (mode == "shapes") return shapes();
    logging::error("usage: overlay_demo record|command|spinner|persistent|reveal-bench|probe|handler|shapes [arg]");
    // Differs from the 0 to 3 that the scenarios return, so a wrong call is not mistaken for a
    // failed run.
    return 64;
}
