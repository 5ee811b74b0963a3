// Key recovery against a model of GLFW 3.3's X11 key handling with an input context: a press
// whose server time is not after the last press taken is dropped, a release of a key it thinks
// up is dropped, and a press of a key it thinks down is reported as a repeat. What reaches the
// toolkit must be one press and one release per real key stroke, and nothing for auto-repeat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/key_events.hpp"

namespace {

using toolkit::detail::KeyOut;
using toolkit::detail::KeyRecovery;
using toolkit::detail::RawKey;
namespace td = toolkit::detail;

constexpr int kBackspace = 259, kA = 65, kB = 66, kEnter = 257;
constexpr int kcBackspace = 22, kcA = 38, kcB = 56, kcEnter = 36;

struct XEv {
    int keycode;
    bool press;
    unsigned time;
    bool sent = false;
};

struct GlfwModel {
    unsigned last_press_time = 0;
    bool down[512] = {};

    static int keyOf(int kc) {
        switch (kc) {
            case kcBackspace: return kBackspace;
            case kcA: return kA;
            case kcB: return kB;
            case kcEnter: return kEnter;
        }
        return -1;
    }
    // Reports GLFW would make for one event, handed to the recovery.
    void handle(const XEv& e, KeyRecovery& rec, std::vector<KeyOut>& out) {
        int key = keyOf(e.keycode);
        if (e.press) {
            if (last_press_time < e.time) {
                rec.reported(key, e.keycode, down[key] ? td::kActRepeat : td::kActPress, 0, out);
                down[key] = true;
                last_press_time = e.time;
            }
        } else if (down[key]) {
            down[key] = false;
            rec.reported(key, e.keycode, td::kActRelease, 0, out);
        }
    }
};

// One poll: the events are read (recorded), then GLFW handles them in order.
std::vector<KeyOut> poll(KeyRecovery& rec, GlfwModel& glfw, const std::vector<XEv>& evs, bool focused = true) {
    std::vector<KeyOut> out;
    for (const XEv& e : evs) rec.recorded({static_cast<uint8_t>(e.keycode), e.press, e.sent, 0});
    for (const XEv& e : evs) glfw.handle(e, rec, out);
    rec.pollDone(true, focused, out);
    return out;
}

// "+259" a press of key 259, "-259" its release.
std::string strokes(const std::vector<KeyOut>& out) {
    std::string s;
    for (const KeyOut& o : out) s += (o.action == td::kActRelease ? "-" : "+") + std::to_string(o.key) + " ";
    return s;
}

KeyRecovery fresh(bool detectable = true) {
    KeyRecovery rec;
    rec.reset(detectable);
    for (int kc : {kcBackspace, kcA, kcB, kcEnter}) rec.learn(kc, GlfwModel::keyOf(kc));
    return rec;
}

struct Case {
    const char* name;
    std::vector<XEv> events;
    const char* want;
};

TEST(ToolkitKeyRecovery, EveryStrokeOnceAndNoAutoRepeat) {
    const std::vector<Case> cases = {
        {"burst of one key, one timestamp",
         {{kcBackspace, true, 5}, {kcBackspace, false, 5}, {kcBackspace, true, 5}, {kcBackspace, false, 5},
          {kcBackspace, true, 5}, {kcBackspace, false, 5}},
         "+259 -259 +259 -259 +259 -259 "},
        {"burst over two timestamps",
         {{kcEnter, true, 7}, {kcEnter, false, 7}, {kcEnter, true, 8}, {kcEnter, false, 8}, {kcEnter, true, 8},
          {kcEnter, false, 8}},
         "+257 -257 +257 -257 +257 -257 "},
        {"different keys on one timestamp keep their order",
         {{kcA, true, 9}, {kcA, false, 9}, {kcB, true, 9}, {kcB, false, 9}, {kcA, true, 9}, {kcA, false, 9}},
         "+65 -65 +66 -66 +65 -65 "},
        {"held key: the keyboard's auto-repeat is presses without releases",
         {{kcBackspace, true, 10}, {kcBackspace, true, 500}, {kcBackspace, true, 540}, {kcBackspace, true, 540},
          {kcBackspace, false, 560}},
         "+259 -259 "},
        {"an input method's duplicate (sent, same time) is not a stroke",
         {{kcA, true, 20}, {kcA, true, 20, true}, {kcA, false, 30}, {kcA, false, 30, true}},
         "+65 -65 "},
        {"duplicate arriving after the release",
         {{kcA, true, 40}, {kcA, false, 40}, {kcA, true, 40, true}, {kcA, false, 40, true}},
         "+65 -65 "},
        {"a chord inside a burst",
         {{kcB, true, 50}, {kcBackspace, true, 50}, {kcBackspace, false, 50}, {kcBackspace, true, 50},
          {kcBackspace, false, 50}, {kcB, false, 50}},
         "+66 +259 -259 +259 -259 -66 "},
    };
    for (const Case& c : cases) {
        KeyRecovery rec = fresh();
        GlfwModel glfw;
        EXPECT_EQ(strokes(poll(rec, glfw, c.events)), c.want) << c.name;
        EXPECT_EQ(rec.pendingCount(), 0u) << c.name;
    }
}

// The burst read over two polls: the second poll's presses carry the first poll's timestamp.
TEST(ToolkitKeyRecovery, BurstSplitOverPolls) {
    KeyRecovery rec = fresh();
    GlfwModel glfw;
    std::string got = strokes(poll(rec, glfw, {{kcBackspace, true, 3}, {kcBackspace, false, 3}}));
    got += strokes(poll(rec, glfw, {{kcBackspace, true, 3}, {kcBackspace, false, 3}}));
    EXPECT_EQ(got, "+259 -259 +259 -259 ");
}

// Events read but not yet handled by GLFW (the queue was not empty) wait for their reports.
TEST(ToolkitKeyRecovery, UnhandledEventsWaitForTheNextPoll) {
    KeyRecovery rec = fresh();
    GlfwModel glfw;
    std::vector<KeyOut> out;
    rec.recorded({kcA, true, false, 0});
    rec.recorded({kcA, false, false, 0});
    rec.pollDone(false, true, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rec.pendingCount(), 2u);
    glfw.handle({kcA, true, 1}, rec, out);
    glfw.handle({kcA, false, 1}, rec, out);
    rec.pollDone(true, true, out);
    EXPECT_EQ(strokes(out), "+65 -65 ");
}

// A press GLFW reports as a repeat (it missed the release) is a stroke when the server saw the
// release; the restored stroke comes before the next report, in order.
TEST(ToolkitKeyRecovery, RepeatOfAReleasedKeyIsAPress) {
    KeyRecovery rec = fresh();
    std::vector<KeyOut> out;
    rec.recorded({kcA, true, false, 0});
    rec.recorded({kcA, false, false, 0});
    rec.recorded({kcA, true, false, 0});
    rec.recorded({kcB, true, false, 0});
    rec.reported(kA, kcA, td::kActPress, 0, out);
    rec.reported(kA, kcA, td::kActRepeat, 0, out);  // the release went unreported
    rec.reported(kB, kcB, td::kActPress, 0, out);
    rec.pollDone(true, true, out);
    EXPECT_EQ(strokes(out), "+65 -65 +65 +66 ");
}

// A key put back as pressed is released when the window loses the focus (its release goes to
// another window), and its next press after the focus returns acts.
TEST(ToolkitKeyRecovery, FocusLossReleasesRestoredKeys) {
    KeyRecovery rec = fresh();
    GlfwModel glfw;
    std::string got =
        strokes(poll(rec, glfw, {{kcEnter, true, 4}, {kcEnter, false, 4}, {kcEnter, true, 4}}, /*focused=*/false));
    EXPECT_EQ(got, "+257 -257 +257 -257 ");
    glfw.down[kEnter] = false;
    EXPECT_EQ(strokes(poll(rec, glfw, {{kcEnter, true, 90}, {kcEnter, false, 91}})), "+257 -257 ");
}

// Without detectable auto-repeat a repeat looks like a quick stroke: GLFW's reports go through
// unchanged (repeats ignored), nothing is put back.
TEST(ToolkitKeyRecovery, WithoutDetectableAutoRepeatReportsPassThrough) {
    KeyRecovery rec = fresh(false);
    GlfwModel glfw;
    EXPECT_EQ(strokes(poll(rec, glfw, {{kcA, true, 5}, {kcA, false, 5}, {kcA, true, 5}, {kcA, false, 5}})),
              "+65 -65 ");
    EXPECT_EQ(rec.restored, 0u);
}

}  // namespace
