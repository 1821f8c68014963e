#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelp::bridge::platform {

// What kind of native handle parentHandle() is; each plug-in format maps it to
// its own name for it.
enum class WindowHandleKind {
  X11Window,  // an X11 window id (Window, an XID), for a child window embedded in it
};

// A top-level window that holds one plug-in editor. Created hidden: the
// caller attaches the plug-in's view to parentHandle(), sizes it and calls
// show(). Every operation, and createEditorWindow, runs on the main thread;
// the close callback is called there too.
class EditorWindow {
 public:
  // Closes the window without calling its close callback.
  virtual ~EditorWindow() = default;
  // The native handle a plug-in view attaches to (on X11 the window id).
  virtual void* parentHandle() const = 0;
  // Resizes the content area (points; a size below 1 counts as 1).
  virtual void setContentSize(std::int32_t width, std::int32_t height) = 0;
  // Centres the window on its screen, raises it and asks for the focus.
  virtual void show() = 0;
  // Raises it and asks for the focus, without moving it; does nothing within
  // kEditorRaiseInterval of the last raise.
  virtual void bringToFront() = 0;
  // The kind of handle parentHandle() gives.
  virtual WindowHandleKind handleKind() const = 0;
};

// The shortest time between two raises of one editor window: a page that
// asks to open an editor again and again must not keep taking the keyboard
// from the application the user is typing in.
inline constexpr std::chrono::milliseconds kEditorRaiseInterval{1000};

// Main thread. A hidden window of the given content size (a width or height
// below 1 gives 640 x 420), titled in UTF-8, fixed in size unless resizable,
// stacked like any other window (never kept above the others).
// onClose runs once when the user closes the window (never for its
// destruction); the window is hidden then and waits for its owner to destroy
// it. Null with error set when no window can be made ("Could not open a
// window for this plugin." when the window system cannot be reached). The
// process keeps its connection to the window system only while it has a
// window.
std::unique_ptr<EditorWindow> createEditorWindow(const std::string& title, std::int32_t width, std::int32_t height,
                                                 bool resizable, std::function<void()> onClose, std::string& error);

// Any thread. Whether this build has editor windows and the process's
// environment reaches a window system; checked once (the first call), without
// keeping a connection open.
bool editorWindowsAvailable();

}  // namespace kelp::bridge::platform
