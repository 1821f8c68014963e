// LV2 editors through the whole bridge: a real broker that scans our UI
// probe's bundle, a host child that loads it and opens its X11 UI on an X
// server of the test's own, and the transport's own client.

#include "bridge_client.h"
#include "broker_process.h"

#include <gtest/gtest.h>

// Only a build with LV2 and X11 editor windows has the probe (and these tests).
#if defined(KELP_TEST_LV2_DIR) && KELP_TEST_LV2_UI_PROBE && KELP_TEST_X11

#include "fixtures/lv2/ui_probe/ui_probe_ids.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "xvfb_server.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "x11_close_request.h"

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
using testing::BrokerProcess;
using testing::Clock;
using testing::TempDir;
namespace fx = lv2fixtures;

constexpr auto kWait = 20s;

class Lv2EditorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KELP_SKIP_WITHOUT_XVFB();
    ::signal(SIGPIPE, SIG_IGN);
    xvfb_ = std::make_unique<testing::XvfbServer>();
    ASSERT_TRUE(xvfb_->started()) << xvfb_->error();
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
    // This connection reads other clients' windows, which come and go
    // between its requests: a window gone reads as nothing.
    previousHandler_ = XSetErrorHandler(testing::ignoreGoneWindow);

    const std::string folder = dir_ / "lv2";
    std::filesystem::create_directories(folder);
    const std::filesystem::path probe =
        std::filesystem::path(KELP_TEST_LV2_DIR) / (std::string(fx::kUiProbeBundle) + ".lv2");
    std::filesystem::create_directory_symlink(probe, std::filesystem::path(folder) / probe.filename());
    broker_ = std::make_unique<BrokerProcess>(
        std::vector<std::string>{"--dev", "--scan-paths-only", "--lv2-path", folder},
        std::map<std::string, std::optional<std::string>>{{"KELP_BRIDGE_CACHE_DIR", dir_ / "cache"},
                                                          {"KELP_BRIDGE_TOKEN", std::string(testing::kTestToken)},
                                                          {"DISPLAY", xvfb_->display()},
                                                          {fx::kUiProbeLogVariable, logPath()},
                                                          {fx::kUiProbeModeVariable, std::nullopt}});
    const int port = testing::announcedPort(broker_->firstLine());
    broker_->drainStderr();
    std::string error;
    ASSERT_GE(port, 0);
    ASSERT_TRUE(client_.connect(port, error)) << error;
    ASSERT_TRUE(client_.hello());
    const Json scanned = client_.call({{"cmd", "scan"}}, 60s);
    ASSERT_EQ(scanned.value("ok", false), true) << scanned;
  }

  void TearDown() override {
    try {
      client_.close();
    } catch (...) {}
    if (broker_) {
      broker_->closeStdin();
      broker_->wait();
    }
    if (display_) XCloseDisplay(display_);
    XSetErrorHandler(previousHandler_);
  }

  std::string logPath() const { return dir_ / "ui.log"; }
  long logged(const std::string& line) const {
    std::ifstream in(logPath());
    long count = 0;
    for (std::string l; std::getline(in, l);) count += l == line ? 1 : 0;
    return count;
  }

  // Waits, reading the server's state, until pred holds or the limit passes.
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      XSync(display_, False);
      if (pred()) return true;
      if (Clock::now() > deadline) return false;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  std::vector<Window> children(Window w) const {
    Window root = 0;
    Window parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, w, &root, &parent, &kids, &n) != 0 && kids) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  }
  std::string title(Window w) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return out;
  }
  // Our editor windows of that title (top-level: there is no window manager).
  std::vector<Window> byTitle(const std::string& text) const {
    std::vector<Window> found;
    for (Window w : children(DefaultRootWindow(display_)))
      if (title(w) == text) found.push_back(w);
    return found;
  }
  std::pair<int, int> size(Window w) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, w, &a) == 0) return {0, 0};
    return {a.width, a.height};
  }

  std::unique_ptr<testing::XvfbServer> xvfb_;
  Display* display_ = nullptr;
  XErrorHandler previousHandler_ = nullptr;
  TempDir dir_;
  std::unique_ptr<BrokerProcess> broker_;
  BridgeClient client_;
};

TEST_F(Lv2EditorE2E, TheProbesUiOpensEmbeddedReportsItsWriteAndTheUsersClose) {
  const Json list = client_.call({{"cmd", "list"}});
  const auto& plugins = list["plugins"];
  const auto listed =
      std::find_if(plugins.begin(), plugins.end(), [](const Json& p) { return p.value("uid", "") == fx::kUiProbeUri; });
  ASSERT_NE(listed, plugins.end()) << list;
  EXPECT_EQ(listed->value("hasEditor", false), true) << *listed;

  const Json loaded = client_.call({{"cmd", "load"},
                                    {"plugin", {{"format", "lv2"}, {"uid", fx::kUiProbeUri}}},
                                    {"sampleRate", 48000},
                                    {"maxBlock", 256},
                                    {"channels", 1}},
                                   30s);
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  const std::string name = "Kelp LV2 UI Probe \xE2\x80\x94 editor";
  const Json opened = client_.call({{"cmd", "openEditor"}, {"instance", id}, {"title", name}}, 40s);
  ASSERT_EQ(opened.value("ok", false), true) << opened;

  // Our window, titled as asked, holds the UI's window at the size it asked for.
  Window window = 0;
  ASSERT_TRUE(waitUntil([&] {
    const auto found = byTitle(name);
    window = found.size() == 1 && children(found[0]).size() == 1 ? found[0] : 0;
    return window != 0;
  }));
  EXPECT_EQ(size(children(window)[0]), std::make_pair(fx::kUiProbeWidth, fx::kUiProbeHeight));
  EXPECT_EQ(size(window), std::make_pair(fx::kUiProbeWidth, fx::kUiProbeHeight));

  // The UI's write on its first idle call, as the client hears it: the level
  // normalised over its range of 0..1.
  auto changed = client_.event([](const Json& e) { return e.value("event", "") == "paramChanged"; }, kWait);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Json{{"type", "event"},
                            {"event", "paramChanged"},
                            {"instance", id},
                            {"param", fx::kUiProbePortLevel},
                            {"value", fx::kUiProbeWrite}}));
  // The value the client sets reaches the UI.
  const Json set =
      client_.call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kUiProbePortLevel}, {"value", 0.5}});
  ASSERT_EQ(set.value("ok", false), true) << set;
  EXPECT_TRUE(waitUntil([&] { return logged("port 2 0.5") == 1; }));

  // The user's close: one editorClosed, and the host ends the UI.
  testing::sendCloseRequest(display_, window);
  testing::sendCloseRequest(display_, window);
  XFlush(display_);
  auto closed = client_.event([](const Json& e) { return e.value("event", "") == "editorClosed"; }, kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (Json{{"type", "event"}, {"event", "editorClosed"}, {"instance", id}}));
  EXPECT_TRUE(waitUntil([&] { return logged("cleanup") == 1; }));
  EXPECT_TRUE(waitUntil([&] { return byTitle(name).empty(); }));
  // A request answered after that shows every event sent before it.
  ASSERT_EQ(client_.call({{"cmd", "params"}, {"instance", id}}).value("ok", false), true);
  const auto events = client_.events();
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(), [](const Json& e) { return e.value("event", "") == "editorClosed"; }),
      1);
}

}  // namespace
}  // namespace kelp::bridge

#endif
