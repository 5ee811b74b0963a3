/* A clipboard manager: it hears every new owner of the CLIPBOARD (XFixes) and fetches its text
 * at once, as clipboard history tools do.
 *
 *   clip_manager RECORD_FILE [take | poll=<ms> | watch]
 *
 * With "take" it then takes the CLIPBOARD over itself and serves the text it fetched (some
 * managers do, to keep a copy alive after its owner ends). With "poll=<ms>" it also fetches the
 * text again every <ms> milliseconds, whoever owns it (a tool that watches the clipboard). With
 * "watch" it fetches nothing and records each new owner with the monotonic clock's time in
 * microseconds ("owner <window> <us>"; benchmarks).
 * It appends one line per event to RECORD_FILE:
 *   ready                 it listens
 *   owner <window>        a new owner (not itself)
 *   fetched <n>           it fetched n bytes of text
 *   took                  it took the CLIPBOARD over
 * Build: cc -O1 -o clip_manager clip_manager.c -lX11 -lXfixes
 */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

static FILE *out;

static void note(const char *fmt, unsigned long v) {
    fprintf(out, fmt, v);
    fflush(out);
}

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    out = fopen(argv[1], "a");
    if (!out) return 1;
    const char *mode = argc > 2 ? argv[2] : "";
    const int take = strcmp(mode, "take") == 0;
    const long poll = strncmp(mode, "poll=", 5) == 0 ? atol(mode + 5) : 0;
    const int watch = strcmp(mode, "watch") == 0;
    Display *d = XOpenDisplay(NULL);
    if (!d) return 1;
    int fixes_event = 0, fixes_error = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &fixes_error)) return 1;
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom targets = XInternAtom(d, "TARGETS", False), slot = XInternAtom(d, "MANAGER_COPY", False);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(d, w, clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
    note("ready\n", 0);
    unsigned char *copy = NULL;
    long copy_len = 0;
    int pending_take = 0;
    long long next_poll = poll ? now_ms() + poll : -1;
    for (;;) {
        if (next_poll >= 0 && !XPending(d)) {
            long long left = next_poll - now_ms();
            if (left <= 0) {
                XConvertSelection(d, clipboard, utf8, slot, w, CurrentTime);
                XFlush(d);
                next_poll = now_ms() + poll;
                continue;
            }
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(d), &fds);
            struct timeval tick = {(time_t)(left / 1000), (suseconds_t)((left % 1000) * 1000)};
            select(ConnectionNumber(d) + 1, &fds, NULL, NULL, &tick);
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == fixes_event + XFixesSelectionNotify) {
            XFixesSelectionNotifyEvent *s = (XFixesSelectionNotifyEvent *)&ev;
            if (s->owner == w || s->owner == None) continue;
            if (watch) {
                struct timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                fprintf(out, "owner %lu %lld\n", (unsigned long)s->owner,
                        (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000);
                fflush(out);
                continue;
            }
            note("owner %lu\n", (unsigned long)s->owner);
            XConvertSelection(d, clipboard, utf8, slot, w, CurrentTime);
            pending_take = take;
        } else if (ev.type == SelectionNotify && ev.xselection.property != None) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char *data = NULL;
            XGetWindowProperty(d, w, slot, 0, 1L << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
            note("fetched %lu\n", items);
            if (pending_take && data) {
                free(copy);
                copy = malloc(items + 1);
                memcpy(copy, data, items);
                copy_len = (long)items;
                XSetSelectionOwner(d, clipboard, w, CurrentTime);
                if (XGetSelectionOwner(d, clipboard) == w) note("took\n", 0);
                pending_take = 0;
            }
            if (data) XFree(data);
        } else if (ev.type == SelectionRequest) {
            XSelectionRequestEvent *r = &ev.xselectionrequest;
            XSelectionEvent reply = {.type = SelectionNotify, .requestor = r->requestor, .selection = r->selection,
                                     .target = r->target, .property = r->property, .time = r->time};
            if (r->target == targets) {
                Atom list[2] = {targets, utf8};
                XChangeProperty(d, r->requestor, r->property, XA_ATOM, 32, PropModeReplace, (unsigned char *)list, 2);
            } else if (r->target == utf8 && copy) {
                XChangeProperty(d, r->requestor, r->property, utf8, 8, PropModeReplace, copy, (int)copy_len);
            } else {
                reply.property = None;
            }
            XSendEvent(d, r->requestor, False, NoEventMask, (XEvent *)&reply);
            XFlush(d);
        }
    }
}
