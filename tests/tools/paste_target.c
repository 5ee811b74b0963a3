/* A tiny X client that stands for the window a user pastes into.
 *
 *   paste_target RECORD_FILE [TITLE [child | dialog-for=<id> | transient-for=<id> | takes-focus=<path>]]
 *
 * With "child" the window keeps the keyboard focus in an input-only child window of its own (a
 * focus proxy, as some toolkits have): it passes the focus on to it each time it gets it, and
 * it takes part in the WM_TAKE_FOCUS protocol, answering a window manager's message by focusing
 * the child. The child takes the keys for it.
 * With "dialog-for=<id>" the window is a modal dialog of window <id> (WM_TRANSIENT_FOR and
 * _NET_WM_STATE_MODAL, set before it is mapped); with "transient-for=<id>" a dialog that is not
 * modal (a find window, say). With "takes-focus=<path>" it takes the focus itself (input hint
 * False and WM_TAKE_FOCUS: a window manager only offers it), and while <path> exists it holds
 * an offer back until the file is gone (a client slow to take it).
 * Environment: PASTE_DELAY_MS=<n> makes the window fetch the CLIPBOARD n ms after its paste key
 * (a busy application, one run over ssh -X); PASTE_NEVER=1 makes it never fetch (a terminal
 * that ignores the chord): it records "key <chord>" instead.
 * PASTE_TWICE=1 makes it fetch the CLIPBOARD a second time as soon as the first fetch came (an
 * application that reads the clipboard again for the same paste); both are recorded.
 * PASTE_AGAIN_MS=<n> makes it fetch the CLIPBOARD four more times after the first fetch of a
 * paste, n ms apart (an application that polls the clipboard); each is recorded.
 * PASTE_CHILD=<command> starts the command (through sh) as a child of the window's process when
 * it starts, such as a clipboard tool a window manager or a terminal runs.
 * PASTE_VIA_HELPER=1 makes it read the CLIPBOARD through a helper program it starts (xclip -o),
 * as some programs do, instead of over its own connection.
 * PASTE_STAMP=1 adds "at <us>" after each key and paste record, and an "ask" record with its own
 * "at <us>" when the window asks for the CLIPBOARD: the monotonic clock's time of the event in
 * microseconds (benchmarks).
 * Large texts come incrementally (INCR); they are recorded once whole.
 * It maps a normal window, and appends to RECORD_FILE one record per event, each a header line
 * and, for texts, exactly <n> raw bytes and a line feed:
 *   window <window id in decimal>\n           the window was created (first record)
 *   focus <window id in decimal>\n            the window got the keyboard focus
 *   paste <chord> <n>\n<bytes>\n              ctrl+v or ctrl+shift+v: the CLIPBOARD text received
 *   nopaste <chord>\n                         the chord came but nobody offered the CLIPBOARD
 *   key <chord>\n                             the chord came and was ignored (PASTE_NEVER)
 *   keyed <chord>\n                           the chord came; the fetch follows later (PASTE_DELAY_MS)
 *   type <n>\n<bytes>\n                       text of one ordinary key press (xdotool type)
 *   click <button>\n                          a mouse button was pressed in the window
 * Build: cc -O1 -o paste_target paste_target.c -lX11
 */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static FILE *out;
static int stamp;

static void stampNow(void) {
    if (!stamp) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fprintf(out, "at %lld\n", (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000);
    fflush(out);
}

static void record(const char *header, const unsigned char *bytes, long n) {
    fputs(header, out);
    if (bytes) {
        fwrite(bytes, 1, (size_t)n, out);
        fputc('\n', out);
    }
    fflush(out);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: paste_target RECORD_FILE [TITLE]\n");
        return 2;
    }
    out = fopen(argv[1], "ab");
    if (!out) return 1;
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) return 1;
    int screen = DefaultScreen(dpy);
    Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 40, 40, 400, 200, 1,
                                     BlackPixel(dpy, screen), WhitePixel(dpy, screen));
    XStoreName(dpy, win, argc > 2 ? argv[2] : "paste target");
    const char *mode = argc > 3 ? argv[3] : "";
    const char *hold = strncmp(mode, "takes-focus=", 12) == 0 ? mode + 12 : NULL;
    XWMHints hints = {.flags = InputHint, .input = hold ? False : True};
    XSetWMHints(dpy, win, &hints);
    Atom wmDelete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    Atom wmTakeFocus = XInternAtom(dpy, "WM_TAKE_FOCUS", False);
    int proxy = strcmp(mode, "child") == 0;
    Atom protocols[2] = {wmDelete, wmTakeFocus};
    XSetWMProtocols(dpy, win, protocols, proxy || hold ? 2 : 1);
    if (strncmp(mode, "transient-for=", 14) == 0) XSetTransientForHint(dpy, win, (Window)strtoul(mode + 14, NULL, 10));
    if (strncmp(mode, "dialog-for=", 11) == 0) {
        XSetTransientForHint(dpy, win, (Window)strtoul(mode + 11, NULL, 10));
        Atom modal = XInternAtom(dpy, "_NET_WM_STATE_MODAL", False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        (unsigned char *)&modal, 1);
    }
    long pid = (long)getpid();
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char *)&pid, 1);
    XSelectInput(dpy, win, KeyPressMask | ButtonPressMask | FocusChangeMask | StructureNotifyMask | PropertyChangeMask);
    Window child = 0;
    if (proxy) {
        /* Keys stop at the focus window: the child takes them, and they are recorded as the
         * window's own. */
        XSetWindowAttributes none = {0};
        child = XCreateWindow(dpy, win, 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &none);
        XSelectInput(dpy, child, KeyPressMask);
        XMapWindow(dpy, child);
    }
    XMapRaised(dpy, win);
    {
        char first[64];
        snprintf(first, sizeof first, "window %lu\n", (unsigned long)win);
        record(first, NULL, 0);
    }

    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom slot = XInternAtom(dpy, "VY_PASTE", False);
    char chord[32] = "";
    char header[96];

    int offered = 0; /* an offer of the focus held back while the hold file exists */
    Time offeredAt = CurrentTime;
    stamp = getenv("PASTE_STAMP") != NULL;
    const char *delayEnv = getenv("PASTE_DELAY_MS");
    const long delayMs = delayEnv ? atol(delayEnv) : 0;
    const int never = getenv("PASTE_NEVER") && strcmp(getenv("PASTE_NEVER"), "1") == 0;
    const int viaHelper = getenv("PASTE_VIA_HELPER") && strcmp(getenv("PASTE_VIA_HELPER"), "1") == 0;
    const int twice = getenv("PASTE_TWICE") && strcmp(getenv("PASTE_TWICE"), "1") == 0;
    int second = 0; /* the second fetch of PASTE_TWICE is under way */
    const long againMs = getenv("PASTE_AGAIN_MS") ? atol(getenv("PASTE_AGAIN_MS")) : 0;
    int again = 0;  /* fetches of PASTE_AGAIN_MS still to come for this paste */
    if (getenv("PASTE_CHILD") && fork() == 0) {
        execl("/bin/sh", "sh", "-c", getenv("PASTE_CHILD"), (char *)NULL);
        _exit(127);
    }
    Atom incr = XInternAtom(dpy, "INCR", False);
    long long fetchAt = -1;   /* monotonic ms at which a delayed fetch is due */
    Time fetchTime = CurrentTime;
    unsigned char *incrData = NULL;  /* an incremental transfer under way */
    long incrLen = 0;
    int incrOn = 0;
    for (;;) {
        if (fetchAt >= 0) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            long long now = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
            if (now >= fetchAt) {
                if (stamp) record("ask\n", NULL, 0);
                stampNow();
                XConvertSelection(dpy, clipboard, utf8, slot, win, fetchTime);
                XFlush(dpy);
                fetchAt = -1;
            } else if (!XPending(dpy)) {
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(ConnectionNumber(dpy), &fds);
                long long left = fetchAt - now;
                struct timeval tick = {(time_t)(left / 1000), (suseconds_t)((left % 1000) * 1000)};
                select(ConnectionNumber(dpy) + 1, &fds, NULL, NULL, &tick);
                continue;
            }
        }
        if (offered && access(hold, F_OK) != 0) {
            XSetInputFocus(dpy, win, RevertToParent, offeredAt);
            XFlush(dpy);
            offered = 0;
        }
        if (offered && !XPending(dpy)) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(dpy), &fds);
            struct timeval tick = {0, 20000};
            select(ConnectionNumber(dpy) + 1, &fds, NULL, NULL, &tick);
            continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        switch (ev.type) {
        case MappingNotify:
            XRefreshKeyboardMapping(&ev.xmapping);
            break;
        case FocusIn:
            if ((ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed) &&
                ev.xfocus.detail != NotifyInferior) {
                snprintf(header, sizeof header, "focus %lu\n", (unsigned long)win);
                record(header, NULL, 0);
                if (child) XSetInputFocus(dpy, child, RevertToParent, CurrentTime);
            }
            break;
        case KeyPress: {
            KeySym sym = XLookupKeysym(&ev.xkey, 0);
            if ((ev.xkey.state & ControlMask) && (sym == XK_v || sym == XK_V)) {
                stampNow();
                snprintf(chord, sizeof chord, "%s", (ev.xkey.state & ShiftMask) ? "ctrl+shift+v" : "ctrl+v");
                if (never) {
                    snprintf(header, sizeof header, "key %s\n", chord);
                    record(header, NULL, 0);
                } else if (viaHelper) {
                    FILE *helper = popen("xclip -selection clipboard -o", "r");
                    static unsigned char got[1 << 20];
                    long n = helper ? (long)fread(got, 1, sizeof got, helper) : 0;
                    if (helper) pclose(helper);
                    snprintf(header, sizeof header, "paste %s %ld\n", chord, n);
                    record(header, got, n);
                } else if (delayMs > 0) {
                    snprintf(header, sizeof header, "keyed %s\n", chord);
                    record(header, NULL, 0);
                    struct timespec ts;
                    clock_gettime(CLOCK_MONOTONIC, &ts);
                    fetchAt = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + delayMs;
                    fetchTime = ev.xkey.time;
                } else {
                    if (stamp) record("ask\n", NULL, 0);
                    stampNow();
                    XConvertSelection(dpy, clipboard, utf8, slot, win, ev.xkey.time);
                }
                break;
            }
            if (ev.xkey.state & ControlMask) break;
            char buf[32];
            KeySym ks;
            int n = XLookupString(&ev.xkey, buf, sizeof buf, &ks, NULL);
            if (n > 0 || ks > 0xff) {
                /* Keysyms beyond Latin-1 (xdotool maps them to spare keycodes) as UTF-8. */
                unsigned char u[8];
                long len = n;
                if (n <= 0 || (ks >= 0x1000100 && ks <= 0x110ffff)) {
                    unsigned long cp = ks >= 0x1000000 ? ks - 0x1000000 : 0;
                    if (!cp) break;
                    if (cp < 0x800) { u[0] = 0xC0 | (cp >> 6); u[1] = 0x80 | (cp & 63); len = 2; }
                    else if (cp < 0x10000) { u[0] = 0xE0 | (cp >> 12); u[1] = 0x80 | ((cp >> 6) & 63); u[2] = 0x80 | (cp & 63); len = 3; }
                    else { u[0] = 0xF0 | (cp >> 18); u[1] = 0x80 | ((cp >> 12) & 63); u[2] = 0x80 | ((cp >> 6) & 63); u[3] = 0x80 | (cp & 63); len = 4; }
                } else if (n == 1 && (unsigned char)buf[0] >= 0x80) {
                    /* Latin-1 byte from XLookupString -> UTF-8 */
                    unsigned c = (unsigned char)buf[0];
                    u[0] = 0xC0 | (c >> 6); u[1] = 0x80 | (c & 63); len = 2;
                } else {
                    memcpy(u, buf, (size_t)n);
                }
                if (len == 1 && u[0] == '\r') u[0] = '\n';
                snprintf(header, sizeof header, "type %ld\n", len);
                record(header, u, len);
            }
            break;
        }
        case ButtonPress:
            snprintf(header, sizeof header, "click %u\n", ev.xbutton.button);
            record(header, NULL, 0);
            break;
        case SelectionNotify: {
            if (ev.xselection.property == None) {
                snprintf(header, sizeof header, "nopaste %s\n", chord);
                record(header, NULL, 0);
                break;
            }
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char *data = NULL;
            XGetWindowProperty(dpy, win, slot, 0, 1L << 24, True, AnyPropertyType, &type, &format, &items, &after,
                               &data);
            if (type == incr) {
                /* Deleting the announcement (done above) asks for the first chunk. */
                if (data) XFree(data);
                incrOn = 1;
                incrLen = 0;
                free(incrData);
                incrData = NULL;
                break;
            }
            long n = data ? (long)(items * (unsigned long)(format / 8)) : 0;
            snprintf(header, sizeof header, "paste %s %ld\n", chord, n);
            record(header, data ? data : (unsigned char *)"", n);
            stampNow();
            if (twice && !second) {
                second = 1;
                XConvertSelection(dpy, clipboard, utf8, slot, win, CurrentTime);
            } else {
                second = 0;
            }
            if (againMs > 0) {
                again = again > 0 ? again - 1 : 4;
                if (again > 0) {
                    struct timespec ts;
                    clock_gettime(CLOCK_MONOTONIC, &ts);
                    fetchAt = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + againMs;
                    fetchTime = CurrentTime;
                }
            }
            if (data) XFree(data);
            break;
        }
        case PropertyNotify: {
            if (!incrOn || ev.xproperty.atom != slot || ev.xproperty.state != PropertyNewValue) break;
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char *data = NULL;
            XGetWindowProperty(dpy, win, slot, 0, 1L << 24, True, AnyPropertyType, &type, &format, &items, &after,
                               &data);
            long n = data ? (long)items : 0;
            if (n == 0) {
                snprintf(header, sizeof header, "paste %s %ld\n", chord, incrLen);
                record(header, incrData ? incrData : (unsigned char *)"", incrLen);
                stampNow();
                free(incrData);
                incrData = NULL;
                incrOn = 0;
            } else {
                incrData = realloc(incrData, (size_t)(incrLen + n));
                memcpy(incrData + incrLen, data, (size_t)n);
                incrLen += n;
            }
            if (data) XFree(data);
            break;
        }
        case ClientMessage:
            if ((Atom)ev.xclient.data.l[0] == wmDelete) {
                XCloseDisplay(dpy);
                return 0;
            }
            if (child && (Atom)ev.xclient.data.l[0] == wmTakeFocus)
                XSetInputFocus(dpy, child, RevertToParent, (Time)ev.xclient.data.l[1]);
            if (hold && (Atom)ev.xclient.data.l[0] == wmTakeFocus) {
                offered = 1;
                offeredAt = (Time)ev.xclient.data.l[1];
            }
            break;
        default:
            break;
        }
    }
}
