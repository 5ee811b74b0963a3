// Frames: begin, clear and end, with the swap, the input poll and the pacing to the target rate.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>

#include "platform/fsutil.hpp"
#include "toolkit/internal.hpp"

namespace toolkit {

using detail::st;
using detail::win;
using detail::onX;
using detail::poll;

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
    // A frame equal to the one on screen is neither rasterised nor swapped; input is polled and
    // the frame paced all the same. Nothing is swapped on a lost connection.
    if (detail::finishFrame()) onX([] { glfwSwapBuffers(win()); });
    poll();
    int64_t now = fsutil::monoNs();
    if (s.target_fps > 0) {
        int64_t deadline = s.last_end_ns + 1000000000LL / s.target_fps;
        if (now < deadline) {
            fsutil::sleepNs(deadline - now);
            now = fsutil::monoNs();
        }
    }
    s.frame_time = static_cast<double>(now - s.last_end_ns) / 1e9;
    s.last_end_ns = now;
}

}  // namespace toolkit
