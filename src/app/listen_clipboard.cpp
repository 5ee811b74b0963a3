// The listen daemon's clipboard watcher: clipboard texts saved as snippets, and the XFixes
// watch of the clipboard's owner that tells the watcher when a read is worth doing.
#include "app/listen.hpp"

#include <new>
#include <utility>

#include "clipboard.hpp"
#include "platform/log.hpp"
#include "platform/strutil.hpp"
#include "platform/xconn.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace app {

ClipWatcher::Ops ClipWatcher::systemOps() { return {clipboard::getText, snippets::append}; }

void ClipWatcher::tick() {
    auto text = ops.getText();
    if (!text) return;
    std::string_view t = strutil::trim(*text);
    if (t.empty() || t.size() > snippets::kMaxTextBytes || t == last) return;
    if (auto r = ops.append(snippets::Source::clipboard, t); !r)
        logging::warn("snippet clipboard save failed: ", r.error());
    // Also after a failed append: a text that could not be stored is not retried while it stays.
    try {
        last.assign(t);
    } catch (const std::bad_alloc&) {
        last.clear();
    }
}

ClipOwnerWatch::~ClipOwnerWatch() { close(); }

bool ClipOwnerWatch::open() {
    if (display) return true;
    Display* d = xconn::openDisplay();
    if (!d) return false;
    int event_base = 0, error_base = 0;
    bool has_xfixes = false;
    bool ok = xconn::call([&] {
        has_xfixes = XFixesQueryExtension(d, &event_base, &error_base);
        if (!has_xfixes) return;
        Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard, XFixesSetSelectionOwnerNotifyMask);
        XFlush(d);
    });
    if (!ok) return false;  // the server went away: the connection is left as it is
    if (!has_xfixes) {
        xconn::closeDisplay(d);
        return false;
    }
    display = d;
    notify_type = event_base + XFixesSelectionNotify;
    changed = true;  // what is on the clipboard now was never looked at
    return true;
}

void ClipOwnerWatch::close() {
    if (!display) return;
    // A lost connection is never touched again: it is only forgotten.
    if (!xconn::lost()) xconn::closeDisplay(static_cast<Display*>(display));
    display = nullptr;
}

bool ClipOwnerWatch::shouldRead() {
    if (!display) return true;
    auto* d = static_cast<Display*>(display);
    bool seen = false;
    const int type = notify_type;
    bool ok = xconn::call([&] {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == type) seen = true;
        }
    });
    if (!ok) {
        close();
        return true;
    }
    if (seen) changed = true;
    return std::exchange(changed, false);
}

}  // namespace app
