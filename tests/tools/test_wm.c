/* A small EWMH/ICCCM window manager for the process tests. It stands in for the managers users
 * run besides openbox, each of which hands the keyboard focus out in its own way, so that the
 * paste's return of the focus (activate a window, wait for the manager) meets each of them.
 *
 *   test_wm [--frames] [--focus normal|root|pointerroot] [--delay-ms N] [--ready-file PATH]
 *
 *   --frames        every client sits in a frame of its own: an override-redirect child of the
 *                   root (as some tiling managers make them), a 20 pixel title bar above the
 *                   client, a 2 pixel border
 *   --focus normal  (default) the activated client gets the X focus and is _NET_ACTIVE_WINDOW;
 *                   when nobody is to have it, the focus is parked on an override-redirect
 *                   InputOnly window of the manager's own and _NET_ACTIVE_WINDOW is None
 *   --focus root    the X focus always stays on the root window (keys go to the window under the
 *                   pointer) and _NET_ACTIVE_WINDOW always names the root; activation raises
 *   --focus pointerroot  _NET_ACTIVE_WINDOW names the activated client (None when nobody), but
 *                   the X focus is PointerRoot
 *   --delay-ms N    sleeps N ms before handling each event it answers (a map, configure or
 *                   activation request, a client's unmap or end): a busy manager whose every
 *                   answer comes late, in order
 *   --ready-file PATH  once it manages the screen, writes its check window id (decimal and a
 *                   line feed) to PATH (through PATH.tmp and a rename)
 *
 * SIGTERM ends it. It leaves _NET_SUPPORTING_WM_CHECK on the root, as a crashed manager does:
 * the check window it names is gone with the connection, which tells readers nobody manages.
 * Clients that set WM_TAKE_FOCUS get it (normal mode only); a client whose WM_HINTS input is
 * False gets only that message, and one with neither is never focused (ICCCM 4.1.7).
 *
 * Build: cc -O1 -o test_wm test_wm.c -lX11
 */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { TITLE = 20, BORDER = 2 };
enum { FOCUS_NORMAL, FOCUS_ROOT, FOCUS_POINTERROOT };

typedef struct Client {
    Window win, frame;        /* frame: 0 without --frames */
    int x, y, w, h, bw;       /* as the client asked; with a frame, the frame's corner is at x,y */
    int expect_unmaps;        /* unmaps our own reparenting causes: not a withdrawal */
    unsigned long focused_at; /* when it last got the focus (a counter); 0: never */
    struct Client *next;
} Client;

enum {
    NET_SUPPORTED, NET_SUPPORTING_WM_CHECK, NET_ACTIVE_WINDOW, NET_CLIENT_LIST, NET_WM_NAME,
    NET_WM_STATE, NET_WM_STATE_MODAL, UTF8_STRING, WM_STATE, WM_PROTOCOLS, WM_TAKE_FOCUS, ATOM_COUNT
};
static const char *atom_names[ATOM_COUNT] = {
    "_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST", "_NET_WM_NAME",
    "_NET_WM_STATE", "_NET_WM_STATE_MODAL", "UTF8_STRING", "WM_STATE", "WM_PROTOCOLS", "WM_TAKE_FOCUS",
};
static Atom atoms[ATOM_COUNT];

static Display *dpy;
static Window root, check_win, holder;
static Client *clients; /* in the order they were first managed, as _NET_CLIENT_LIST lists them */
static Client *focused;
static unsigned long focus_counter;
static int frames, mode = FOCUS_NORMAL;
static int other_wm;
static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static int on_start_error(Display *d, XErrorEvent *e) {
    (void)d;
    /* Only one client may select SubstructureRedirect on the root: the manager's. */
    if (e->error_code == BadAccess) other_wm = 1;
    return 0;
}

static int on_error(Display *d, XErrorEvent *e) {
    /* Clients vanish at any moment, between their event and our answer to it: requests about
     * their windows then fail, and that is no reason to stop managing the others. */
    if (e->error_code == BadWindow || e->error_code == BadMatch || e->error_code == BadDrawable) return 0;
    char text[128];
    XGetErrorText(d, e->error_code, text, sizeof text);
    fprintf(stderr, "test_wm: X error: %s (request %d.%d, resource 0x%lx)\n", text, e->request_code,
            e->minor_code, e->resourceid);
    return 0;
}

static Client *find(Window w) {
    for (Client *c = clients; c; c = c->next)
        if (c->win == w) return c;
    return NULL;
}

static Window outer(const Client *c) { return c->frame ? c->frame : c->win; }

static void set_window_prop(Window w, int prop, Window value) {
    XChangeProperty(dpy, w, atoms[prop], XA_WINDOW, 32, PropModeReplace, (unsigned char *)&value, 1);
}

static void update_client_list(void) {
    Window list[1024];
    int n = 0;
    for (Client *c = clients; c && n < 1024; c = c->next) list[n++] = c->win;
    XChangeProperty(dpy, root, atoms[NET_CLIENT_LIST], XA_WINDOW, 32, PropModeReplace, (unsigned char *)list, n);
}

static void set_wm_state(Window w, long state) {
    long data[2] = {state, None}; /* the state, and no icon window */
    XChangeProperty(dpy, w, atoms[WM_STATE], atoms[WM_STATE], 32, PropModeReplace, (unsigned char *)data, 2);
}

static int takes_input(Window w) {
    /* No hints, or hints without the input field, count as input True (ICCCM 4.1.7). */
    XWMHints *h = XGetWMHints(dpy, w);
    int input = !h || !(h->flags & InputHint) || h->input;
    if (h) XFree(h);
    return input;
}

static int has_protocol(Window w, Atom protocol) {
    Atom *list = NULL;
    int n = 0, found = 0;
    if (XGetWMProtocols(dpy, w, &list, &n)) {
        for (int i = 0; i < n; i++) found |= list[i] == protocol;
        XFree(list);
    }
    return found;
}

static int is_modal(Window w) {
    Atom type;
    int format, found = 0;
    unsigned long n = 0, left;
    unsigned char *data = NULL;
    if (XGetWindowProperty(dpy, w, atoms[NET_WM_STATE], 0, 64, False, XA_ATOM, &type, &format, &n, &left, &data) ==
            Success && data) {
        for (unsigned long i = 0; format == 32 && i < n; i++) found |= ((Atom *)data)[i] == atoms[NET_WM_STATE_MODAL];
        XFree(data);
    }
    return found;
}

/* The focus when no client is to have it, as each kind of manager leaves it. */
static void focus_nobody(void) {
    focused = NULL;
    if (mode == FOCUS_NORMAL) {
        XSetInputFocus(dpy, holder, RevertToPointerRoot, CurrentTime);
        set_window_prop(root, NET_ACTIVE_WINDOW, None);
    } else if (mode == FOCUS_ROOT) {
        XSetInputFocus(dpy, root, RevertToPointerRoot, CurrentTime);
        set_window_prop(root, NET_ACTIVE_WINDOW, root);
    } else {
        XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
        set_window_prop(root, NET_ACTIVE_WINDOW, None);
    }
}

/* Gives c the focus as the mode does; 0 when c takes no input at all (ICCCM "no input": it
 * neither takes the X focus nor asks for WM_TAKE_FOCUS), and then nothing changes. */
static int focus(Client *c, Time when) {
    int input = takes_input(c->win), take = has_protocol(c->win, atoms[WM_TAKE_FOCUS]);
    if (!input && !take) return 0;
    c->focused_at = ++focus_counter;
    focused = c;
    if (mode == FOCUS_ROOT) {
        XSetInputFocus(dpy, root, RevertToPointerRoot, CurrentTime);
        set_window_prop(root, NET_ACTIVE_WINDOW, root);
        return 1;
    }
    if (mode == FOCUS_POINTERROOT) {
        XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
        set_window_prop(root, NET_ACTIVE_WINDOW, c->win);
        return 1;
    }
    /* A globally active client (input False) sets the focus itself when asked; a locally active
     * one (input True) gets both. */
    if (input) XSetInputFocus(dpy, c->win, RevertToPointerRoot, CurrentTime);
    if (take) {
        XEvent m = {.xclient = {.type = ClientMessage, .window = c->win, .message_type = atoms[WM_PROTOCOLS],
                                .format = 32}};
        m.xclient.data.l[0] = (long)atoms[WM_TAKE_FOCUS];
        m.xclient.data.l[1] = (long)when;
        XSendEvent(dpy, c->win, False, NoEventMask, &m);
    }
    set_window_prop(root, NET_ACTIVE_WINDOW, c->win);
    return 1;
}

/* Tells a framed client where it is on the root: its real ConfigureNotify gives its place in
 * the frame (ICCCM 4.1.5). */
static void send_configure_notify(Client *c) {
    XConfigureEvent ce = {.type = ConfigureNotify, .display = dpy, .event = c->win, .window = c->win,
                          .x = c->x + BORDER, .y = c->y + BORDER + TITLE, .width = c->w, .height = c->h,
                          .border_width = c->bw, .above = None, .override_redirect = False};
    XSendEvent(dpy, c->win, False, StructureNotifyMask, (XEvent *)&ce);
}

static void place_frame(Client *c) {
    XMoveResizeWindow(dpy, c->frame, c->x, c->y, (unsigned)(c->w + 2 * c->bw), (unsigned)(c->h + 2 * c->bw + TITLE));
}

static Client *manage(Window w, const XWindowAttributes *wa) {
    Client *c = calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = (Client){.win = w, .x = wa->x, .y = wa->y, .w = wa->width, .h = wa->height, .bw = wa->border_width};
    /* Its own mask brings its unmap and destruction wherever it lies (in a frame, the root's
     * SubstructureNotify no longer does). */
    XSelectInput(dpy, w, StructureNotifyMask | PropertyChangeMask);
    if (frames) {
        XSetWindowAttributes fa = {.override_redirect = True, .background_pixel = BlackPixel(dpy, DefaultScreen(dpy)),
                                   .border_pixel = WhitePixel(dpy, DefaultScreen(dpy))};
        c->frame = XCreateWindow(dpy, root, c->x, c->y, 1, 1, BORDER, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWBorderPixel, &fa);
        place_frame(c);
        /* The client's own configure requests now come to us through its new parent. */
        XSelectInput(dpy, c->frame, SubstructureRedirectMask);
        /* If we end, the server puts the client back on the root and maps it. */
        XAddToSaveSet(dpy, w);
        /* Reparenting a mapped window unmaps it first: that unmap is ours, not a withdrawal. */
        if (wa->map_state != IsUnmapped) c->expect_unmaps++;
        XReparentWindow(dpy, w, c->frame, 0, TITLE);
        XMapWindow(dpy, c->frame);
        send_configure_notify(c);
    }
    Client **tail = &clients;
    while (*tail) tail = &(*tail)->next;
    *tail = c;
    update_client_list();
    return c;
}

static void unmanage(Client *c, int destroyed) {
    if (!destroyed) {
        set_wm_state(c->win, WithdrawnState);
        XSelectInput(dpy, c->win, NoEventMask);
        if (c->frame) {
            /* A withdrawn window goes back to the root where it was, for its next map. */
            XReparentWindow(dpy, c->win, root, c->x + BORDER, c->y + BORDER + TITLE);
            XRemoveFromSaveSet(dpy, c->win);
        }
    }
    if (c->frame) XDestroyWindow(dpy, c->frame);
    for (Client **p = &clients; *p; p = &(*p)->next)
        if (*p == c) {
            *p = c->next;
            break;
        }
    update_client_list();
    if (focused == c) {
        Client *next = NULL;
        for (Client *o = clients; o; o = o->next)
            if (o->focused_at && (!next || o->focused_at > next->focused_at)) next = o;
        if (!next || !focus(next, CurrentTime)) focus_nobody();
    }
    free(c);
}

/* The newest modal dialog a client has among the managed ones: a manager activates that one
 * in its place, since the client does not take input while the dialog is up. */
static Client *modal_transient_of(const Client *c) {
    Client *found = NULL;
    for (Client *o = clients; o; o = o->next) {
        Window parent = None;
        if (o != c && XGetTransientForHint(dpy, o->win, &parent) && parent == c->win && is_modal(o->win)) found = o;
    }
    return found;
}

static void on_map_request(Window w) {
    Client *c = find(w);
    if (!c) {
        XWindowAttributes wa;
        if (!XGetWindowAttributes(dpy, w, &wa)) return; /* gone already */
        if (wa.override_redirect) {
            XMapWindow(dpy, w);
            return;
        }
        if (!(c = manage(w, &wa))) return;
    }
    XMapWindow(dpy, w);
    set_wm_state(w, NormalState);
    XRaiseWindow(dpy, outer(c));
    focus(c, CurrentTime);
}

static void on_configure_request(const XConfigureRequestEvent *e) {
    XWindowChanges wc = {.x = e->x, .y = e->y, .width = e->width, .height = e->height,
                         .border_width = e->border_width, .sibling = e->above, .stack_mode = e->detail};
    Client *c = find(e->window);
    if (c) {
        if (e->value_mask & CWX) c->x = e->x;
        if (e->value_mask & CWY) c->y = e->y;
        if (e->value_mask & CWWidth) c->w = e->width;
        if (e->value_mask & CWHeight) c->h = e->height;
        if (e->value_mask & CWBorderWidth) c->bw = e->border_width;
    }
    /* Unmanaged windows (not mapped yet, as programs set them up) get exactly what they ask. */
    if (!c || !c->frame) {
        XConfigureWindow(dpy, e->window, (unsigned)e->value_mask, &wc);
        return;
    }
    place_frame(c);
    wc.width = c->w;
    wc.height = c->h;
    wc.border_width = c->bw;
    XConfigureWindow(dpy, c->win, CWWidth | CWHeight | CWBorderWidth, &wc);
    /* A sibling the client names is no sibling of its frame: only the plain restack is kept. */
    if (e->value_mask & CWStackMode) XConfigureWindow(dpy, c->frame, CWStackMode, &wc);
    send_configure_notify(c);
}

static void on_activate(Client *c, Time when) {
    XRaiseWindow(dpy, outer(c));
    Client *modal = modal_transient_of(c);
    if (modal) {
        XRaiseWindow(dpy, outer(modal));
        c = modal;
    }
    focus(c, when);
}

static void on_unmap(const XUnmapEvent *e) {
    Client *c = find(e->window);
    if (!c) return;
    /* A client that withdraws a window also sends a synthetic unmap to the root (ICCCM 4.1.4):
     * the only sign of it when the window was not mapped. */
    if (e->send_event) {
        unmanage(c, 0);
        return;
    }
    if (e->event != e->window) return; /* the root's copy of the one the client's mask brings */
    if (c->expect_unmaps > 0) {
        c->expect_unmaps--;
        return;
    }
    unmanage(c, 0);
}

static void handle(XEvent *ev) {
    Client *c;
    switch (ev->type) {
    case MapRequest:
        on_map_request(ev->xmaprequest.window);
        break;
    case ConfigureRequest:
        on_configure_request(&ev->xconfigurerequest);
        break;
    case ClientMessage:
        if (ev->xclient.message_type == atoms[NET_ACTIVE_WINDOW] && (c = find(ev->xclient.window)))
            on_activate(c, (Time)ev->xclient.data.l[1]);
        break;
    case UnmapNotify:
        on_unmap(&ev->xunmap);
        break;
    case DestroyNotify:
        if ((c = find(ev->xdestroywindow.window))) unmanage(c, 1);
        break;
    }
}

/* The events the manager answers: requests, activations, and the ends of its clients. The
 * notifications its own requests bring back are not among them. */
static int answers(const XEvent *ev) {
    switch (ev->type) {
    case MapRequest:
    case ConfigureRequest:
        return 1;
    case ClientMessage:
        return ev->xclient.message_type == atoms[NET_ACTIVE_WINDOW] && find(ev->xclient.window);
    case UnmapNotify:
        return find(ev->xunmap.window) && (ev->xunmap.send_event || ev->xunmap.event == ev->xunmap.window);
    case DestroyNotify:
        return find(ev->xdestroywindow.window) != NULL;
    }
    return 0;
}

static void adopt_existing(void) {
    Window r, p, *kids = NULL;
    unsigned n = 0;
    /* Nobody maps or unmaps meanwhile: each window is taken in as it is. */
    XGrabServer(dpy);
    if (XQueryTree(dpy, root, &r, &p, &kids, &n)) {
        for (unsigned i = 0; i < n; i++) {
            XWindowAttributes wa;
            if (kids[i] == check_win || kids[i] == holder) continue;
            if (!XGetWindowAttributes(dpy, kids[i], &wa) || wa.override_redirect || wa.map_state != IsViewable)
                continue;
            if (manage(kids[i], &wa)) set_wm_state(kids[i], NormalState);
        }
    }
    XUngrabServer(dpy);
    if (kids) XFree(kids);
    /* XQueryTree lists bottom to top: the topmost window that takes the focus gets it. */
    Client *top = NULL;
    for (Client *c = clients; c; c = c->next)
        if (takes_input(c->win) || has_protocol(c->win, atoms[WM_TAKE_FOCUS])) top = c;
    if (top) focus(top, CurrentTime);
}

static void set_up_ewmh(void) {
    check_win = XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0);
    set_window_prop(check_win, NET_SUPPORTING_WM_CHECK, check_win);
    XChangeProperty(dpy, check_win, atoms[NET_WM_NAME], atoms[UTF8_STRING], 8, PropModeReplace,
                    (const unsigned char *)"test_wm", 7);
    Atom supported[] = {atoms[NET_SUPPORTING_WM_CHECK], atoms[NET_ACTIVE_WINDOW], atoms[NET_CLIENT_LIST],
                        atoms[NET_WM_NAME]};
    XChangeProperty(dpy, root, atoms[NET_SUPPORTED], XA_ATOM, 32, PropModeReplace, (unsigned char *)supported, 4);
    update_client_list();
    if (mode == FOCUS_NORMAL) {
        /* Where the focus is parked while no client has it: off screen, never managed. */
        XSetWindowAttributes a = {.override_redirect = True};
        holder = XCreateWindow(dpy, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWOverrideRedirect, &a);
        XMapWindow(dpy, holder);
    }
    focus_nobody();
    /* Last: a reader that finds the check finds the rest set. */
    set_window_prop(root, NET_SUPPORTING_WM_CHECK, check_win);
}

static int write_ready_file(const char *path) {
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return 0;
    FILE *f = fopen(tmp, "w");
    if (!f) return 0;
    int ok = fprintf(f, "%lu\n", (unsigned long)check_win) > 0;
    ok = (fclose(f) == 0) && ok;
    return ok && rename(tmp, path) == 0;
}

static void pause_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (!stopping && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static int usage(void) {
    fprintf(stderr, "usage: test_wm [--frames] [--focus normal|root|pointerroot] [--delay-ms N] [--ready-file PATH]\n");
    return 2;
}

int main(int argc, char **argv) {
    long delay_ms = 0;
    const char *ready_file = NULL;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--frames") == 0) {
            frames = 1;
        } else if (strcmp(argv[i], "--focus") == 0 && i + 1 < argc) {
            const char *m = argv[++i];
            if (strcmp(m, "normal") == 0) mode = FOCUS_NORMAL;
            else if (strcmp(m, "root") == 0) mode = FOCUS_ROOT;
            else if (strcmp(m, "pointerroot") == 0) mode = FOCUS_POINTERROOT;
            else return usage();
        } else if (strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
            char *end;
            delay_ms = strtol(argv[++i], &end, 10);
            if (*end || end == argv[i] || delay_ms < 0) return usage();
        } else if (strcmp(argv[i], "--ready-file") == 0 && i + 1 < argc) {
            ready_file = argv[++i];
        } else {
            return usage();
        }
    }

    struct sigaction sa = {.sa_handler = on_signal}; /* no SA_RESTART: poll and nanosleep return */
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "test_wm: cannot open display %s\n", XDisplayName(NULL));
        return 1;
    }
    root = DefaultRootWindow(dpy);
    XSetErrorHandler(on_start_error);
    XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy, False);
    if (other_wm) {
        fprintf(stderr, "test_wm: another window manager is running\n");
        return 1;
    }
    XSetErrorHandler(on_error);
    XInternAtoms(dpy, (char **)atom_names, ATOM_COUNT, False, atoms);
    set_up_ewmh();
    adopt_existing();
    XSync(dpy, False);
    if (ready_file && !write_ready_file(ready_file)) {
        fprintf(stderr, "test_wm: cannot write %s\n", ready_file);
        return 1;
    }

    while (!stopping) {
        if (!XPending(dpy)) {
            /* The timeout bounds the wait when SIGTERM lands between the check and the poll. */
            struct pollfd pfd = {.fd = ConnectionNumber(dpy), .events = POLLIN};
            poll(&pfd, 1, 100);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        /* Only answers wait: were every event delayed, each answer would also wait for the
         * echoes (MapNotify, PropertyNotify, ConfigureNotify) of the answers before it, and
         * come a multiple of N ms late. */
        if (delay_ms && answers(&ev)) pause_ms(delay_ms);
        if (stopping) break;
        handle(&ev);
        /* Xlib sends its buffer only once the event queue is empty: behind a backlog the
         * answer would wait for the answers to all the events after it. */
        XFlush(dpy);
    }
    /* Destroys the check window and the frames; the save-set puts the clients back. */
    XCloseDisplay(dpy);
    return 0;
}
