// The X selection protocol as a reader and as an owner: every target an owner offers read into
// memory (INCR transfers included), and a selection owned and served from memory, with INCR
// for what does not fit into one request. Nothing here knows what the data is for.
//
// Every function makes X calls and runs inside the caller's xconn::call (a lost connection jumps
// out of it): keep what they hand back in objects of the caller's frame outside that call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;
union _XEvent;

namespace xselection {

// One target's data, as the X server carries it: for format 16 and 32 the bytes hold Xlib's
// client-side items (shorts and longs), which go back to the server the same way.
struct Item {
    unsigned long target = 0;  // Atom
    unsigned long type = 0;    // Atom naming the data's type
    int format = 8;            // 8, 16 or 32
    std::string bytes;
    size_t items() const;
    size_t wireBytes() const;  // the size on the wire, 4 bytes per item of format 32
};

// What a selection's owner offered: its targets in the owner's order, each with its data.
struct Content {
    std::vector<Item> items;
    size_t wireBytes() const;
};

// The interned atoms both sides use.
struct Atoms {
    unsigned long clipboard, targets, multiple, timestamp, incr, utf8, text, plain_utf8, atom, integer,
        string, slot, stamp;
    static Atoms intern(Display* d);
};

// A window of our own that reads and owns: unmapped, listening to its own property changes.
unsigned long makeWindow(Display* d, const char* name);

// The server's time now, read off a property change of window w (never CurrentTime: an owner's
// timestamp must be a real one). 0 when no answer came before deadline_ms (monotonic).
unsigned long serverTime(Display* d, unsigned long w, const Atoms& a, int64_t deadline_ms);

// Waits until an event that `want` accepts is queued, and takes it off the queue; false at the
// deadline (monotonic ms) or when `stop_fd` (>= 0) became readable.
bool awaitEvent(Display* d, bool (*want)(const _XEvent&, const void*), const void* arg, _XEvent& out,
                int64_t deadline_ms, int stop_fd = -1);

// How reading the owner's offer went.
struct ReadReport {
    bool owner = false;     // somebody owned the selection
    bool answered = false;  // the owner answered for its targets (or for text alone)
    std::vector<std::string> not_kept;  // "<target> (<why>)" for each target left out
};

// Reads every target the selection's owner offers, the meta targets (TARGETS, MULTIPLE,
// TIMESTAMP, ...) left out, at most `bound` bytes in all, until deadline_ms, through a window
// of its own that is gone when it returns. An owner that knows no TARGETS is asked for its
// text alone.
Content readAll(Display* d, const Atoms& a, unsigned long selection, size_t bound, int64_t deadline_ms,
                ReadReport& report);

// An owner of one selection, serving one Content at a time from window w.
class Owner {
public:
    Owner(Display* d, unsigned long w, const Atoms& a, unsigned long selection);
    // Takes the selection at server time t with this content; false when the server did not
    // make us the owner.
    bool take(unsigned long t, std::shared_ptr<const Content> content);
    // Offers another content as the same owner, only while nobody took the selection since
    // (the time of our take is reused: a later owner's time wins at the server). False when the
    // selection is no longer ours.
    bool replace(std::shared_ptr<const Content> content);

    // A request that was answered.
    struct Served {
        unsigned long requestor = 0;
        unsigned long target = 0;
        bool data = false;     // a target of the content (not TARGETS, TIMESTAMP or MULTIPLE)
        bool refused = false;  // a target we do not have
    };
    // Handles an event of the selection: requests, the loss of the selection, the steps of INCR
    // transfers. Returns true when `served` was filled in (a request was answered). A request
    // is answered from `with` when given, else from what is offered.
    bool handle(const _XEvent& ev, Served& served, const std::shared_ptr<const Content>& with = nullptr);
    // Drops transfers whose requestor did not move for a while (it went away).
    void expire(int64_t now_ms);

    bool owns() const { return owns_; }
    bool busy() const { return !transfers_.empty(); }
    unsigned long since() const { return time_; }
    const Content* content() const { return content_.get(); }

private:
    struct Transfer {
        unsigned long requestor, property;
        std::shared_ptr<const Content> content;  // kept for the transfer, whatever is offered next
        size_t item;
        size_t offset;
        int64_t last_ms;
    };
    void answer(unsigned long requestor, unsigned long property, unsigned long target, unsigned long time,
                const std::shared_ptr<const Content>& content, Served& served);
    bool sendChunk(Transfer& t);

    Display* d_;
    unsigned long w_;
    const Atoms& a_;
    unsigned long selection_;
    unsigned long time_ = 0;
    bool owns_ = false;
    std::shared_ptr<const Content> content_;
    std::vector<Transfer> transfers_;
    size_t chunk_;
};

// A text offered as the usual text targets: UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT.
std::shared_ptr<const Content> textContent(const Atoms& a, std::string_view text);

// The name of an atom, for the log ("?" when it has none).
std::string atomName(Display* d, unsigned long atom);

}  // namespace xselection
