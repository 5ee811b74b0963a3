/* A CLIPBOARD owner that offers several kinds of data at once, as a browser or an image editor
 * does.
 *
 *   clip_owner READY_FILE TARGET=FILE [TARGET=FILE ...]
 *
 * It takes the CLIPBOARD and offers each TARGET (an atom name such as text/html, image/png or
 * UTF8_STRING) with the bytes of FILE, of the type named as the target (UTF8_STRING, STRING
 * and TEXT as UTF8_STRING), answering TARGETS too; data over 64 KiB goes incrementally (INCR).
 * Once it owns the CLIPBOARD it writes its window id to READY_FILE; it ends when another client
 * takes the CLIPBOARD. CLIP_OWNER_DELAY_MS=<n> makes it answer each request n ms late (a busy
 * application).
 * Build: cc -O1 -o clip_owner clip_owner.c -lX11
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_TARGETS 16
#define CHUNK 65536

struct offer {
    Atom target, type;
    unsigned char *data;
    long len;
};

struct transfer {
    Window requestor;
    Atom property;
    struct offer *offer;
    long off;
    int on;
};

static unsigned char *slurp(const char *path, long *len) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *len = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *buf = malloc((size_t)(*len ? *len : 1));
    if (*len && fread(buf, 1, (size_t)*len, f) != (size_t)*len) return NULL;
    fclose(f);
    return buf;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: clip_owner READY_FILE TARGET=FILE ...\n");
        return 2;
    }
    const long delay_ms = getenv("CLIP_OWNER_DELAY_MS") ? atol(getenv("CLIP_OWNER_DELAY_MS")) : 0;
    Display *d = XOpenDisplay(NULL);
    if (!d) return 1;
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False);
    Atom incr = XInternAtom(d, "INCR", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom text = XInternAtom(d, "TEXT", False);
    struct offer offers[MAX_TARGETS];
    int n = 0;
    for (int i = 2; i < argc && n < MAX_TARGETS; ++i) {
        char *eq = strchr(argv[i], '=');
        if (!eq) return 2;
        *eq = '\0';
        offers[n].target = XInternAtom(d, argv[i], False);
        offers[n].type = offers[n].target == text ? utf8 : offers[n].target;
        offers[n].data = slurp(eq + 1, &offers[n].len);
        if (!offers[n].data) return 1;
        ++n;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeAppend, NULL, 0);
    XEvent ev;
    do XNextEvent(d, &ev);
    while (ev.type != PropertyNotify);
    Time t = ev.xproperty.time;
    XSetSelectionOwner(d, clipboard, w, t);
    if (XGetSelectionOwner(d, clipboard) != w) return 1;
    FILE *ready = fopen(argv[1], "w");
    fprintf(ready, "%lu\n", (unsigned long)w);
    fclose(ready);

    struct transfer transfers[8] = {{0}};
    for (;;) {
        XNextEvent(d, &ev);
        if (ev.type == SelectionClear) return 0;
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            for (int i = 0; i < 8; ++i) {
                struct transfer *t = &transfers[i];
                if (!t->on || t->requestor != ev.xproperty.window || t->property != ev.xproperty.atom) continue;
                long left = t->offer->len - t->off, k = left < CHUNK ? left : CHUNK;
                XChangeProperty(d, t->requestor, t->property, t->offer->type, 8, PropModeReplace,
                                t->offer->data + t->off, (int)k);
                t->off += k;
                if (k == 0) t->on = 0;
                XFlush(d);
            }
            continue;
        }
        if (ev.type != SelectionRequest) continue;
        if (delay_ms > 0) {
            struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
        }
        XSelectionRequestEvent *r = &ev.xselectionrequest;
        XSelectionEvent reply = {.type = SelectionNotify, .requestor = r->requestor, .selection = r->selection,
                                 .target = r->target, .property = r->property ? r->property : r->target,
                                 .time = r->time};
        if (r->target == targets) {
            Atom list[MAX_TARGETS + 1];
            list[0] = targets;
            for (int i = 0; i < n; ++i) list[i + 1] = offers[i].target;
            XChangeProperty(d, r->requestor, reply.property, XA_ATOM, 32, PropModeReplace, (unsigned char *)list,
                            n + 1);
        } else {
            struct offer *o = NULL;
            for (int i = 0; i < n; ++i)
                if (offers[i].target == r->target) o = &offers[i];
            if (!o) {
                reply.property = None;
            } else if (o->len <= CHUNK) {
                XChangeProperty(d, r->requestor, reply.property, o->type, 8, PropModeReplace, o->data, (int)o->len);
            } else {
                int slot = 0;
                while (slot < 7 && transfers[slot].on) ++slot;
                transfers[slot] = (struct transfer){r->requestor, reply.property, o, 0, 1};
                XSelectInput(d, r->requestor, PropertyChangeMask);
                long size = o->len;
                XChangeProperty(d, r->requestor, reply.property, incr, 32, PropModeReplace, (unsigned char *)&size, 1);
            }
        }
        XSendEvent(d, r->requestor, False, NoEventMask, (XEvent *)&reply);
        XFlush(d);
    }
}
