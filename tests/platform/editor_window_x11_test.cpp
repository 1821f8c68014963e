#include "platform/editor_window.h"

#include "platform/main_loop.h"
#include "xvfb_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x11_close_request.h"

namespace kelp::bridge::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280;  // as xvfb_server.h starts it
constexpr int kScreenHeight = 800;
const char* const kCouldNotOpen = "Could not open a window for this plugin.";

// Runs the main loop until done() holds or the limit has passed; true when
// it held. The window code reads its X events only while the loop runs.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  bool held = false;
  bool quitting = false;
  const LoopHandle timer = addTimer(1ms, [&] {
    if (quitting) return;
    held = done();
    if (held || Clock::now() >= deadline) {
      quitting = true;
      quitMainLoop();
    }
  });
  runMainLoop();
  removeTimer(timer);
  return held;
}

// Runs the loop for a while, for checks that something does not happen.
void pumpFor(std::chrono::milliseconds span) {
  pumpUntil([] { return false; }, span);
}

// The display the window code will use (null: none). Only this thread reads
// the environment: the server's log reader does not.
void setDisplay(const char* display) {
  if (display)
    ::setenv("DISPLAY", display, 1);  // NOLINT(concurrency-mt-unsafe): see above
  else
    ::unsetenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): see above
}

// The one X server of this test process: the window code opens its
// connection once per process, on $DISPLAY, so every test here shares it.
const testing::XvfbServer& sharedServer() {
  static const testing::XvfbServer server;
  static const bool displaySet = [] {
    if (server.started()) setDisplay(server.display().c_str());
    return true;
  }();
  (void)displaySet;
  return server;
}

Window idOf(const EditorWindow& window) {
  return static_cast<Window>(reinterpret_cast<std::uintptr_t>(window.parentHandle()));
}

// The test's own connection, reading the windows as a window manager would.
class Observer {
 public:
  explicit Observer(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Observer() {
    if (display_) XCloseDisplay(display_);
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  bool connected() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // The property's bytes when it exists with that type.
  std::optional<std::string> text(Window window, const char* name, Atom type) const {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atom(name), 0, 4096, False, type, &actualType, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    std::optional<std::string> result;
    if (actualType == type && format == 8) result = std::string(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return result;
  }

  std::vector<Atom> atoms(Window window, const char* name) const {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> result;
    if (XGetWindowProperty(display_, window, atom(name), 0, 64, False, XA_ATOM, &actualType, &format, &count, &after,
                           &data) == Success &&
        actualType == XA_ATOM && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);  // Xlib hands format 32 out as longs
      result.assign(values, values + count);
    }
    if (data) XFree(data);
    return result;
  }

  std::optional<XSizeHints> normalHints(Window window) const {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied)) return std::nullopt;
    return hints;
  }

  // A top-level window of the server (a child of the root: there is no
  // window manager to reparent it). Asking never raises an X error.
  bool exists(Window window) const {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(display_, root(), &rootReturn, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) found = found || children[i] == window;
      if (children) XFree(children);
    }
    return found;
  }

  struct Geometry {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  std::optional<Geometry> geometry(Window window) const {
    if (!exists(window)) return std::nullopt;
    Window rootReturn = 0;
    Geometry g;
    unsigned border = 0, depth = 0;
    if (!XGetGeometry(display_, window, &rootReturn, &g.x, &g.y, &g.width, &g.height, &border, &depth))
      return std::nullopt;
    return g;
  }

  // What the window manager's close button sends.
  void sendDelete(Window window) const { testing::sendCloseRequest(display_, window); }

  // Takes the window manager's place: requests to the root come to us.
  void manageRoot() const {
    XSelectInput(display_, root(), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
  }

  // The client messages received so far, without waiting.
  std::vector<XClientMessageEvent>& clientMessages() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage) messages_.push_back(event.xclient);
    }
    return messages_;
  }

 private:
  Display* display_;
  std::vector<XClientMessageEvent> messages_;
};

// Our standard error goes into a file while it lives, to read what the
// window code logged.
class StderrCapture {
 public:
  StderrCapture()
      : path_((std::filesystem::temp_directory_path() / ("kelp-x11-log-" + std::to_string(::getpid()))).string()),
        saved_(::dup(2)) {
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t count(const std::string& what) const {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  int saved_;
};

class EditorWindowX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    KELP_SKIP_WITHOUT_XVFB();
    ASSERT_TRUE(sharedServer().started()) << sharedServer().error();
    ASSERT_TRUE(isMainThread());
    observer_ = std::make_unique<Observer>(sharedServer().display());
    ASSERT_TRUE(observer_->connected());
  }

  std::unique_ptr<EditorWindow> open(std::int32_t width, std::int32_t height, bool resizable = false,
                                     const std::string& title = "Kelp Gain") {
    std::string error;
    auto window = createEditorWindow(
        title, width, height, resizable, [this] { ++closes_; }, error);
    EXPECT_NE(window, nullptr) << error;
    if (window) {
      EXPECT_TRUE(pumpUntil([&] { return observer_->exists(idOf(*window)); }));
    }
    return window;
  }

  Observer& observer() { return *observer_; }
  int closes() const { return closes_; }

 private:
  std::unique_ptr<Observer> observer_;
  int closes_ = 0;
};

TEST_F(EditorWindowX11Test, ContentSizeBelowOneFallsBackPerSide) {
  struct Case {
    std::int32_t width, height;
    unsigned expectWidth, expectHeight;
  };
  for (const Case& c : {Case{0, -5, 640, 420}, Case{300, 0, 300, 420}, Case{-1, 200, 640, 200},
                        Case{500, 333, 500, 333}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    auto window = open(c.width, c.height);
    ASSERT_NE(window, nullptr);
    const auto geometry = observer().geometry(idOf(*window));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, c.expectWidth);
    EXPECT_EQ(geometry->height, c.expectHeight);
  }
}

TEST_F(EditorWindowX11Test, SaysItsHandleIsAnX11Window) {
  auto window = open(200, 100);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->handleKind(), WindowHandleKind::X11Window);
  EXPECT_NE(idOf(*window), 0u);
}

TEST_F(EditorWindowX11Test, TitleIsReadableInUtf8AndLatin1) {
  const std::string title = "Kelp Gain \xC3\xBC \xE2\x80\x94 \xE9\x9F\xB3";  // "Kelp Gain ü — 音"
  auto window = open(200, 100, false, title);
  ASSERT_NE(window, nullptr);
  const Window id = idOf(*window);
  const Atom utf8 = observer().atom("UTF8_STRING");
  EXPECT_TRUE(pumpUntil([&] { return observer().text(id, "_NET_WM_NAME", utf8) == title; }))
      << observer().text(id, "_NET_WM_NAME", utf8).value_or("(none)");
  // ISO Latin-1: the ü is one byte, the dash and the CJK character have no place in it.
  EXPECT_EQ(observer().text(id, "WM_NAME", XA_STRING), std::optional<std::string>("Kelp Gain \xFC ? ?"));
}

TEST_F(EditorWindowX11Test, AsksToBeToldOfTheCloseButtonAndNeverToStayAbove) {
  auto window = open(200, 100);
  ASSERT_NE(window, nullptr);
  const Window id = idOf(*window);
  window->show();
  EXPECT_TRUE(pumpUntil(
      [&] { return observer().atoms(id, "WM_PROTOCOLS") == std::vector<Atom>{observer().atom("WM_DELETE_WINDOW")}; }));
  EXPECT_TRUE(pumpUntil([&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(observer().display(), id, &attributes) && attributes.map_state == IsViewable;
  }));
  EXPECT_EQ(observer().atoms(id, "_NET_WM_STATE"), std::vector<Atom>{});
}

TEST_F(EditorWindowX11Test, FixedSizeUnlessResizableAndResizesWithItsHints) {
  for (const bool resizable : {false, true}) {
    SCOPED_TRACE(resizable ? "resizable" : "fixed");
    auto window = open(320, 240, resizable);
    ASSERT_NE(window, nullptr);
    const Window id = idOf(*window);
    window->setContentSize(410, 0);  // below 1 means 1
    ASSERT_TRUE(pumpUntil([&] {
      const auto g = observer().geometry(id);
      return g && g->width == 410 && g->height == 1;
    }));
    const auto hints = observer().normalHints(id);
    ASSERT_TRUE(hints);
    const bool fixed = (hints->flags & PMinSize) && (hints->flags & PMaxSize) && hints->min_width == hints->max_width &&
                       hints->min_height == hints->max_height;
    EXPECT_EQ(fixed, !resizable);
    if (!resizable) {
      EXPECT_EQ(hints->min_width, 410);
      EXPECT_EQ(hints->min_height, 1);
    }
  }
}

TEST_F(EditorWindowX11Test, ShowCentresOnTheScreenAndMaps) {
  auto window = open(400, 300);
  ASSERT_NE(window, nullptr);
  const Window id = idOf(*window);
  window->show();
  const Observer::Geometry centred{(kScreenWidth - 400) / 2, (kScreenHeight - 300) / 2, 400, 300};
  EXPECT_TRUE(pumpUntil([&] { return observer().geometry(id) == centred; }));
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(observer().display(), id, &attributes));
  EXPECT_EQ(attributes.map_state, IsViewable);
  const auto hints = observer().normalHints(id);
  ASSERT_TRUE(hints);
  EXPECT_TRUE((hints->flags & USPosition) && (hints->flags & PPosition));
  // Still fixed in size after the position joined the hints.
  EXPECT_TRUE((hints->flags & PMinSize) && hints->min_width == 400);

  // bringToFront raises it over another window (once the raise interval
  // allows) without moving it.
  Display* d = observer().display();
  XMoveWindow(d, id, 10, 20);
  const Window cover = XCreateSimpleWindow(d, observer().root(), 0, 0, 800, 600, 0, 0, 0);
  XMapWindow(d, cover);
  XSync(d, False);
  const auto onTop = [&] {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool top = false;
    if (XQueryTree(d, observer().root(), &rootReturn, &parent, &children, &count)) {
      top = count > 0 && children[count - 1] == id;  // bottom-most first
      if (children) XFree(children);
    }
    return top;
  };
  EXPECT_FALSE(onTop());
  EXPECT_TRUE(pumpUntil(
      [&] {
        window->bringToFront();
        return onTop();
      },
      kEditorRaiseInterval + 3s));
  EXPECT_EQ(observer().geometry(id), (Observer::Geometry{10, 20, 400, 300}));
  XDestroyWindow(d, cover);
  XSync(d, False);
}

// What a window manager is asked: focus on show, again from bringToFront
// only once the raise interval has passed, and never a state change (such as
// staying above).
TEST_F(EditorWindowX11Test, ShowAsksForTheFocusAndBringToFrontAtMostOnceAnInterval) {
  auto window = open(200, 100);
  ASSERT_NE(window, nullptr);
  const Window id = idOf(*window);
  observer().manageRoot();
  const Atom active = observer().atom("_NET_ACTIVE_WINDOW");
  const Atom state = observer().atom("_NET_WM_STATE");
  const auto count = [&](Atom type) {
    int n = 0;
    for (const XClientMessageEvent& m : observer().clientMessages())
      if (m.window == id && m.message_type == type && m.format == 32 && (type != active || m.data.l[0] == 1)) ++n;
    return n;
  };
  const auto shown = Clock::now();
  window->show();
  EXPECT_TRUE(pumpUntil([&] { return count(active) == 1; }));
  // A page asking again and again right away.
  for (int i = 0; i < 5; ++i) window->bringToFront();
  const bool withinTheInterval = Clock::now() - shown < kEditorRaiseInterval;
  pumpFor(100ms);
  if (withinTheInterval) {
    EXPECT_EQ(count(active), 1);
  }
  // Asked for as long as it takes, it comes again once the interval is over.
  EXPECT_TRUE(pumpUntil(
      [&] {
        window->bringToFront();
        return count(active) == 2;
      },
      kEditorRaiseInterval + 3s));
  EXPECT_GE(Clock::now() - shown, kEditorRaiseInterval);
  window->bringToFront();
  pumpFor(100ms);
  EXPECT_EQ(count(active), 2);
  EXPECT_EQ(count(state), 0);
}

TEST_F(EditorWindowX11Test, CloseButtonCallsBackOnceAndDestroyingAfterwardsNothingMore) {
  auto window = open(200, 100);
  ASSERT_NE(window, nullptr);
  const Window id = idOf(*window);
  window->show();
  observer().sendDelete(id);
  observer().sendDelete(id);  // an impatient window manager asks twice
  ASSERT_TRUE(pumpUntil([&] { return closes() >= 1; }));
  pumpFor(50ms);
  EXPECT_EQ(closes(), 1);
  // Gone from the screen at once, though its owner still holds it.
  XWindowAttributes attributes{};
  EXPECT_TRUE(pumpUntil([&] {
    return XGetWindowAttributes(observer().display(), id, &attributes) && attributes.map_state == IsUnmapped;
  }));
  window.reset();
  EXPECT_TRUE(pumpUntil([&] { return !observer().exists(id); }));
  EXPECT_EQ(closes(), 1);
}

TEST_F(EditorWindowX11Test, CallbackMayDestroyItsOwnWindow) {
  std::unique_ptr<EditorWindow> window;
  int calls = 0;
  std::string error;
  window = createEditorWindow(
      "Kelp Gain", 200, 100, false,
      [&] {
        ++calls;
        window.reset();
      },
      error);
  ASSERT_NE(window, nullptr) << error;
  const Window id = idOf(*window);
  window->show();
  ASSERT_TRUE(pumpUntil([&] { return observer().exists(id); }));
  observer().sendDelete(id);
  ASSERT_TRUE(pumpUntil([&] { return calls == 1 && !observer().exists(id); }));
  EXPECT_EQ(window, nullptr);
}

TEST_F(EditorWindowX11Test, DestroyingAnOpenWindowRemovesItWithoutTheCallback) {
  auto first = open(200, 100);
  auto second = open(200, 100);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first->show();
  second->show();
  const Window firstId = idOf(*first);
  const Window secondId = idOf(*second);
  first.reset();
  EXPECT_TRUE(pumpUntil([&] { return !observer().exists(firstId); }));
  EXPECT_TRUE(observer().exists(secondId));
  // The close button of the one left still reaches it, and only it.
  observer().sendDelete(secondId);
  EXPECT_TRUE(pumpUntil([&] { return closes() == 1; }));
  pumpFor(20ms);
  EXPECT_EQ(closes(), 1);
}

TEST_F(EditorWindowX11Test, XErrorsAreLoggedNotFatal) {
  auto window = open(200, 100);
  ASSERT_NE(window, nullptr);
  const Window id = idOf(*window);
  // Somebody else destroys it: what the window code does next fails in the server.
  XDestroyWindow(observer().display(), id);
  XSync(observer().display(), False);
  StderrCapture log;
  window->setContentSize(300, 200);
  EXPECT_TRUE(pumpUntil([&] { return log.count("[bridge host] X error: BadWindow") > 0; })) << log.text();
  window.reset();
  EXPECT_TRUE(pumpUntil([&] { return log.count("X error") >= 2; })) << log.text();
  // Still working.
  EXPECT_NE(open(200, 100), nullptr);
}

// --- In processes of their own: the connection and the availability check
// are made once per process.

// Runs body in a fresh copy of this test program (a threadsafe death test
// re-runs the test up to here); body returns what went wrong, empty for nothing.
void inFreshProcess(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = body();
        if (!failure.empty()) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(EditorWindowX11Alone, NoDisplayFailsWithTheSentence) {
  struct Case {
    const char* what;
    bool unset;
  };
  for (const Case& c : {Case{"DISPLAY unset", true}, Case{"DISPLAY nobody serves", false}}) {
    SCOPED_TRACE(c.what);
    const bool unset = c.unset;
    inFreshProcess([unset]() -> std::string {
      setDisplay(unset ? nullptr : testing::unservedDisplay().c_str());
      if (editorWindowsAvailable()) return "editorWindowsAvailable() is true";
      std::string error;
      if (createEditorWindow(
              "Kelp Gain", 0, 0, false, [] {}, error))
        return "a window was made";
      if (error != kCouldNotOpen) return "error \"" + error + "\"";
      // Asking again fails the same way.
      error.clear();
      if (createEditorWindow(
              "Kelp Gain", 0, 0, false, [] {}, error) ||
          error != kCouldNotOpen)
        return "second try";
      return "";
    });
  }
}

// The X server serves a few hundred clients in all: a host whose editors are
// closed gives its connection back, and opens another for its next window.
TEST(EditorWindowX11Alone, TheConnectionLastsOnlyWhileAWindowIsOpen) {
  KELP_SKIP_WITHOUT_XVFB();
  inFreshProcess([]() -> std::string {
    testing::XvfbServer server;
    if (!server.started()) return server.error();
    setDisplay(server.display().c_str());
    pumpFor(1ms);  // the main loop's own descriptors, made once
    const std::size_t before = openDescriptors();
    for (int round = 0; round < 2; ++round) {
      std::string error;
      auto first = createEditorWindow(
          "Kelp Gain", 0, 0, false, [] {}, error);
      const std::size_t withOne = openDescriptors();
      auto second = createEditorWindow(
          "Kelp Gain", 0, 0, false, [] {}, error);
      if (!first || !second) return "no window: " + error;
      first->show();
      second->show();
      if (withOne <= before) return "no connection";
      if (openDescriptors() != withOne) return "a second connection for the second window";
      first.reset();
      pumpFor(50ms);
      if (openDescriptors() != withOne) return "the connection went with a window still open";
      second.reset();
      if (!pumpUntil([&] { return openDescriptors() == before; })) return "the connection stayed open";
    }
    return "";
  });
}

TEST(EditorWindowX11Alone, AvailableWhenTheDisplayAnswersWithoutKeepingItOpen) {
  KELP_SKIP_WITHOUT_XVFB();
  inFreshProcess([]() -> std::string {
    testing::XvfbServer server;
    if (!server.started()) return server.error();
    setDisplay(server.display().c_str());
    const std::size_t before = openDescriptors();
    if (!editorWindowsAvailable()) return "editorWindowsAvailable() is false";
    if (openDescriptors() != before) return "the connection of the check stayed open";
    // Checked once: the answer stays when the display goes.
    server.stop();
    if (!editorWindowsAvailable()) return "the answer changed";
    return "";
  });
}

// The server ending while a window is open: one line on standard error, the
// process goes on, window operations do nothing and new windows fail.
TEST(EditorWindowX11Alone, ServerGoingAwayLeavesTheProcessRunning) {
  KELP_SKIP_WITHOUT_XVFB();
  inFreshProcess([]() -> std::string {
    testing::XvfbServer server;
    if (!server.started()) return server.error();
    setDisplay(server.display().c_str());
    int closes = 0;
    std::string error;
    auto window = createEditorWindow(
        "Kelp Gain", 0, 0, false, [&] { ++closes; }, error);
    if (!window) return "no window: " + error;
    window->show();
    pumpFor(20ms);

    std::optional<StderrCapture> log(std::in_place);
    const std::string lost = "lost the connection to the X display";

    server.stop();
    const bool noticed = pumpUntil([&] { return log->count(lost) > 0; });
    window->setContentSize(300, 200);
    window->show();
    window->bringToFront();
    std::string again;
    auto second = createEditorWindow(
        "Kelp Gain", 0, 0, false, [] {}, again);
    window.reset();
    pumpFor(50ms);

    const std::string text = log->text();
    const std::size_t lines = log->count(lost);
    log.reset();
    if (!noticed) return "the loss was not logged: " + text;
    if (lines != 1) return "logged " + std::to_string(lines) + " times: " + text;
    if (text.rfind("[bridge host] ", 0) != 0) return "log line without its prefix: " + text;
    if (second) return "a window was made without a server";
    if (again != kCouldNotOpen) return "error \"" + again + "\"";
    if (closes != 0) return "the close callback ran";
    return "";
  });
}

}  // namespace
}  // namespace kelp::bridge::platform
