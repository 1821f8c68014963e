#include "platform/editor_window.h"

#include "platform/main_loop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelp::bridge::platform {

namespace {

const char* const kCouldNotOpen = "Could not open a window for this plugin.";
constexpr std::int32_t kDefaultWidth = 640;
constexpr std::int32_t kDefaultHeight = 420;

// EWMH client message value: the request comes from an application.
constexpr long kSourceApplication = 1;

class X11EditorWindow;
using Clock = std::chrono::steady_clock;

// The process's one connection to the X server, opened with the first window
// and closed soon after the last one goes: the server serves a few hundred
// clients in all, and a host whose editor is closed must not keep one of
// them from the user's next application. Only the main thread touches it
// (Xlib calls its error handlers on the thread of the failing call, which is
// the main thread too), so it needs no lock.
struct Connection {
  Display* display = nullptr;
  // The server went away: the Display is never used again (Xlib allows
  // nothing after a fatal I/O error), and every window operation does nothing.
  bool dead = false;
  LoopHandle watch = 0;
  bool drainPosted = false;
  bool closePosted = false;
  std::map<Window, X11EditorWindow*> windows;  // the windows alive, to route their events

  Atom wmProtocols = None;
  Atom wmDeleteWindow = None;
  Atom netWmName = None;
  Atom utf8String = None;
  Atom netActiveWindow = None;
};

// Never destroyed: a window still open at exit must not find it gone.
Connection& connection() {
  static auto* instance = new Connection;
  return *instance;
}

// Atomic, unlike the Connection: the process-wide handler also runs for a
// plug-in's own connection, on a thread of the plug-in's.
std::atomic<XIOErrorHandler> previousIoErrorHandler{nullptr};
std::atomic<Display*> ourDisplay{nullptr};

// The process-wide fatal handler runs first: for our connection it only
// returns (Xlib's default would print and exit), so that the exit handler
// below decides; other connections (a plug-in's own) keep what they had.
int onIoError(Display* display) {
  if (display == ourDisplay.load()) return 0;
  const XIOErrorHandler previous = previousIoErrorHandler.load();
  return previous ? previous(display) : 0;
}

// Returning from here instead of exiting keeps the host, and the audio it
// processes, alive without the display.
void onIoErrorExit(Display* display, void* /*unused*/) {
  Connection& c = connection();
  if (display != c.display || c.dead) return;
  c.dead = true;
  unwatchFd(c.watch);
  c.watch = 0;
  std::fprintf(stderr, "[bridge host] lost the connection to the X display; plugin windows cannot be shown any more\n");
}

// Xlib's default handler exits on any protocol error, a plug-in's included.
int onXError(Display* display, XErrorEvent* event) {
  char text[256] = "";
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "[bridge host] X error: %s (request %d.%d, resource 0x%lx)\n", text, event->request_code,
               event->minor_code, event->resourceid);
  return 0;
}

void dispatch(const XEvent& event);

void drain() {
  Connection& c = connection();
  c.drainPosted = false;
  // The dead check comes first: XPending on a dead connection is not allowed.
  while (c.display && !c.dead && XPending(c.display) > 0) {
    XEvent event;
    XNextEvent(c.display, &event);
    dispatch(event);
  }
}

// Sends what an operation queued, and drains events soon after: replies read
// while writing can leave events in Xlib's queue with nothing left on the
// descriptor to wake the loop. Posted, not run here, so that a close
// callback never runs inside the caller's window operation.
void flushAndDrainSoon() {
  Connection& c = connection();
  if (c.dead) return;
  XFlush(c.display);
  if (c.dead || c.drainPosted) return;
  c.drainPosted = true;
  postToMain(drain);
}

bool ensureOpen() {
  Connection& c = connection();
  if (c.display) return !c.dead;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  c.display = display;
  ourDisplay = display;
  // Once per process: installed again, the previous handler would be our own.
  static const bool ioHandlerInstalled = [] {
    previousIoErrorHandler = XSetIOErrorHandler(onIoError);
    return true;
  }();
  (void)ioHandlerInstalled;
  XSetIOErrorExitHandler(display, onIoErrorExit, nullptr);
  XSetErrorHandler(onXError);

  const char* names[] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_NAME", "UTF8_STRING", "_NET_ACTIVE_WINDOW"};
  Atom atoms[5] = {};
  XInternAtoms(display, const_cast<char**>(names), 5, False, atoms);
  if (c.dead) return false;
  c.wmProtocols = atoms[0];
  c.wmDeleteWindow = atoms[1];
  c.netWmName = atoms[2];
  c.utf8String = atoms[3];
  c.netActiveWindow = atoms[4];

  c.watch = watchFd(ConnectionNumber(display), POLLIN, [](int, short) { drain(); });
  return true;
}

// Closes the connection when no window is left by the time the loop gets
// here (a plug-in that closes its editor and opens it again at once keeps
// it). A connection the server dropped stays as it is: Xlib allows nothing
// on it, not even closing it.
void closeWhenUnused() {
  Connection& c = connection();
  c.closePosted = false;
  if (!c.display || c.dead || !c.windows.empty()) return;
  unwatchFd(c.watch);
  c.watch = 0;
  ourDisplay = nullptr;
  Display* display = c.display;
  c.display = nullptr;
  XCloseDisplay(display);
}

// WM_NAME is ISO Latin-1 text (ICCCM); characters outside it, and bytes that
// are not UTF-8, become '?'. Window managers that read _NET_WM_NAME show the
// title as given.
std::string latin1Of(const std::string& utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > utf8.size()) {
      out.push_back('?');
      ++i;
      continue;
    }
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = valid && (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
    i += length;
  }
  return out;
}

class X11EditorWindow final : public EditorWindow {
 public:
  X11EditorWindow(Window window, std::int32_t width, std::int32_t height, bool resizable, std::function<void()> onClose)
      : window_(window), width_(width), height_(height), resizable_(resizable), onClose_(std::move(onClose)) {
    connection().windows[window_] = this;
  }

  ~X11EditorWindow() override {
    Connection& c = connection();
    c.windows.erase(window_);
    if (c.dead) return;
    XDestroyWindow(c.display, window_);
    flushAndDrainSoon();
    if (c.windows.empty() && !c.closePosted) {
      c.closePosted = true;
      postToMain(closeWhenUnused);
    }
  }

  X11EditorWindow(const X11EditorWindow&) = delete;
  X11EditorWindow& operator=(const X11EditorWindow&) = delete;

  void* parentHandle() const override {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window_));  // NOLINT(performance-no-int-to-ptr)
  }

  void setContentSize(std::int32_t width, std::int32_t height) override {
    Connection& c = connection();
    if (c.dead) return;
    width_ = width < 1 ? 1 : width;
    height_ = height < 1 ? 1 : height;
    XResizeWindow(c.display, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    writeSizeHints();
    flushAndDrainSoon();
  }

  void show() override {
    Connection& c = connection();
    if (c.dead) return;
    const int screen = DefaultScreen(c.display);
    x_ = (DisplayWidth(c.display, screen) - width_) / 2;
    y_ = (DisplayHeight(c.display, screen) - height_) / 2;
    if (x_ < 0) x_ = 0;
    if (y_ < 0) y_ = 0;
    placed_ = true;
    XMoveWindow(c.display, window_, x_, y_);
    writeSizeHints();
    raiseAndFocus();
  }

  void bringToFront() override {
    if (connection().dead) return;
    if (raisedAt_ && Clock::now() - *raisedAt_ < kEditorRaiseInterval) return;
    raiseAndFocus();
  }

  WindowHandleKind handleKind() const override { return WindowHandleKind::X11Window; }

  // Main thread, from the event drain: the user (through the window manager)
  // asked the window to close.
  void userClosed() {
    if (!onClose_) return;  // once only, however often the window manager asks
    // Moved out first: the callback may well destroy this window.
    std::function<void()> onClose = std::move(onClose_);
    onClose_ = nullptr;
    Connection& c = connection();
    XUnmapWindow(c.display, window_);
    flushAndDrainSoon();
    onClose();
  }

  // Everything the window manager reads before the window is first mapped.
  void describe(const std::string& title) {
    Connection& c = connection();
    const std::string latin1 = latin1Of(title);
    XChangeProperty(c.display, window_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
    XChangeProperty(c.display, window_, c.netWmName, c.utf8String, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XClassHint classHint;
    classHint.res_name = const_cast<char*>("kelp-plugin-bridge");
    classHint.res_class = const_cast<char*>("KelpPluginBridge");
    XSetClassHint(c.display, window_, &classHint);
    XWMHints wmHints{};
    wmHints.flags = InputHint | StateHint;
    wmHints.input = True;
    wmHints.initial_state = NormalState;
    XSetWMHints(c.display, window_, &wmHints);
    Atom deleteWindow = c.wmDeleteWindow;
    XSetWMProtocols(c.display, window_, &deleteWindow, 1);
    // No _NET_WM_STATE_ABOVE: a window kept above every other would cover
    // the user's other applications for as long as it is open.
    writeSizeHints();
  }

 private:
  void writeSizeHints() {
    Connection& c = connection();
    XSizeHints hints{};
    if (!resizable_) {
      hints.flags |= PMinSize | PMaxSize;
      hints.min_width = hints.max_width = width_;
      hints.min_height = hints.max_height = height_;
    }
    if (placed_) {
      // Without these a window manager places the window itself.
      hints.flags |= USPosition | PPosition;
      hints.x = x_;
      hints.y = y_;
    }
    XSetWMNormalHints(c.display, window_, &hints);
  }

  // An EWMH request about this window, to the window manager.
  void sendToRoot(Atom type, std::initializer_list<long> data) {
    Connection& c = connection();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    int i = 0;
    for (const long value : data) event.xclient.data.l[i++] = value;
    XSendEvent(c.display, DefaultRootWindow(c.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
  }

  void raiseAndFocus() {
    Connection& c = connection();
    raisedAt_ = Clock::now();
    XMapRaised(c.display, window_);
    // No timestamp of a user action to give, and no window of ours active.
    sendToRoot(c.netActiveWindow, {kSourceApplication, CurrentTime, 0});
    flushAndDrainSoon();
  }

  const Window window_;
  std::int32_t width_;
  std::int32_t height_;
  const bool resizable_;
  bool placed_ = false;  // show() has chosen a position
  int x_ = 0;
  int y_ = 0;
  std::optional<Clock::time_point> raisedAt_;  // the last raise, for bringToFront's interval
  std::function<void()> onClose_;              // empty once called
};

void dispatch(const XEvent& event) {
  Connection& c = connection();
  if (event.type != ClientMessage || event.xclient.message_type != c.wmProtocols ||
      static_cast<Atom>(event.xclient.data.l[0]) != c.wmDeleteWindow)
    return;
  const auto it = c.windows.find(event.xclient.window);
  if (it != c.windows.end()) it->second->userClosed();
}

}  // namespace

std::unique_ptr<EditorWindow> createEditorWindow(const std::string& title, std::int32_t width, std::int32_t height,
                                                 bool resizable, std::function<void()> onClose, std::string& error) {
  // Xlib on one connection from several threads would need locking this
  // code does not do; callers keep windows on the main thread.
  if (!isMainThread() || !ensureOpen()) {
    error = kCouldNotOpen;
    return nullptr;
  }
  Connection& c = connection();
  const std::int32_t w = width >= 1 ? width : kDefaultWidth;
  const std::int32_t h = height >= 1 ? height : kDefaultHeight;
  const int screen = DefaultScreen(c.display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(c.display, screen);
  const Window window =
      XCreateWindow(c.display, RootWindow(c.display, screen), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                    0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  auto editorWindow = std::make_unique<X11EditorWindow>(window, w, h, resizable, std::move(onClose));
  editorWindow->describe(title);
  flushAndDrainSoon();
  if (c.dead) {
    error = kCouldNotOpen;
    return nullptr;
  }
  return editorWindow;
}

bool editorWindowsAvailable() {
  // Once per process: the answer goes into every hello, and a connection
  // attempt to an unreachable display can take a while.
  static const bool available = [] {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
  }();
  return available;
}

}  // namespace kelp::bridge::platform
