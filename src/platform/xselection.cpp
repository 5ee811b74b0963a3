#include "platform/xselection.hpp"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "platform/fsutil.hpp"

// X11 last: its macros (None, Bool, ...) must not meet our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace xselection {

namespace {

// What one request may carry before a transfer goes incremental (INCR). Servers take more with
// BIG-REQUESTS, but requestors are used to chunks of this size.
constexpr size_t kChunkBytes = 256 * 1024;
// A requestor that does not take the next chunk for this long went away.
constexpr int64_t kTransferIdleMs = 5000;

size_t clientItemBytes(int format) {
    return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

struct EventWant {
    bool (*want)(const XEvent&, const void*);
    const void* arg;
};

Bool matches(Display*, XEvent* ev, XPointer p) {
    const auto* w = reinterpret_cast<const EventWant*>(p);
    return w->want(*ev, w->arg) ? True : False;
}

struct NotifyWant {
    Window w;
    Atom selection, target;
};

bool isNotify(const XEvent& ev, const void* p) {
    const auto* n = static_cast<const NotifyWant*>(p);
    return ev.type == SelectionNotify && ev.xselection.requestor == n->w && ev.xselection.selection == n->selection &&
           ev.xselection.target == n->target;
}

struct PropWant {
    Window w;
    Atom property;
    int state;
};

bool isPropertyChange(const XEvent& ev, const void* p) {
    const auto* n = static_cast<const PropWant*>(p);
    return ev.type == PropertyNotify && ev.xproperty.window == n->w && ev.xproperty.atom == n->property &&
           ev.xproperty.state == n->state;
}

std::string fromProperty(const unsigned char* data, unsigned long n, int format) {
    if (!data || n == 0) return {};
    return std::string(reinterpret_cast<const char*>(data), n * clientItemBytes(format));
}

// Targets that say something about the selection rather than hold its data, or that act
// on the owner: none is copied.
std::unordered_set<Atom> metaTargets(Display* d, const Atoms& a) {
    std::unordered_set<Atom> out{a.targets, a.multiple, a.timestamp, 0};
    static const char* const kMeta[] = {"SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};
    Atom got[4] = {};
    XInternAtoms(d, const_cast<char**>(kMeta), 4, True, got);
    out.insert(std::begin(got), std::end(got));
    return out;
}

// Reads the rest of an INCR transfer whose announcement was just read (and deleted) off w's
// slot. Past `room` bytes the transfer is given up at once: the owner's chunk stays on the slot
// and the caller moves on to another property, so the rest never has to be waited for.
enum class Incr { done, too_large, no_answer };
Incr readIncr(Display* d, Window w, const Atoms& a, size_t room, int64_t deadline, Item& item) {
    PropWant want{w, a.slot, PropertyNewValue};
    for (;;) {
        XEvent ev;
        if (!awaitEvent(d, isPropertyChange, &want, ev, deadline)) return Incr::no_answer;
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Not deleted yet: a deletion asks the owner for the next chunk.
        if (XGetWindowProperty(d, w, a.slot, 0, LONG_MAX / 4, False, AnyPropertyType, &type, &format, &n, &after,
                               &data) != Success)
            return Incr::no_answer;
        if (n == 0) {
            if (data) XFree(data);
            XDeleteProperty(d, w, a.slot);
            if (item.bytes.empty()) {  // an empty transfer: its type is the end's
                item.type = type;
                item.format = format ? format : 8;
            }
            return Incr::done;
        }
        item.type = type;
        item.format = format;
        item.bytes += fromProperty(data, n, format);
        if (data) XFree(data);
        if (item.wireBytes() > room) {
            item.bytes.clear();
            item.bytes.shrink_to_fit();
            return Incr::too_large;
        }
        XDeleteProperty(d, w, a.slot);
    }
}

// Asks the owner for one target into w's slot. why says what went wrong when false.
// `abandoned` tells that an incremental transfer was given up with the owner still waiting on
// the slot: the slot must not be used again.
bool convertOne(Display* d, Window w, const Atoms& a, Atom selection, Atom target, size_t room, int64_t deadline,
                Item& item, std::string& why, bool& abandoned) {
    XDeleteProperty(d, w, a.slot);
    XConvertSelection(d, selection, target, a.slot, w, CurrentTime);
    XFlush(d);
    NotifyWant want{w, selection, target};
    XEvent ev;
    if (!awaitEvent(d, isNotify, &want, ev, deadline)) {
        why = "no answer in time";
        return false;
    }
    if (ev.xselection.property == None) {
        why = "refused by its owner";
        return false;
    }
    // The owner wrote the property before it sent the notice: the change events of that write
    // are queued already, and would pass for the first chunk of an incremental transfer.
    PropWant stale{w, a.slot, PropertyNewValue};
    EventWant drain{isPropertyChange, &stale};
    XEvent old;
    while (XCheckIfEvent(d, &old, matches, reinterpret_cast<XPointer>(&drain))) {
    }
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const long units = static_cast<long>(std::min<size_t>(room / 4 + 1, LONG_MAX / 4));
    if (XGetWindowProperty(d, w, a.slot, 0, units, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success) {
        why = "unreadable";
        return false;
    }
    item = Item{};
    item.target = target;
    if (type == a.incr) {
        // Reading the announcement deleted it, which started the transfer. Its value is a lower
        // bound of the size: past the room there is nothing to wait for.
        const bool over = format == 32 && n >= 1 && data &&
                          static_cast<unsigned long>(reinterpret_cast<const long*>(data)[0]) > room;
        if (data) XFree(data);
        if (over) {
            abandoned = true;
            why = "too large";
            return false;
        }
        switch (readIncr(d, w, a, room, deadline, item)) {
            case Incr::done: return true;
            case Incr::too_large: abandoned = true; why = "too large"; return false;
            case Incr::no_answer: abandoned = true; why = "no answer in time"; return false;
        }
    }
    if (after > 0) {
        if (data) XFree(data);
        XDeleteProperty(d, w, a.slot);
        why = "too large";
        return false;
    }
    item.type = type;
    item.format = format ? format : 8;
    item.bytes = fromProperty(data, n, format);
    if (data) XFree(data);
    // Whole 32-bit units were asked for: up to 3 bytes past the room fit in the last one.
    if (item.wireBytes() > room) {
        item = Item{};
        why = "too large";
        return false;
    }
    if (type == None) {
        why = "refused by its owner";
        return false;
    }
    return true;
}

}  // namespace

size_t Item::items() const { return bytes.size() / clientItemBytes(format); }
size_t Item::wireBytes() const { return items() * static_cast<size_t>(format / 8); }

size_t Content::wireBytes() const {
    size_t n = 0;
    for (const Item& i : items) n += i.wireBytes();
    return n;
}

Atoms Atoms::intern(Display* d) {
    static const char* const kNames[] = {"CLIPBOARD", "TARGETS", "MULTIPLE",   "TIMESTAMP",
                                         "INCR",      "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
                                         "VELMORANYORN_SELECTION", "VELMORANYORN_TIME"};
    Atom got[10] = {};
    XInternAtoms(d, const_cast<char**>(kNames), 10, False, got);
    Atoms a{};
    a.clipboard = got[0];
    a.targets = got[1];
    a.multiple = got[2];
    a.timestamp = got[3];
    a.incr = got[4];
    a.utf8 = got[5];
    a.text = got[6];
    a.plain_utf8 = got[7];
    a.slot = got[8];
    a.stamp = got[9];
    a.atom = XA_ATOM;
    a.integer = XA_INTEGER;
    a.string = XA_STRING;
    return a;
}

unsigned long makeWindow(Display* d, const char* name) {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWEventMask, &attrs);
    XStoreName(d, w, name);
    return w;
}

unsigned long serverTime(Display* d, unsigned long w, const Atoms& a, int64_t deadline_ms) {
    XChangeProperty(d, w, a.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    PropWant want{w, a.stamp, PropertyNewValue};
    XEvent ev;
    if (!awaitEvent(d, isPropertyChange, &want, ev, deadline_ms)) return 0;
    return ev.xproperty.time;
}

bool awaitEvent(Display* d, bool (*want)(const XEvent&, const void*), const void* arg, XEvent& out,
                int64_t deadline_ms, int stop_fd) {
    EventWant w{want, arg};
    for (;;) {
        if (XCheckIfEvent(d, &out, matches, reinterpret_cast<XPointer>(&w))) return true;
        const int64_t now = fsutil::monoMs();
        if (now >= deadline_ms) return false;
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int slice = static_cast<int>(std::min<int64_t>(deadline_ms - now, 100));
        if (::poll(fds, stop_fd >= 0 ? 2 : 1, slice) > 0 && stop_fd >= 0 && fds[1].revents) return false;
    }
}

Content readAll(Display* d, const Atoms& a, unsigned long selection, size_t bound, int64_t deadline_ms,
                ReadReport& report) {
    Content out;
    if (XGetSelectionOwner(d, selection) == None) return out;
    report.owner = true;
    // A window of its own, destroyed at the end: with it go the chunks of transfers that were
    // given up, and the owners waiting on them see it gone.
    struct Reader {
        Display* d;
        Window w;
        ~Reader() {
            XDestroyWindow(d, w);
            XFlush(d);
        }
    } reader{d, makeWindow(d, "velmoranyorn clipboard reader")};
    const Window w = reader.w;
    // The slot moves on to another property past a transfer that was given up.
    Atoms cur = a;
    int slots = 0;
    std::string why;
    auto convert = [&](Atom target, size_t room, Item& item) {
        bool abandoned = false;
        const bool got = convertOne(d, w, cur, selection, target, room, deadline_ms, item, why, abandoned);
        if (abandoned) {
            const std::string name = "VELMORANYORN_SELECTION_" + std::to_string(++slots);
            cur.slot = XInternAtom(d, name.c_str(), False);
        }
        return got;
    };
    std::vector<Atom> targets;
    Item list;
    if (convert(a.targets, bound, list) && list.format == 32) {
        report.answered = true;
        const std::unordered_set<Atom> meta = metaTargets(d, a);
        std::unordered_set<Atom> seen;
        const auto* atoms = reinterpret_cast<const long*>(list.bytes.data());
        for (size_t i = 0; i < list.items(); ++i) {
            const Atom t = static_cast<Atom>(atoms[i]);
            if (!meta.count(t) && seen.insert(t).second) targets.push_back(t);
        }
    } else if (why != "no answer in time") {
        // An owner that knows no TARGETS (or whose list is past the bound): its text, in the
        // first encoding it gives.
        if (why == "too large") report.not_kept.push_back("the list of its kinds (too large)");
        for (Atom t : {static_cast<Atom>(a.utf8), static_cast<Atom>(a.string)}) {
            Item item;
            if (convert(t, bound, item)) {
                report.answered = true;
                out.items.push_back(std::move(item));
                break;
            }
        }
        return out;
    }
    size_t used = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (fsutil::monoMs() >= deadline_ms) {
            // One line for the rest, not one each: no request is sent past the deadline.
            const size_t left = targets.size() - i;
            report.not_kept.push_back(left == 1 ? atomName(d, targets[i]) + " (no answer in time)"
                                                : std::to_string(left) + " more kinds (no answer in time)");
            break;
        }
        Item item;
        if (!convert(targets[i], used < bound ? bound - used : 0, item)) {
            // A target the owner offers but refuses to give (some offer what they make on
            // demand only) was never there to keep: only what the owner had is reported.
            if (why != "refused by its owner") report.not_kept.push_back(atomName(d, targets[i]) + " (" + why + ")");
            continue;
        }
        used += item.wireBytes();
        out.items.push_back(std::move(item));
    }
    return out;
}

Owner::Owner(Display* d, unsigned long w, const Atoms& a, unsigned long selection)
    : d_(d), w_(w), a_(a), selection_(selection) {
    const long units = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    const size_t most = units > 64 ? static_cast<size_t>(units) * 4 - 256 : 16 * 1024;
    chunk_ = std::min(kChunkBytes, most);
}

bool Owner::take(unsigned long t, std::shared_ptr<const Content> content) {
    XSetSelectionOwner(d_, selection_, w_, t);
    owns_ = XGetSelectionOwner(d_, selection_) == w_;
    time_ = t;
    if (owns_) content_ = std::move(content);
    return owns_;
}

bool Owner::replace(std::shared_ptr<const Content> content) {
    if (!owns_) return false;
    // With our own time: the server ignores it when anybody took the selection after us.
    XSetSelectionOwner(d_, selection_, w_, time_);
    owns_ = XGetSelectionOwner(d_, selection_) == w_;
    if (owns_) content_ = std::move(content);
    return owns_;
}

void Owner::answer(unsigned long requestor, unsigned long property, unsigned long target, unsigned long time,
                   const std::shared_ptr<const Content>& content, Served& served) {
    served = Served{requestor, target, false, false};
    if (property == None) property = target;  // a requestor of the old protocol
    bool ok = true;
    if (!owns_ || !content) {
        ok = false;
    } else if (target == a_.targets) {
        std::vector<long> atoms = {static_cast<long>(a_.targets), static_cast<long>(a_.timestamp)};
        for (const Item& i : content->items) atoms.push_back(static_cast<long>(i.target));
        XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    } else if (target == a_.timestamp) {
        long t = static_cast<long>(time_);
        XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
    } else {
        auto it = std::find_if(content->items.begin(), content->items.end(),
                               [&](const Item& i) { return i.target == target; });
        if (it == content->items.end() || target == a_.multiple) {
            ok = false;
        } else {
            served.data = true;
            const size_t index = static_cast<size_t>(it - content->items.begin());
            if (it->wireBytes() <= chunk_) {
                XChangeProperty(d_, requestor, property, it->type, it->format, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->bytes.data()),
                                static_cast<int>(it->items()));
            } else {
                // The requestor deletes the announcement, and each chunk, to ask for the next.
                XSelectInput(d_, requestor, PropertyChangeMask);
                long size = static_cast<long>(it->wireBytes());
                XChangeProperty(d_, requestor, property, a_.incr, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                transfers_.push_back({requestor, property, content, index, 0, fsutil::monoMs()});
            }
        }
    }
    served.refused = !ok;
    XEvent ev{};
    ev.xselection.type = SelectionNotify;
    ev.xselection.display = d_;
    ev.xselection.requestor = requestor;
    ev.xselection.selection = selection_;
    ev.xselection.target = target;
    ev.xselection.property = ok ? property : None;
    ev.xselection.time = time;
    XSendEvent(d_, requestor, False, NoEventMask, &ev);
    XFlush(d_);
}

bool Owner::sendChunk(Transfer& t) {
    const Item& item = t.content->items[t.item];
    const size_t per = static_cast<size_t>(item.format / 8);
    const size_t chunk_items = std::max<size_t>(1, chunk_ / per);
    const size_t n = std::min(chunk_items, item.items() - t.offset);
    const auto* at = reinterpret_cast<const unsigned char*>(item.bytes.data()) + t.offset * clientItemBytes(item.format);
    XChangeProperty(d_, t.requestor, t.property, item.type, item.format, PropModeReplace, at, static_cast<int>(n));
    XFlush(d_);
    t.offset += n;
    t.last_ms = fsutil::monoMs();
    return n > 0;  // a zero-length chunk ends the transfer
}

bool Owner::handle(const XEvent& ev, Served& served, const std::shared_ptr<const Content>& with) {
    switch (ev.type) {
        case SelectionRequest: {
            const XSelectionRequestEvent& r = ev.xselectionrequest;
            if (r.owner != w_ || r.selection != selection_) return false;
            answer(r.requestor, r.property, r.target, r.time, with ? with : content_, served);
            return true;
        }
        case SelectionClear:
            if (ev.xselectionclear.window == w_ && ev.xselectionclear.selection == selection_) owns_ = false;
            return false;
        case PropertyNotify: {
            if (ev.xproperty.state != PropertyDelete) return false;
            for (size_t i = 0; i < transfers_.size(); ++i) {
                Transfer& t = transfers_[i];
                if (t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
                if (!sendChunk(t)) transfers_.erase(transfers_.begin() + static_cast<long>(i));
                break;
            }
            return false;
        }
        default: return false;
    }
}

void Owner::expire(int64_t now_ms) {
    std::erase_if(transfers_, [&](const Transfer& t) { return now_ms - t.last_ms > kTransferIdleMs; });
}

std::shared_ptr<const Content> textContent(const Atoms& a, std::string_view text) {
    auto c = std::make_shared<Content>();
    const std::string bytes(text);
    c->items.push_back({a.utf8, a.utf8, 8, bytes});
    c->items.push_back({a.plain_utf8, a.plain_utf8, 8, bytes});
    c->items.push_back({a.string, a.string, 8, bytes});
    c->items.push_back({a.text, a.utf8, 8, bytes});
    return c;
}

std::string atomName(Display* d, unsigned long atom) {
    char* name = atom ? XGetAtomName(d, atom) : nullptr;
    if (!name) return "?";
    std::string out(name);
    XFree(name);
    return out;
}

}  // namespace xselection
