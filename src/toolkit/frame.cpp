// Frames: begin, clear and end, with the swap, the pacing to the target rate (woken early by
// input) and the input poll.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>

#include "platform/fsutil.hpp"
#include "toolkit/internal.hpp"
#include "toolkit/key_events.hpp"

namespace toolkit {

using detail::st;
using detail::win;
using detail::onX;
using detail::poll;

// The shortest frame interval an event may wake a slower frame to: the active rate.
constexpr int64_t kFastestFrameNs = 1000000000LL / 60;

void setTargetFps(int fps) { st().target_fps = std::max(0, fps); }
double frameTime() { return st().frame_time; }
double time() { return static_cast<double>(fsutil::monoNs() - st().start_ns) / 1e9; }

void beginFrame() {
    auto& s = st();
    if (!s.open) return;
    s.in_frame = true;
    if (s.recording) {
        s.rec_frame.clear();
        return;
    }
    detail::rendererBeginFrame();
}

void clear(Color c) {
    auto& s = st();
    if (!s.open) return;
    if (s.recording) {
        testing::Cmd cmd{};
        cmd.prim = testing::Prim::Clear;
        cmd.color = c;
        detail::record(cmd);
        return;
    }
    detail::flush();
    detail::Batch b;
    b.tex = 0;
    b.clear = c;
    s.batches.push_back(b);
}

void endFrame() {
    auto& s = st();
    if (!s.open) return;
    s.in_frame = false;
    ++s.frames_ended;
    if (s.recording) {
        s.rec_last.swap(s.rec_frame);
        s.rec_frame.clear();
        poll();
        int64_t now = fsutil::monoNs();
        s.frame_time = static_cast<double>(now - s.last_end_ns) / 1e9;
        s.last_end_ns = now;
        return;
    }
    if (!s.present) {
        detail::submitBatches();
        onX([] { glFlush(); });
        return;
    }
    // A window shown again without asking for the focus gets its icon back here.
    detail::restoreParkedIcon();
    // A frame equal to the one on screen is neither rasterised nor swapped; the frame is paced
    // and input polled all the same. Nothing is swapped on a lost connection.
    if (detail::finishFrame()) onX([] { glfwSwapBuffers(win()); });
    int64_t now = fsutil::monoNs();
    if (s.target_fps > 0) {
        // The pause to the deadline ends early when the server sends an event, so that a key
        // pressed into a slow idle frame is drawn by the next frame, not one whole idle frame
        // later; frames never come faster than kFastestFrameNs apart all the same. Input is
        // polled after the pause, so what arrived during it is in this frame's snapshot. An
        // idle frame is one sleep on the connection: the short pause up to kFastestFrameNs is
        // taken only when an event ended the wait before it.
        int64_t deadline = s.last_end_ns + 1000000000LL / s.target_fps;
        int64_t earliest = std::min(deadline, s.last_end_ns + kFastestFrameNs);
        if (now < deadline && !detail::waitForXEvents(deadline)) {
            now = fsutil::monoNs();
            if (now < deadline) fsutil::sleepNs(deadline - now);
        }
        now = fsutil::monoNs();
        if (now < earliest) {
            fsutil::sleepNs(earliest - now);
            now = fsutil::monoNs();
        }
    }
    poll();
    s.frame_time = static_cast<double>(now - s.last_end_ns) / 1e9;
    s.last_end_ns = now;
}

}  // namespace toolkit
