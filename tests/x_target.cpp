// A test window for screen sharing: covers the whole X screen with a known pattern and writes
// every button, motion and key event it receives to a log, one line each, flushed at once:
//   <monotonic seconds> ready <width> <height>
//   <monotonic seconds> press|release <button> <x> <y>
//   <monotonic seconds> motion <x> <y>
//   <monotonic seconds> key press|release <keysym hex> "<text>"
// The pattern is the screen's quarters: top-left red, top-right green, bottom-left blue,
// bottom-right white. The seconds are CLOCK_MONOTONIC, the clock of the whole machine, so that a
// script can time what it sent against what arrived.
//
// Usage: x_target LOG_FILE   (the display is $DISPLAY; ends on SIGTERM)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdio>

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void paint(Display* d, Window w, GC gc, int width, int height) {
    const struct {
        int x, y;
        unsigned long pixel;
    } quarters[] = {{0, 0, 0xff0000},
                    {width / 2, 0, 0x00ff00},
                    {0, height / 2, 0x0000ff},
                    {width / 2, height / 2, 0xffffff}};
    for (const auto& q : quarters) {
        XSetForeground(d, gc, q.pixel);
        XFillRectangle(d, w, gc, q.x, q.y, static_cast<unsigned>(width - width / 2),
                       static_cast<unsigned>(height - height / 2));
    }
    XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x_target LOG_FILE\n");
        return 2;
    }
    FILE* log = std::fopen(argv[1], "w");
    if (!log) return 1;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x_target: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    const int width = DisplayWidth(d, screen);
    const int height = DisplayHeight(d, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;  // no window manager decides where it goes
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            KeyPressMask | KeyReleaseMask;
    Window w = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    GC gc = XCreateGC(d, w, 0, nullptr);
    XMapRaised(d, w);
    bool ready = false;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        switch (e.type) {
            case Expose:
                if (e.xexpose.count != 0) break;
                paint(d, w, gc, width, height);
                if (!ready) {
                    // Keys go to the window that has the focus, whatever the pointer does.
                    XSetInputFocus(d, w, RevertToParent, CurrentTime);
                    XSync(d, False);
                    std::fprintf(log, "%.6f ready %d %d\n", now(), width, height);
                    ready = true;
                }
                break;
            case ButtonPress:
            case ButtonRelease:
                std::fprintf(log, "%.6f %s %u %d %d\n", now(),
                             e.type == ButtonPress ? "press" : "release", e.xbutton.button,
                             e.xbutton.x_root, e.xbutton.y_root);
                break;
            case MotionNotify:
                std::fprintf(log, "%.6f motion %d %d\n", now(), e.xmotion.x_root, e.xmotion.y_root);
                break;
            case KeyPress:
            case KeyRelease: {
                char text[16] = {};
                KeySym keysym = 0;
                const int n = XLookupString(&e.xkey, text, sizeof text - 1, &keysym, nullptr);
                text[n > 0 ? n : 0] = 0;
                for (char* c = text; *c; ++c)
                    if (*c < 0x20 || *c == '"') *c = '?';
                std::fprintf(log, "%.6f key %s %lx \"%s\"\n", now(),
                             e.type == KeyPress ? "press" : "release",
                             static_cast<unsigned long>(keysym), text);
                break;
            }
            default:
                break;
        }
        std::fflush(log);
    }
}
