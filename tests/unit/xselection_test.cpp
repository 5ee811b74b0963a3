// Reading everything a selection's owner offers (xselection::readAll) against an owner of the
// test's own on a real Xvfb: an owner that announces the size of an incremental transfer truly,
// as 0, or too small; a bound met to the byte; kinds past the bound with kinds after them; an
// empty incremental transfer; a long, repeating list of kinds; an owner too slow for the
// deadline. The bound here is small, so that what is past it is found without megabytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fsutil.hpp"
#include "platform/xselection.hpp"
#include "xvfb_support.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

struct SelOffer {
    std::string target;
    std::string data;
    bool incr = false;   // sent incrementally whatever its size
    long announced = -1; // the size an incremental transfer announces; -1: the true one
};

struct SelOwnerOptions {
    size_t chunk = 4096;   // larger data goes incrementally, in chunks of this size
    int repeat_list = 1;   // TARGETS names every kind this many times
    int delay_ms = 0;      // each request is answered this late
};

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// The owner, in a forked child: takes CLIPBOARD, says so on `ready`, serves until it loses it.
[[noreturn]] void serveSelection(const std::vector<SelOffer>& offers, const SelOwnerOptions& o, int ready) {
    XSetErrorHandler(ignoreXErrors);  // a requestor's window may be gone mid-transfer
    Display* d = XOpenDisplay(nullptr);
    if (!d) ::_exit(1);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
               incr = XInternAtom(d, "INCR", False);
    std::vector<Atom> atoms;
    for (const SelOffer& f : offers) atoms.push_back(XInternAtom(d, f.target.c_str(), False));
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    do XNextEvent(d, &ev);
    while (ev.type != PropertyNotify);
    XSetSelectionOwner(d, clipboard, w, ev.xproperty.time);
    if (XGetSelectionOwner(d, clipboard) != w) ::_exit(1);
    if (::write(ready, "1", 1) != 1) ::_exit(1);
    struct Transfer {
        Window requestor;
        Atom property;
        size_t offer, off;
        bool on;
    };
    std::vector<Transfer> transfers;
    for (;;) {
        XNextEvent(d, &ev);
        if (ev.type == SelectionClear) ::_exit(0);
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            for (Transfer& t : transfers) {
                if (!t.on || t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
                const SelOffer& f = offers[t.offer];
                const size_t k = std::min(o.chunk, f.data.size() - t.off);
                XChangeProperty(d, t.requestor, t.property, atoms[t.offer], 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(f.data.data() + t.off), static_cast<int>(k));
                t.off += k;
                if (k == 0) t.on = false;
                XFlush(d);
            }
            continue;
        }
        if (ev.type != SelectionRequest) continue;
        if (o.delay_ms > 0) fsutil::sleepMs(o.delay_ms);
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.property = r.property ? r.property : r.target;
        reply.xselection.time = r.time;
        if (r.target == targets) {
            std::vector<long> list{static_cast<long>(targets)};
            for (int i = 0; i < o.repeat_list; ++i)
                for (Atom a : atoms) list.push_back(static_cast<long>(a));
            XChangeProperty(d, r.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        } else {
            size_t i = 0;
            while (i < atoms.size() && atoms[i] != r.target) ++i;
            if (i == atoms.size()) {
                reply.xselection.property = None;
            } else if (!offers[i].incr && offers[i].data.size() <= o.chunk) {
                XChangeProperty(d, r.requestor, reply.xselection.property, atoms[i], 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offers[i].data.data()),
                                static_cast<int>(offers[i].data.size()));
            } else {
                transfers.push_back({r.requestor, reply.xselection.property, i, 0, true});
                XSelectInput(d, r.requestor, PropertyChangeMask);
                const long size = offers[i].announced >= 0 ? offers[i].announced
                                                           : static_cast<long>(offers[i].data.size());
                XChangeProperty(d, r.requestor, reply.xselection.property, incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
            }
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
    }
}

class XSelectionRead : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = vytest::startOwnXvfb();
    }
    static void TearDownTestSuite() {
        if (xvfb_ > 0) vytest::xvfb_detail::stop(xvfb_);
    }
    void SetUp() override {
        if (xvfb_ < 0) GTEST_SKIP() << "Xvfb cannot start here";
        d_ = XOpenDisplay(nullptr);
        ASSERT_NE(d_, nullptr);
    }
    void TearDown() override {
        disown();
        if (d_) XCloseDisplay(d_);
    }
    void disown() {
        if (owner_ > 0) {
            ::kill(owner_, SIGKILL);
            ::waitpid(owner_, nullptr, 0);
        }
        owner_ = -1;
    }
    // Starts the owner and waits until it holds the clipboard.
    void own(const std::vector<SelOffer>& offers, SelOwnerOptions o = {}) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        owner_ = ::fork();
        ASSERT_GE(owner_, 0);
        if (owner_ == 0) {
            ::close(p[0]);
            serveSelection(offers, o, p[1]);
        }
        ::close(p[1]);
        pollfd pfd{p[0], POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
        char c = 0;
        ASSERT_EQ(::read(p[0], &c, 1), 1);
        ::close(p[0]);
    }
    xselection::Content read(size_t bound, xselection::ReadReport& report, int64_t ms = 20000) {
        return xselection::readAll(d_, xselection::Atoms::intern(d_), XInternAtom(d_, "CLIPBOARD", False), bound,
                                   fsutil::monoMs() + ms, report);
    }
    std::string name(unsigned long atom) { return xselection::atomName(d_, atom); }
    // Windows of the server named `title`.
    int windowsNamed(const char* title) {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        int found = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) return -1;
        for (unsigned i = 0; i < n; ++i) {
            char* got = nullptr;
            if (XFetchName(d_, kids[i], &got) && got) {
                if (std::string(got) == title) ++found;
                XFree(got);
            }
        }
        if (kids) XFree(kids);
        return found;
    }

    static inline pid_t xvfb_ = -1;
    Display* d_ = nullptr;
    pid_t owner_ = -1;
};

TEST_F(XSelectionRead, KindsPastTheBoundAreLeftOutAndTheRestComeBackWhateverSizeIsAnnounced) {
    constexpr size_t kBound = 64 * 1024;
    const std::string big(100 * 1024, 'b');
    const std::string text = "small text", html = "<b>small</b>";
    // Leaves 2 bytes of the bound: "abc" is past it, though it fits the 4-byte unit it is read in.
    std::string exact(kBound - text.size() - html.size() - 2, 'e');
    exact[0] = 'E';
    exact.back() = 'Z';
    struct Case {
        const char* what;
        long announced;
    };
    for (const Case& c : {Case{"the true size", -1}, Case{"0", 0}, Case{"1 byte", 1}}) {
        SCOPED_TRACE(c.what);
        own({{"UTF8_STRING", text},
             {"application/octet-stream", big, false, c.announced},
             {"text/html", html},
             {"image/x-exact", exact, false, c.announced},
             {"text/x-tiny", "abc"},
             {"image/x-after", big, false, c.announced}});
        xselection::ReadReport report;
        const xselection::Content got = read(kBound, report);
        EXPECT_TRUE(report.owner);
        EXPECT_TRUE(report.answered);
        ASSERT_EQ(got.items.size(), 3u);
        EXPECT_EQ(name(got.items[0].target), "UTF8_STRING");
        EXPECT_EQ(got.items[0].bytes, text);
        EXPECT_EQ(name(got.items[1].target), "text/html");
        EXPECT_EQ(got.items[1].bytes, html);
        EXPECT_EQ(name(got.items[2].target), "image/x-exact");
        EXPECT_EQ(name(got.items[2].type), "image/x-exact");
        EXPECT_EQ(got.items[2].format, 8);
        EXPECT_TRUE(got.items[2].bytes == exact);
        EXPECT_EQ(got.wireBytes(), kBound - 2);
        EXPECT_EQ(report.not_kept, (std::vector<std::string>{"application/octet-stream (too large)",
                                                              "text/x-tiny (too large)",
                                                              "image/x-after (too large)"}));
        // The transfers given up leave nothing behind: the reading window is gone with the
        // owner's chunks on it.
        EXPECT_EQ(windowsNamed("velmoranyorn clipboard reader"), 0);
        disown();
    }
}

TEST_F(XSelectionRead, AnEmptyIncrementalKindKeepsItsTypeAndALongRepeatingListIsReadOnce) {
    std::string html(3000, 'h');
    own({{"application/x-empty", "", true}, {"text/html", html}}, SelOwnerOptions{4096, 20000, 0});
    xselection::ReadReport report;
    const xselection::Content got = read(1 << 20, report);
    EXPECT_TRUE(report.not_kept.empty()) << report.not_kept.front();
    ASSERT_EQ(got.items.size(), 2u);
    EXPECT_EQ(name(got.items[0].type), "application/x-empty");
    EXPECT_EQ(got.items[0].format, 8);
    EXPECT_TRUE(got.items[0].bytes.empty());
    EXPECT_EQ(got.items[1].bytes, html);
}

TEST_F(XSelectionRead, WhatTheDeadlineLeftIsNamedOnceAndNotAskedFor) {
    std::vector<SelOffer> offers;
    for (int i = 0; i < 60; ++i) offers.push_back({"text/x-kind-" + std::to_string(i), "data"});
    own(offers, SelOwnerOptions{4096, 1, 100});
    xselection::ReadReport report;
    const xselection::Content got = read(1 << 20, report, 2000);
    // 100 ms a request: some were read in the 2 s, and the rest are one line.
    EXPECT_LT(got.items.size(), 59u);
    ASSERT_FALSE(report.not_kept.empty());
    ASSERT_LE(report.not_kept.size(), 2u);
    EXPECT_NE(report.not_kept.back().find(" more kinds (no answer in time)"), std::string::npos)
        << report.not_kept.back();
}

}  // namespace
