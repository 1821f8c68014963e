// The size of an X11 UI's widget, asked of the X server.

#include "plugins/lv2/lv2_editor.h"

#include <X11/Xlib.h>

#include <cstdint>

namespace kelp::bridge {

bool lv2WidgetSize(void* widgetHandle, int& width, int& height) {
  const auto widget = static_cast<Window>(reinterpret_cast<std::uintptr_t>(widgetHandle));
  if (widget == 0) return false;
  // A connection of its own: the windows' one is the platform's.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned w = 0;
  unsigned h = 0;
  unsigned border = 0;
  unsigned depth = 0;
  const bool ok = XGetGeometry(display, widget, &root, &x, &y, &w, &h, &border, &depth) != 0;
  XCloseDisplay(display);
  if (!ok || w < 1 || h < 1) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

}  // namespace kelp::bridge
