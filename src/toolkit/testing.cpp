// The test seam: the recording back end, injected and queued input, and the counters tests read.
#include "toolkit/internal.hpp"

namespace toolkit {

using detail::st;
using detail::keyEvent;
using detail::charEvent;

namespace testing {

void useRecordingBackend(bool on, MonitorSpec monitor) {
    auto& s = st();
    // Closing comes before `recording` changes, so closeWindow still runs under the mode the
    // window was used with.
    if (s.open) closeWindow();
    s.recording = on;
    s.rec_monitor = monitor;
    s.open_fails = false;
    s.queued.clear();
    s.rec_frame.clear();
    s.rec_last.clear();
    s.frames_ended = s.windows_opened = s.polls = s.connections_lost = 0;
    // Both snapshots go, so no edge or close request from before the switch reaches the next test.
    s.cur = Input{};
    s.pending = Input{};
    s.close_deferred = false;
}
bool recording() { return st().recording; }
void setOpenFails(bool fail) { st().open_fails = fail; }
void setInput(const Input& in) {
    st().cur = in;
    // The flag is only raised here: a close request already in `in` stands even with the exit key
    // off.
    if (st().exit_key && in.keys_pressed.test(static_cast<size_t>(Key::Escape))) st().cur.close_requested = true;
}
void queueInput(const Input& in) { st().queued.push_back(in); }
void injectKeyEvent(Key k, bool press) { keyEvent(static_cast<int>(k), press, 0); }
void injectChar(char32_t cp) { charEvent(cp); }
void injectCloseRequest() { st().pending.close_requested = true; }
void clearQueuedInput() { st().queued.clear(); }
// Refers to live state that useRecordingBackend clears; copy it to compare frames.
const std::vector<Cmd>& lastFrame() { return st().rec_last; }
size_t framesEnded() { return st().frames_ended; }
size_t windowsOpened() { return st().windows_opened; }
uint32_t windowFlags() { return st().flags; }
Point iconSize() { return st().icon; }
size_t polls() { return st().polls; }
// finishFrame leaves this count alone for hidden windows, identical frames and partial-present
// changes wholly outside the window.
size_t framesPresented() { return st().frames_presented; }
size_t framesPresentedInPart() { return st().frames_presented_in_part; }
void setMsaaOnSoftware(bool on) { st().msaa_on_software = on; }
// When off, finishFrame skips changedPart, so its empty part sends every changed frame down the
// whole-window path.
void setPartialPresent(bool on) { st().partial_present = on; }
void setPresent(bool on) { st().present = on; }
void loseConnection() {
    if (st().open) detail::markLost();
}

}  // namespace testing

}  // namespace toolkit
