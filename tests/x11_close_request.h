#pragma once

// What a window manager sends when the user clicks a window's close button,
// for tests that play the window manager on their own X connection.

#include <X11/Xlib.h>

namespace kelp::bridge::testing {

inline void sendCloseRequest(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // No mask: the event goes to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace kelp::bridge::testing
