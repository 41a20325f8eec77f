/* Redraws per second of an X window, as the X server saw them: every rectangle the server
 * reports damaged on the window, gathered into bursts (a redraw can arrive as several
 * rectangles within a few milliseconds), a burst counted as a redraw when it covers at least a
 * fifth of the window (a picture drawn again, not a meter or a blinking cursor). Burst edges are
 * found on the server's timestamps, so a counter that is scheduled late merges nothing.
 *
 * Usage: redraws WINDOW SECONDS
 * Prints "REDRAWS BURSTS": redraws per second, and bursts of any size per second.
 * With BM_REDRAW_TRACE=FILE, each damage is also appended to FILE as "SERVER_MS X Y WIDTH HEIGHT":
 * frames that reach the server unevenly (a long one, then one right after it) show there.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kBurstGapMs = 4 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: redraws WINDOW SECONDS\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "redraws: cannot open the display\n");
        return 1;
    }
    const Window w = (Window)strtoul(argv[1], NULL, 0);
    const double seconds = atof(argv[2]);
    int eventBase = 0, errorBase = 0;
    XWindowAttributes a;
    if (!XDamageQueryExtension(d, &eventBase, &errorBase) || !XGetWindowAttributes(d, w, &a) || seconds <= 0) {
        fprintf(stderr, "redraws: no damage extension, no window %s, or no time to count\n", argv[1]);
        return 1;
    }
    const double bigArea = (double)a.width * a.height / 5;
    XDamageCreate(d, w, XDamageReportRawRectangles);
    FILE* trace = getenv("BM_REDRAW_TRACE") ? fopen(getenv("BM_REDRAW_TRACE"), "a") : NULL;
    XSync(d, False);

    long redraws = 0, bursts = 0;
    double area = 0;  /* of the burst being gathered */
    Time last = 0;
    int gathering = 0;  /* a burst has begun */
    const double start = now();
    while (now() - start < seconds) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != eventBase + XDamageNotify) continue;
            const XDamageNotifyEvent* de = (const XDamageNotifyEvent*)&e;
            if (gathering && de->timestamp - last > kBurstGapMs) {
                ++bursts;
                redraws += area >= bigArea;
                area = 0;
            }
            gathering = 1;
            area += (double)de->area.width * de->area.height;
            if (trace) fprintf(trace, "%lu %d %d %d %d\n", (unsigned long)de->timestamp, de->area.x, de->area.y, de->area.width, de->area.height);
            last = de->timestamp;
        }
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 5);
    }
    if (gathering) {
        ++bursts;
        redraws += area >= bigArea;
    }
    printf("%.1f %.1f\n", (double)redraws / seconds, (double)bursts / seconds);
    XCloseDisplay(d);
    return 0;
}
