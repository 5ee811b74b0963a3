// Matching GLFW's key reports to the key events the X server sent (see key_events.hpp).
#include "toolkit/key_events.hpp"

#include <algorithm>

namespace toolkit::detail {

void KeyRecovery::reset(bool detectable) {
    enabled = detectable;
    fifo.clear();
    head = 0;
    overflow = false;
    restored = 0;
    had_focus = true;
    std::fill(std::begin(key_of), std::end(key_of), int16_t{-1});
    std::fill(std::begin(raw_down), std::end(raw_down), false);
    std::fill(std::begin(acted_down), std::end(acted_down), false);
}

void KeyRecovery::learn(int keycode, int key) {
    if (keycode >= 0 && keycode < 256 && key >= 0) key_of[keycode] = static_cast<int16_t>(key);
}

int KeyRecovery::keyOf(int keycode) const { return keycode >= 0 && keycode < 256 ? key_of[keycode] : -1; }

void KeyRecovery::recorded(const RawKey& k) {
    if (!enabled || overflow) return;
    if (fifo.size() - head >= kMaxPending) {
        // Too many to follow: from here to the end of the poll GLFW's reports go through as
        // they are, and the server's key state is unknown.
        overflow = true;
        fifo.clear();
        head = 0;
        std::fill(std::begin(raw_down), std::end(raw_down), false);
        return;
    }
    fifo.push_back({k, false});
}

void KeyRecovery::emit(int key, int keycode, int action, int mods, std::vector<KeyOut>& out) {
    out.push_back({key, keycode, action, mods});
    if (keycode >= 0 && keycode < 256) acted_down[keycode] = action == kActPress;
}

// A recorded event GLFW handled without reporting it.
void KeyRecovery::swallowed(const RawKey& k, std::vector<KeyOut>& out) {
    if (k.press) {
        bool was_down = raw_down[k.keycode];
        raw_down[k.keycode] = true;
        // A press of a key already down is the keyboard's auto-repeat; a press sent by a client
        // is what an input method sends twice. Neither acts.
        if (was_down || k.sent) return;
        int key = keyOf(k.keycode);
        if (key < 0) return;
        emit(key, k.keycode, kActPress, k.mods, out);
        ++restored;
    } else {
        raw_down[k.keycode] = false;
        // The release of a press that was put back (GLFW thinks the key is up already).
        if (acted_down[k.keycode]) emit(keyOf(k.keycode), k.keycode, kActRelease, k.mods, out);
    }
}

void KeyRecovery::handleUpTo(size_t j, std::vector<KeyOut>& out) {
    for (size_t i = head; i < j; ++i)
        if (!fifo[i].reported) swallowed(fifo[i].raw, out);
    head = j;
}

size_t KeyRecovery::find(int keycode, bool press) const {
    for (size_t i = head; i < fifo.size(); ++i)
        if (!fifo[i].reported && fifo[i].raw.keycode == keycode && fifo[i].raw.press == press) return i;
    return fifo.size();
}

void KeyRecovery::reported(int key, int keycode, int action, int mods, std::vector<KeyOut>& out) {
    learn(keycode, key);
    bool press = action != kActRelease;
    if (!enabled || overflow || keycode < 0 || keycode >= 256) {
        if (action != kActRepeat) out.push_back({key, keycode, action, mods});
        return;
    }
    size_t j = find(keycode, press);
    if (j == fifo.size()) {
        // Not from a recorded event: GLFW releases the keys it holds when the focus goes.
        if (!press) raw_down[keycode] = false;
        if (action != kActRepeat) emit(key, keycode, action, mods, out);
        return;
    }
    handleUpTo(j, out);
    fifo[j].reported = true;
    head = j + 1;
    if (!press) {
        raw_down[keycode] = false;
        emit(key, keycode, kActRelease, mods, out);
        return;
    }
    bool was_down = raw_down[keycode];
    raw_down[keycode] = true;
    if (action == kActPress) {
        emit(key, keycode, kActPress, mods, out);
    } else if (!was_down && !fifo[j].raw.sent) {
        // GLFW took a real press for a repeat: it missed the key's release.
        emit(key, keycode, kActPress, mods, out);
        ++restored;
    }
}

void KeyRecovery::pollDone(bool all_handled, bool focused, std::vector<KeyOut>& out) {
    if (all_handled) {
        handleUpTo(fifo.size(), out);
        fifo.clear();
        head = 0;
        overflow = false;
    }
    if (had_focus && !focused) {
        // Releases now go to another window: nothing is held any more, as far as we can tell.
        for (int kc = 0; kc < 256; ++kc) {
            if (acted_down[kc]) emit(keyOf(kc), kc, kActRelease, 0, out);
            raw_down[kc] = false;
        }
    }
    had_focus = focused;
}

}  // namespace toolkit::detail
