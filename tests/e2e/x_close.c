/* Asks an X window to close the way a window manager does (WM_DELETE_WINDOW). */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

/* Returns 2 on wrong usage, 1 without a display, and 0 without waiting to see whether the window
   closes. */
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: x_close <window id>\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "x_close: cannot open display\n");
        return 1;
    }
    /* Base 0 accepts decimal and 0x-prefixed hex, so "26" and "0x1a" name the same window. */
    Window w = (Window)strtoul(argv[1], NULL, 0);
    XEvent e = {0};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    /* With an empty event mask the server delivers the event to the client that created the
       window. */
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}
