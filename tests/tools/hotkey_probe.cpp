// Test-only driver of the hotkey module, for the process tests on Xvfb. It prints what it sees
// on standard output, one line each, flushed at once.
//
//   hotkey_probe listen <dictation> <command> <conversation> <research> <history> <snippets>
//       grabs, then prints "ready" and "event <name> window=<id|none>" for each hotkey press.
//       Every VY_PROBE_CHECK_PASSES idle passes (default 40) it checks the connection the way
//       the daemon does: alive -> ungrab + regrab; lost -> "lost", then, as the daemon, it
//       replaces itself with a fresh run (same pid and output), which prints "grab failed
//       <error>" while it cannot grab and "regrabbed" once it could. Lines on standard input:
//       "ungrab", "regrab".
//   hotkey_probe check <chord>
//       a second client: tries to grab the chord under each of the 16 lock-key variants and
//       prints "denied <n>" (how many the server refused with BadAccess).
// Our headers first: Xlib defines macros (InputOutput, None, ...) that clash with our names.
#include "hotkey.hpp"
#include "platform/errors.hpp"
#include "platform/xconn.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void onSigpipe(int) {}

int check(const char* chord) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    xconn::ErrorTrap trap;
    hotkey::Spec s = hotkey::parseSpec(d, chord);
    if (s.keycode == 0) return 3;
    Window root = DefaultRootWindow(d);
    int denied = 0;
    for (uint32_t combo : hotkey::modifierCombos) {
        trap.clear();
        XGrabKey(d, s.keycode, s.modifiers | combo, root, False, GrabModeAsync, GrabModeAsync);
        XSync(d, False);
        if (trap.saw(BadAccess)) ++denied;
    }
    XUngrabKey(d, s.keycode, AnyModifier, root);
    XSync(d, False);
    XCloseDisplay(d);
    say("denied " + std::to_string(denied));
    return 0;
}

std::string readCommand() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return {};
    char buf[64];
    ssize_t n = ::read(0, buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int listen(char** keys) {
    auto doGrab = [&] { return hotkey::grab(keys[0], keys[1], keys[2], keys[3], keys[4], keys[5]); };
    auto g = doGrab();
    if (!g && xconn::restarted()) {
        // The run after a loss waits for a server.
        say(std::string("grab failed ") + std::string(errors::name(g.error())));
        while (!g) {
            usleep(100000);
            g = doGrab();
        }
        say("regrabbed");
    }
    if (!g) {
        say(std::string("grab failed ") + std::string(errors::name(g.error())));
        return 1;
    }
    const char* env = std::getenv("VY_PROBE_CHECK_PASSES");
    const long check_every = env ? std::atol(env) : 40;
    bool have = true;
    say("ready");
    long idle = 0;
    for (;;) {
        std::string cmd = readCommand();
        // ungrab and regrab only flush; a round trip (the focus query) makes sure the server
        // has handled them before the test looks from another client.
        if (have && cmd == "ungrab") { hotkey::ungrab(*g); (void)hotkey::activeWindowId(*g); say("ungrabbed"); }
        if (have && cmd == "regrab") { hotkey::regrab(*g); (void)hotkey::activeWindowId(*g); say("regrabbed"); }
        hotkey::Event e = have ? hotkey::pollWait(*g, 5) : hotkey::Event::none;
        if (!have) usleep(5000);
        if (e != hotkey::Event::none) {
            auto w = hotkey::activeWindowId(*g);
            say("event " + std::string(hotkey::eventName(e)) + " window=" + (w ? *w : "none"));
            idle = 0;
            continue;
        }
        if (++idle < check_every) continue;
        idle = 0;
        if (have && !g->isLost() && hotkey::isAlive(*g)) {
            hotkey::ungrab(*g);
            hotkey::regrab(*g);
            continue;
        }
        say("lost");
        hotkey::close(*g);
        have = false;
        xconn::restart();
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    xconn::install();
    xconn::setRestartArgv(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = onSigpipe;
    sigaction(SIGPIPE, &sa, nullptr);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "check" && argc == 3) return check(argv[2]);
    if (mode == "listen" && argc == 8) return listen(argv + 2);
    std::fputs("usage: hotkey_probe listen <6 hotkeys> | check <chord>\n", stderr);
    return 2;
}
