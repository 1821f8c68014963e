#pragma once

// What a window manager sends when the user clicks a window's close button,
// for tests that play the window manager on their own X connection.

#include <X11/Xlib.h>

namespace kelp::bridge::testing {

// A window that another process destroys between two clicks is gone by the
// second one: the server answers that send with BadWindow, which Xlib's
// default handler would turn into the end of the test process. The request
// is then simply lost, as a window manager's would be.
inline int ignoreGoneWindow(Display* /*display*/, XErrorEvent* error) { return error->error_code == BadWindow ? 0 : 1; }

inline void sendCloseRequest(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSync(display, False);  // errors of earlier requests still meet the previous handler
  const XErrorHandler previous = XSetErrorHandler(ignoreGoneWindow);
  // No mask: the event goes to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);  // this request's answer arrives before the handler goes
  XSetErrorHandler(previous);
}

}  // namespace kelp::bridge::testing
