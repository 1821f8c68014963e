// Plug-in editor windows through the whole bridge: a real broker executable
// and host children on an X server of the test's own (Xvfb), our test gain's
// small editor and ZamComp's OpenGL one. The test reads the windows over a
// connection of its own, as a window manager would, and acts on them as a
// user would (close requests, clicks).

#include "bridge_client.h"
#include "broker_process.h"
#include "fixtures/fixture_ids.h"
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "kelp_build_config.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if KELP_TEST_X11
#include "x11_close_request.h"
#include "xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#endif

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
using testing::BrokerProcess;
using testing::Clock;
using testing::TempDir;
namespace fx = fixtures;

constexpr auto kWait = 20s;
constexpr const char* kZamComp = "/usr/lib/vst3/ZamComp.vst3";

using Env = std::map<std::string, std::optional<std::string>>;

// A broker over our effects bundle (and other bundles by absolute path),
// started with the environment given on top of ours, and one client past its
// hello that has scanned.
class EditorBridge {
 public:
  EditorBridge(Env env, const std::vector<std::string>& moreBundles = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string folder = dir_ / "bundles";
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> bundles{std::filesystem::path(KELP_TEST_VST3_DIR) /
                                               (std::string(fx::kEffectsBundle) + ".vst3")};
    for (const auto& b : moreBundles) bundles.emplace_back(b);
    for (const auto& b : bundles) std::filesystem::create_directory_symlink(b, folder + "/" + b.filename().string());
    env["KELP_BRIDGE_CACHE_DIR"] = dir_ / "cache";
    env["KELP_BRIDGE_TOKEN"] = std::string(testing::kTestToken);
    env[fx::kEditorLogVariable] = logPath();
    broker_ = std::make_unique<BrokerProcess>(
        std::vector<std::string>{"--dev", "--scan-paths-only", "--vst3-path", folder}, env);
    port_ = testing::announcedPort(broker_->firstLine());
    broker_->drainStderr();
    std::string error;
    if (port_ < 0 || !client.connect(port_, error)) return;
    client.sendText(toJsonText({{"type", "hello"}, {"protocol", kBridgeProtocol}, {"token", testing::kTestToken}}));
    hello = client.nextJson(kWait);
    if (!hello.value("ok", false)) return;
    ok_ = client.call({{"cmd", "scan"}}, 60s).value("ok", false);
  }
  // The goodbye is a courtesy: what it throws stays here.
  ~EditorBridge() {
    try {
      client.close();
    } catch (...) {}
    broker_->closeStdin();
    broker_->wait();
  }
  EditorBridge(const EditorBridge&) = delete;
  EditorBridge& operator=(const EditorBridge&) = delete;

  bool ok() const { return ok_; }
  std::string logPath() const { return dir_ / "editor.log"; }

  // Another client of the same bridge, past its hello.
  bool connectAnother(BridgeClient& other) const {
    std::string error;
    return port_ > 0 && other.connect(port_, error) && other.hello();
  }

  // The editor's log lines so far.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  long logCount(const std::string& line) const {
    const auto lines = log();
    return std::count(lines.begin(), lines.end(), line);
  }

  // Loads a plug-in for 48 kHz stereo blocks of up to 512 frames; its
  // instance id, or 0.
  std::uint32_t load(const std::string& uid) { return load(client, uid); }
  static std::uint32_t load(BridgeClient& on, const std::string& uid) {
    const Json loaded = on.call({{"cmd", "load"},
                                 {"plugin", {{"format", "vst3"}, {"uid", uid}}},
                                 {"sampleRate", 48000},
                                 {"maxBlock", 512},
                                 {"channels", 2}},
                                60s);
    return loaded.value("ok", false) ? loaded["instance"].get<std::uint32_t>() : 0;
  }

  // The uid of the catalogue's plug-in with this name, or "".
  std::string uidOf(const std::string& name) {
    const Json list = client.call({{"cmd", "list"}});
    for (const Json& p : list.value("plugins", Json::array()))
      if (p.value("name", "") == name) return p.value("uid", "");
    return "";
  }

  Json openEditor(std::uint32_t id, const std::string& title) { return openEditor(client, id, title); }
  static Json openEditor(BridgeClient& on, std::uint32_t id, const std::string& title) {
    return on.call({{"cmd", "openEditor"}, {"instance", id}, {"title", title}}, 40s);
  }

  // One 128-frame block there and back; true when it came back in order,
  // as input x factor.
  bool roundTrip(std::uint32_t id, double factor = 1.0) {
    AudioFrame in;
    in.kind = kFrameProcess;
    in.instanceId = id;
    in.seq = ++seq_;
    in.channels = 2;
    in.frames = 128;
    in.samplePosition = position_;
    in.samples.resize(256);
    for (std::size_t i = 0; i < 128; ++i) {
      const auto s =
          static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0 * static_cast<double>(position_ + i) / 48000));
      in.samples[i] = s;
      in.samples[128 + i] = -s;
    }
    position_ += 128;
    client.sendFrame(in);
    auto out = client.nextFrame(kWait);
    if (!out || out->kind != kFrameProcessed || out->seq != in.seq || out->samples.size() != in.samples.size())
      return false;
    if (factor < 0) return true;  // any output will do
    for (std::size_t i = 0; i < in.samples.size(); ++i)
      if (std::fabs(out->samples[i] - in.samples[i] * factor) > 1e-5) return false;
    return true;
  }

  BridgeClient client;
  Json hello;

 private:
  TempDir dir_;
  std::unique_ptr<BrokerProcess> broker_;
  int port_ = -1;
  bool ok_ = false;
  std::uint32_t seq_ = 0;
  std::int64_t position_ = 0;
};

bool isEditorClosed(const Json& e) { return e.value("event", "") == "editorClosed"; }

long editorClosedCount(BridgeClient& client) {
  const auto events = client.events();
  return std::count_if(events.begin(), events.end(), isEditorClosed);
}

// ------------------------------------------------------------------ no display

TEST(EditorsE2E, WithoutADisplayTheHelloSaysNoEditorsAndOpenEditorFailsWithASentence) {
  EditorBridge bridge({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(bridge.ok()) << bridge.hello;
  EXPECT_EQ(bridge.hello["editors"], false) << bridge.hello;
  const std::uint32_t id = bridge.load(fx::kGainUid);
  ASSERT_NE(id, 0u);
  const Json opened = bridge.openEditor(id, "Kelp Gain");
  EXPECT_EQ(opened.value("ok", true), false) << opened;
  const std::string error = opened.value("error", "");
  ASSERT_FALSE(error.empty()) << opened;
  EXPECT_EQ(error.back(), '.') << error;
  // The host goes on processing.
  for (int b = 0; b < 20; ++b) ASSERT_TRUE(bridge.roundTrip(id)) << b;
  EXPECT_TRUE(bridge.log().empty());
}

#if KELP_TEST_X11

// ------------------------------------------------------------------ the X side

// The test's own connection to the X server, reading windows as a window
// manager would: top-level windows (children of the root, as there is no
// window manager here), their properties and geometry.
class XView {
 public:
  explicit XView(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_ == nullptr) return;
    root_ = DefaultRootWindow(d_);
    XSelectInput(d_, root_, SubstructureNotifyMask);
    XSync(d_, False);  // so that no request of the bridge's comes before ours
    // Other clients' windows come and go between this connection's
    // requests: a window gone reads as nothing rather than ending the test.
    previous_ = XSetErrorHandler(testing::ignoreGoneWindow);
  }
  ~XView() {
    if (d_ != nullptr) XCloseDisplay(d_);
    if (d_ != nullptr) XSetErrorHandler(previous_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  std::vector<Window> children(Window w) const {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, w, &root, &parent, &kids, &n) != 0 && kids != nullptr) {
      out.assign(kids, kids + n);  // bottom-most first
      XFree(kids);
    }
    return out;
  }
  // Top-level windows, bottom-most first.
  std::vector<Window> topLevels() const { return children(root_); }

  // A property as bytes (8-bit formats) or as longs (32-bit formats).
  std::string textProperty(Window w, Atom property, Atom type) const {
    std::vector<unsigned char> bytes = rawProperty(w, property, type, 8);
    return {bytes.begin(), bytes.end()};
  }
  std::vector<long> longProperty(Window w, Atom property, Atom type) const {
    std::vector<unsigned char> bytes = rawProperty(w, property, type, 32);
    std::vector<long> out(bytes.size() / sizeof(long));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(long));
    return out;
  }

  std::string utf8Title(Window w) const { return textProperty(w, atom("_NET_WM_NAME"), atom("UTF8_STRING")); }

  // Top-level windows whose _NET_WM_NAME is title.
  std::vector<Window> byTitle(const std::string& title) const {
    std::vector<Window> found;
    for (Window w : topLevels())
      if (utf8Title(w) == title) found.push_back(w);
    return found;
  }

  bool mapped(Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
  }
  std::pair<int, int> size(Window w) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) return {0, 0};
    return {a.width, a.height};
  }

  // The deepest window under w along the top-most children: the plug-in's
  // own window inside our editor window.
  Window innermost(Window w) const {
    for (std::vector<Window> kids = children(w); !kids.empty(); kids = children(w)) w = kids.back();
    return w;
  }

  // Waits, reading events (ClientMessages to the root are kept), until pred
  // holds or the limit passes; pred is checked after every batch of events
  // and at least every 50 ms, as some of what it reads sends no event.
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      XSync(d_, False);
      drain();
      if (pred()) return true;
      if (Clock::now() > deadline) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, std::min(50, testing::millisecondsUntil(deadline)));
    }
  }

  // _NET_ACTIVE_WINDOW requests sent to the root for w so far.
  int activations(Window w) {
    drain();
    return static_cast<int>(std::count(activated_.begin(), activated_.end(), w));
  }

  // Sends the window manager's close request, as the close button would.
  void requestClose(Window w) const { testing::sendCloseRequest(d_, w); }

  // A left click at (x, y) delivered to w's button-press listeners.
  void click(Window w, int x, int y) const {
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.window = w;
    e.xbutton.root = root_;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(d_, w, True, ButtonPressMask, &e);
    XFlush(d_);
  }

  // Makes the server tell w's owner that all of w needs drawing again.
  void expose(Window w) const {
    XClearArea(d_, w, 0, 0, 0, 0, True);
    XFlush(d_);
  }

  // The number of distinct pixel values in w as shown on screen.
  std::size_t colours(Window w) const {
    const auto [width, height] = size(w);
    if (width <= 0 || height <= 0) return 0;
    XImage* image =
        XGetImage(d_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < height && seen.size() < 16; y += 2)
      for (int x = 0; x < width && seen.size() < 16; x += 2) seen.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return seen.size();
  }

 private:
  std::vector<unsigned char> rawProperty(Window w, Atom property, Atom type, int format) const {
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(d_, w, property, 0, 1 << 16, False, type, &actualType, &actualFormat, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (actualType == type && actualFormat == format) {
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        out.assign(data, data + count * unit);
      }
      XFree(data);
    }
    return out;
  }

  void drain() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == atom("_NET_ACTIVE_WINDOW"))
        activated_.push_back(e.xclient.window);
    }
  }

  Display* d_;
  Window root_ = 0;
  XErrorHandler previous_ = nullptr;
  std::vector<Window> activated_;
};

// An X server of the test's own, the broker on it, the gain loaded.
class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELP_SKIP_WITHOUT_XVFB();
    if (!build::kEditorWindows) GTEST_SKIP() << "this build has no editor windows";
  }

  // Every test calls this first, under ASSERT_NO_FATAL_FAILURE.
  void start(Env env = {}, const std::vector<std::string>& moreBundles = {}) {
    xvfb_ = std::make_unique<testing::XvfbServer>();
    ASSERT_TRUE(xvfb_->started()) << xvfb_->error();
    x_ = std::make_unique<XView>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
    env["DISPLAY"] = xvfb_->display();
    bridge_ = std::make_unique<EditorBridge>(env, moreBundles);
    ASSERT_TRUE(bridge_->ok()) << bridge_->hello;
    EXPECT_EQ(bridge_->hello["editors"], true) << bridge_->hello;
  }

  // Loads the gain and opens its editor; the editor's top-level window.
  Window openGain(const std::string& title) {
    id_ = bridge_->load(fx::kGainUid);
    EXPECT_NE(id_, 0u);
    const Json opened = bridge_->openEditor(id_, title);
    EXPECT_EQ(opened.value("ok", false), true) << opened;
    Window w = 0;
    EXPECT_TRUE(x_->waitUntil([&] {
      const auto found = x_->byTitle(title);
      if (found.size() == 1 && x_->mapped(found[0])) w = found[0];
      return w != 0;
    })) << "no window titled "
        << title;
    return w;
  }

  // Waits for the editor's log to hold line at least count times.
  bool waitForLog(const std::string& line, long count = 1) {
    return x_->waitUntil([&] { return bridge_->logCount(line) >= count; });
  }

  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<XView> x_;
  std::unique_ptr<EditorBridge> bridge_;
  std::uint32_t id_ = 0;
};

const std::string kResized =
    "size " + std::to_string(fx::kGainEditorResizedWidth) + " " + std::to_string(fx::kGainEditorResizedHeight);

TEST_F(EditorTest, TheWindowCarriesItsTitleIsNotKeptAboveAndFollowsTheResizeRequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string title = "Kelp Gain \xE2\x80\x94 \xC3\xA9\xC3\xA8 \xE2\x99\xAA";  // em dash, accents, a note
  const Window w = openGain(title);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(x_->utf8Title(w), title);
  char* legacy = nullptr;
  ASSERT_NE(XFetchName(x_->display(), w, &legacy), 0);
  EXPECT_FALSE(std::string(legacy).empty());
  XFree(legacy);
  // Stacked as any other window: the user's applications can go on top.
  const auto state = x_->longProperty(w, x_->atom("_NET_WM_STATE"), XA_ATOM);
  EXPECT_EQ(std::find(state.begin(), state.end(), static_cast<long>(x_->atom("_NET_WM_STATE_ABOVE"))), state.end());

  // The editor asks for its new size on its first timer tick: the window's
  // content area and the view both get it.
  ASSERT_TRUE(waitForLog(kResized)) << ::testing::PrintToString(bridge_->log());
  EXPECT_TRUE(x_->waitUntil([&] {
    return x_->size(w) == std::make_pair(fx::kGainEditorResizedWidth, fx::kGainEditorResizedHeight);
  })) << x_->size(w).first
      << " x " << x_->size(w).second;
  EXPECT_EQ(bridge_->logCount(kResized), 1);
  // Fixed size: the hints keep a window manager from resizing it.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(x_->display(), w, &hints, &supplied), 0);
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, hints.max_width);
  EXPECT_EQ(hints.min_height, hints.max_height);
  EXPECT_EQ(hints.max_width, fx::kGainEditorResizedWidth);
}

// A page that asks for the editor again and again takes the keyboard from
// the user's application at most once a second: the first open raises and
// activates, a repeat within the interval does neither, a later one may.
TEST_F(EditorTest, OpeningAgainRaisesAndActivatesAtMostOnceASecond) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto first = Clock::now();
  const Window w = openGain("Kelp Gain Twice");
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(x_->waitUntil([&] { return x_->activations(w) == 1; })) << x_->activations(w);
  // The user's application covers the editor.
  Display* d = x_->display();
  const Window cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 800, 600, 0, 0, 0);
  XMapWindow(d, cover);
  ASSERT_TRUE(x_->waitUntil([&] { return x_->topLevels().back() == cover; }));

  std::vector<int> ids;
  for (int i = 0; i < 20; ++i)
    ids.push_back(bridge_->client.send({{"cmd", "openEditor"}, {"instance", id_}, {"title", "Kelp Gain Twice"}}));
  for (int id : ids) {
    const Json again = bridge_->client.reply(id, kWait);
    ASSERT_EQ(again.value("ok", false), true) << again;
  }
  // Whatever else it answers after these, the host has handled all of them.
  ASSERT_EQ(bridge_->client.call({{"cmd", "params"}, {"instance", id_}}).value("ok", false), true);
  const auto burst = Clock::now() - first;
  x_->waitUntil([] { return false; }, 100ms);  // requests already sent reach us meanwhile
  const int activations = x_->activations(w);
  // One raise a second at most, the first open's included.
  EXPECT_LE(activations, 1 + std::chrono::duration_cast<std::chrono::seconds>(burst).count())
      << activations << " activations in " << std::chrono::duration_cast<std::chrono::milliseconds>(burst).count()
      << " ms";
  if (activations == 1) {
    EXPECT_EQ(x_->topLevels().back(), cover) << "raised without asking for the focus";
  }
  EXPECT_EQ(x_->byTitle("Kelp Gain Twice").size(), 1u);
  EXPECT_EQ(bridge_->logCount("attached"), 1);

  // Once the interval is over, asking again brings it to the front.
  const auto deadline = Clock::now() + kWait;
  while (x_->topLevels().back() != w && Clock::now() < deadline) {
    ASSERT_EQ(bridge_->openEditor(id_, "Kelp Gain Twice").value("ok", false), true);
    x_->waitUntil([&] { return x_->topLevels().back() == w; }, 100ms);
  }
  EXPECT_EQ(x_->topLevels().back(), w) << "the editor stayed under the cover";
  EXPECT_GE(Clock::now() - first, 1s);
  EXPECT_TRUE(x_->waitUntil([&] { return x_->activations(w) == activations + 1; })) << x_->activations(w);
  XDestroyWindow(d, cover);
}

// The window is the bridge's, on the user's desktop: what a page calls it
// comes after the plug-in's name from the catalogue, on one short line.
TEST_F(EditorTest, APagesTitleFollowsThePluginsNameCutShort) {
  ASSERT_NO_FATAL_FAILURE(start());
  id_ = bridge_->load(fx::kGainUid);
  ASSERT_NE(id_, 0u);
  const std::string asked = "Authentication required \xE2\x80\x94 enter your password\n\n" + std::string(100000, 'x');
  ASSERT_EQ(bridge_->openEditor(id_, asked).value("ok", false), true);
  // "Kelp Gain — Authentication required — enter your password " is 58
  // characters; the cut keeps 127 and an ellipsis.
  const std::string shown = "Kelp Gain \xE2\x80\x94 Authentication required \xE2\x80\x94 enter your password " +
                            std::string(127 - 58, 'x') + "\xE2\x80\xA6";
  Window w = 0;
  EXPECT_TRUE(x_->waitUntil([&] {
    const auto found = x_->byTitle(shown);
    if (found.size() == 1 && x_->mapped(found[0])) w = found[0];
    return w != 0;
  })) << "no window titled "
      << shown;
  char* legacy = nullptr;
  ASSERT_NE(XFetchName(x_->display(), w, &legacy), 0);
  EXPECT_EQ(std::string(legacy).substr(0, 12), "Kelp Gain ? ");
  EXPECT_EQ(std::strlen(legacy), 128u);
  XFree(legacy);
}

// Every editor costs X server clients: the bridge keeps kMaxOpenEditors open
// at once over all its clients, and each way a window goes frees its place.
TEST_F(EditorTest, TheBridgeOpensSixteenEditorsAtOnceOverAllItsClients) {
  ASSERT_NO_FATAL_FAILURE(start());
  BridgeClient other;
  ASSERT_TRUE(bridge_->connectAnother(other));
  const auto titleOf = [](int n) { return "Kelp Gain \xE2\x80\x94 Track " + std::to_string(n); };
  struct Editor {
    BridgeClient* client;
    std::uint32_t id;
  };
  std::vector<Editor> editors;
  for (int n = 0; n < static_cast<int>(kMaxOpenEditors) + 3; ++n) {
    BridgeClient& on = n % 2 == 0 ? bridge_->client : other;
    editors.push_back({&on, EditorBridge::load(on, fx::kGainUid)});
    ASSERT_NE(editors.back().id, 0u) << n;
  }
  const auto open = [&](int n) {
    return EditorBridge::openEditor(*editors[n].client, editors[n].id, "Track " + std::to_string(n));
  };
  const auto shows = [&](int n) {
    return x_->waitUntil([&] {
      const auto found = x_->byTitle(titleOf(n));
      return found.size() == 1 && x_->mapped(found[0]);
    });
  };
  const Json refused = {{"type", "reply"},
                        {"ok", false},
                        {"code", "busy"},
                        {"error", "Too many plugin windows are open. Close one first."}};
  const auto isRefused = [&](Json reply) {
    reply.erase("id");
    return reply == refused;
  };
  for (int n = 0; n < static_cast<int>(kMaxOpenEditors); ++n) {
    ASSERT_EQ(open(n).value("ok", false), true) << n;
    ASSERT_TRUE(shows(n)) << n;
  }
  // An open window asked for again takes no other place.
  EXPECT_EQ(open(3).value("ok", false), true);

  struct Way {
    const char* what;
    std::function<void(int)> close;
  };
  const Way ways[] = {
      {"closeEditor",
       [&](int n) {
         EXPECT_EQ(editors[n].client->call({{"cmd", "closeEditor"}, {"instance", editors[n].id}}).value("ok", false),
                   true);
       }},
      {"the user's close",
       [&](int n) {
         const auto found = x_->byTitle(titleOf(n));
         ASSERT_EQ(found.size(), 1u);
         x_->requestClose(found[0]);
         ASSERT_TRUE(editors[n].client->event(
             [&](const Json& e) { return isEditorClosed(e) && e.value("instance", 0u) == editors[n].id; }));
       }},
      {"unload",
       [&](int n) {
         EXPECT_EQ(editors[n].client->call({{"cmd", "unload"}, {"instance", editors[n].id}}).value("ok", false), true);
       }},
  };
  int next = static_cast<int>(kMaxOpenEditors);
  int victim = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const Json reply = open(next);
    EXPECT_TRUE(isRefused(reply)) << reply;
    EXPECT_TRUE(x_->byTitle(titleOf(next)).empty());
    ASSERT_NO_FATAL_FAILURE(way.close(victim));
    const Json opened = open(next);
    EXPECT_EQ(opened.value("ok", false), true) << opened;
    EXPECT_TRUE(shows(next)) << next;
    ++next;
    ++victim;  // on the first client, then the second, then the first
  }
}

TEST_F(EditorTest, AViewOfNoSizeGetsTheDefaultWindowSize) {
  ASSERT_NO_FATAL_FAILURE(start({{fx::kEditorModeVariable, fx::kEditorModeZeroSize}}));
  const Window w = openGain("Kelp Gain Zero");
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(x_->waitUntil([&] { return x_->size(w) == std::make_pair(640, 420); }))
      << x_->size(w).first << " x " << x_->size(w).second;
}

TEST_F(EditorTest, TheRunLoopsTimerAndDescriptorFireWhileAudioStreams) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Window w = openGain("Kelp Gain Streaming");
  ASSERT_NE(w, 0u);
  const Window view = x_->innermost(w);
  ASSERT_NE(view, w) << "the plug-in's window is not inside ours";
  // Blocks keep coming back in order, unchanged at unity gain, while the
  // editor redraws on its timer and reads the exposures we cause from its
  // connection.
  const long timers = bridge_->logCount("timer"), reads = bridge_->logCount("fd");
  const auto deadline = Clock::now() + kWait;
  int blocks = 0;
  while (blocks < 200 || bridge_->logCount("timer") < timers + 10 || bridge_->logCount("fd") <= reads) {
    ASSERT_TRUE(bridge_->roundTrip(id_)) << "block " << blocks;
    if (++blocks % 50 == 0) x_->expose(view);
    ASSERT_LT(Clock::now(), deadline) << ::testing::PrintToString(bridge_->log());
  }
  EXPECT_EQ(bridge_->logCount("runloop"), 1);
  EXPECT_EQ(bridge_->logCount("no runloop"), 0);
}

TEST_F(EditorTest, AnEditorFindsTheRunLoopThroughTheHostApplicationToo) {
  ASSERT_NO_FATAL_FAILURE(start({{fx::kEditorModeVariable, fx::kEditorModeHostRunLoop}}));
  ASSERT_NE(openGain("Kelp Gain Host Run Loop"), 0u);
  EXPECT_TRUE(waitForLog("timer", 5)) << ::testing::PrintToString(bridge_->log());
  EXPECT_EQ(bridge_->logCount("runloop"), 1);
  // Its timer asks for the resize through the frame as usual.
  EXPECT_TRUE(waitForLog(kResized));
  EXPECT_TRUE(bridge_->roundTrip(id_));
  EXPECT_EQ(bridge_->client.call({{"cmd", "closeEditor"}, {"instance", id_}}).value("ok", false), true);
  EXPECT_TRUE(waitForLog("removed"));
}

TEST_F(EditorTest, AClickInTheEditorArrivesAsParamChangedAndReachesTheAudio) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Window w = openGain("Kelp Gain Click");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitForLog(kResized));
  const Window view = x_->innermost(w);
  ASSERT_NE(view, w) << "the plug-in's window is not inside ours";
  ASSERT_TRUE(x_->waitUntil([&] { return x_->size(view).first == fx::kGainEditorResizedWidth; }));
  x_->click(view, fx::kGainEditorResizedWidth / 4, 10);

  auto changed = bridge_->client.event([](const Json& e) { return e.value("event", "") == "paramChanged"; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Json{{"type", "event"},
                            {"event", "paramChanged"},
                            {"instance", id_},
                            {"param", fx::kGainParamGain},
                            {"value", 0.25}}));
  // The edit went to the processor as well: output = input x 2 x 0.25.
  EXPECT_TRUE(bridge_->roundTrip(id_, 0.5));
  const Json params = bridge_->client.call({{"cmd", "params"}, {"instance", id_}});
  ASSERT_EQ(params.value("ok", false), true) << params;
}

TEST_F(EditorTest, ClosingTheWindowSendsEditorClosedOnceAndCloseEditorNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Window w = openGain("Kelp Gain Close");
  ASSERT_NE(w, 0u);
  x_->requestClose(w);
  auto closed = bridge_->client.event(isEditorClosed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (Json{{"type", "event"}, {"event", "editorClosed"}, {"instance", id_}}));
  // The host closes the editor itself: the view is removed, the window goes.
  EXPECT_TRUE(waitForLog("removed"));
  EXPECT_TRUE(x_->waitUntil([&] { return x_->byTitle("Kelp Gain Close").empty(); }));

  const Json close = bridge_->client.call({{"cmd", "closeEditor"}, {"instance", id_}});
  EXPECT_EQ(close.value("ok", false), true) << close;
  // A request answered after the close shows everything the close sent.
  ASSERT_EQ(bridge_->client.call({{"cmd", "params"}, {"instance", id_}}).value("ok", false), true);
  EXPECT_EQ(editorClosedCount(bridge_->client), 1);
  EXPECT_EQ(bridge_->logCount("removed"), 1);
  // It opens again.
  EXPECT_EQ(bridge_->openEditor(id_, "Kelp Gain Close").value("ok", false), true);
  EXPECT_TRUE(x_->waitUntil([&] { return x_->byTitle("Kelp Gain Close").size() == 1; }));
}

TEST_F(EditorTest, CloseEditorRemovesTheWindowWithoutAnEvent) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Window w = openGain("Kelp Gain Closed By Client");
  ASSERT_NE(w, 0u);
  const Json close = bridge_->client.call({{"cmd", "closeEditor"}, {"instance", id_}});
  EXPECT_EQ(close.value("ok", false), true) << close;
  EXPECT_TRUE(x_->waitUntil([&] { return x_->byTitle("Kelp Gain Closed By Client").empty(); }));
  EXPECT_EQ(bridge_->logCount("removed"), 1);
  ASSERT_EQ(bridge_->client.call({{"cmd", "params"}, {"instance", id_}}).value("ok", false), true);
  EXPECT_EQ(editorClosedCount(bridge_->client), 0);
}

TEST_F(EditorTest, AWindowClosedWhileRequestsRunIsReportedOnceAndEveryRequestAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Window w = openGain("Kelp Gain Busy");
  ASSERT_NE(w, 0u);
  std::vector<int> ids;
  ids.push_back(bridge_->client.send({{"cmd", "getState"}, {"instance", id_}}));
  x_->requestClose(w);
  ids.push_back(bridge_->client.send({{"cmd", "params"}, {"instance", id_}}));
  ids.push_back(bridge_->client.send({{"cmd", "getState"}, {"instance", id_}}));
  for (int id : ids) {
    const Json reply = bridge_->client.reply(id, kWait);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
  }
  ASSERT_TRUE(bridge_->client.event(isEditorClosed));
  EXPECT_TRUE(x_->waitUntil([&] { return x_->byTitle("Kelp Gain Busy").empty(); }));
  ASSERT_EQ(bridge_->client.call({{"cmd", "params"}, {"instance", id_}}).value("ok", false), true);
  EXPECT_EQ(editorClosedCount(bridge_->client), 1);
  EXPECT_EQ(bridge_->logCount("removed"), 1);
  EXPECT_TRUE(bridge_->roundTrip(id_));

  // The user's close and the client's closeEditor at once: whichever comes
  // first closes the editor, once; the other finds nothing left to close.
  ASSERT_EQ(bridge_->openEditor(id_, "Kelp Gain Busy").value("ok", false), true);
  Window again = 0;
  ASSERT_TRUE(x_->waitUntil([&] {
    const auto found = x_->byTitle("Kelp Gain Busy");
    if (found.size() == 1 && x_->mapped(found[0])) again = found[0];
    return again != 0;
  }));
  x_->requestClose(again);
  const Json close = bridge_->client.call({{"cmd", "closeEditor"}, {"instance", id_}});
  EXPECT_EQ(close.value("ok", false), true) << close;
  EXPECT_TRUE(x_->waitUntil([&] { return x_->byTitle("Kelp Gain Busy").empty(); }));
  EXPECT_TRUE(waitForLog("removed", 2));
  ASSERT_EQ(bridge_->client.call({{"cmd", "params"}, {"instance", id_}}).value("ok", false), true);
  EXPECT_LE(editorClosedCount(bridge_->client), 2);
  EXPECT_EQ(bridge_->logCount("removed"), 2);
  EXPECT_EQ(bridge_->logCount("attached"), 2);
  EXPECT_TRUE(bridge_->roundTrip(id_));
}

TEST_F(EditorTest, APlugInWithoutAnEditorSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint32_t id = bridge_->load(fx::kPassThroughUid);
  ASSERT_NE(id, 0u);
  const Json opened = bridge_->openEditor(id, "Kelp Pass Through");
  EXPECT_EQ(opened.value("ok", true), false) << opened;
  EXPECT_EQ(opened.value("error", ""), "This plugin has no window.");
  EXPECT_TRUE(x_->byTitle("Kelp Pass Through").empty());
  EXPECT_TRUE(bridge_->roundTrip(id));
}

TEST_F(EditorTest, AViewThatFailsToAttachLeavesNoWindow) {
  ASSERT_NO_FATAL_FAILURE(start({{fx::kEditorModeVariable, fx::kEditorModeFailAttach}}));
  const std::uint32_t id = bridge_->load(fx::kGainUid);
  ASSERT_NE(id, 0u);
  const Json opened = bridge_->openEditor(id, "Kelp Gain Fails");
  EXPECT_EQ(opened.value("ok", true), false) << opened;
  EXPECT_EQ(opened.value("error", ""), "The plugin window did not open.");
  EXPECT_TRUE(x_->waitUntil([&] { return x_->byTitle("Kelp Gain Fails").empty(); }));
  EXPECT_TRUE(bridge_->roundTrip(id));
  EXPECT_EQ(bridge_->client.call({{"cmd", "closeEditor"}, {"instance", id}}).value("ok", false), true);
}

TEST_F(EditorTest, AnEditorThatCrashesItsHostIsReportedAsACrash) {
  ASSERT_NO_FATAL_FAILURE(start({{fx::kEditorModeVariable, fx::kEditorModeCrashAttach}}));
  const std::uint32_t id = bridge_->load(fx::kGainUid);
  ASSERT_NE(id, 0u);
  const std::uint32_t other = bridge_->load(fx::kPassThroughUid);
  ASSERT_NE(other, 0u);
  const Json opened = bridge_->openEditor(id, "Kelp Gain Crashes");
  EXPECT_EQ(opened.value("ok", true), false) << opened;
  auto crashed = bridge_->client.event([](const Json& e) { return e.value("event", "") == "crashed"; });
  ASSERT_TRUE(crashed);
  EXPECT_EQ(*crashed, (Json{{"type", "event"},
                            {"event", "crashed"},
                            {"instance", id},
                            {"error", "The plugin crashed (signal 11)."},
                            {"code", "stopped"}}));
  // The other plug-in, in its own host, streams on.
  EXPECT_TRUE(bridge_->roundTrip(other));
}

TEST_F(EditorTest, AnXServerThatGoesAwayLeavesTheHostAnsweringAndProcessing) {
  // The view keeps no connection of its own: the host's is the one to lose.
  ASSERT_NO_FATAL_FAILURE(start({{fx::kEditorModeVariable, fx::kEditorModeNoConnection}}));
  ASSERT_NE(openGain("Kelp Gain Lost Display"), 0u);
  ASSERT_TRUE(bridge_->roundTrip(id_));
  x_.reset();  // ours first: Xlib ends a process whose connection breaks
  xvfb_->stop();

  for (int b = 0; b < 50; ++b) ASSERT_TRUE(bridge_->roundTrip(id_)) << "block " << b;
  EXPECT_EQ(bridge_->client.call({{"cmd", "params"}, {"instance", id_}}).value("ok", false), true);
  EXPECT_EQ(bridge_->client.call({{"cmd", "closeEditor"}, {"instance", id_}}).value("ok", false), true);
  const Json reopened = bridge_->openEditor(id_, "Kelp Gain Lost Display");
  EXPECT_EQ(reopened.value("ok", true), false) << reopened;
  const std::string error = reopened.value("error", "");
  ASSERT_FALSE(error.empty()) << reopened;
  EXPECT_EQ(error.back(), '.') << error;
  EXPECT_TRUE(bridge_->roundTrip(id_));
  const auto events = bridge_->client.events();
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(), [](const Json& e) { return e.value("event", "") == "crashed"; }), 0);
}

TEST_F(EditorTest, ZamCompsEditorDrawsThroughTheBridgeWhileAudioStreams) {
  if (!std::filesystem::exists(kZamComp)) GTEST_SKIP() << "zam-plugins are not installed";
  ASSERT_NO_FATAL_FAILURE(start({}, {kZamComp}));
  const std::string uid = bridge_->uidOf("ZamComp");
  ASSERT_FALSE(uid.empty());
  const std::uint32_t id = bridge_->load(uid);
  ASSERT_NE(id, 0u);
  const Json opened = bridge_->openEditor(id, "ZamComp");
  ASSERT_EQ(opened.value("ok", false), true) << opened;
  Window w = 0;
  ASSERT_TRUE(x_->waitUntil([&] {
    const auto found = x_->byTitle("ZamComp");
    if (found.size() == 1 && x_->mapped(found[0])) w = found[0];
    return w != 0;
  }));
  // Its OpenGL drawing shows: a screenshot of the window, blank (one colour)
  // until the first frame, shows a picture (many colours).
  // Audio streams meanwhile; ZamComp's output depends on its settings, so any
  // block in order will do.
  int blocks = 0;
  const auto deadline = Clock::now() + kWait;
  std::size_t colours = 0;
  while (blocks < 300 || colours < 8) {
    ASSERT_TRUE(bridge_->roundTrip(id, -1)) << "block " << blocks;
    if (++blocks % 20 == 0) colours = x_->colours(w);
    ASSERT_LT(Clock::now(), deadline) << "the window shows " << colours << " colour(s)";
  }
  EXPECT_EQ(bridge_->client.call({{"cmd", "closeEditor"}, {"instance", id}}).value("ok", false), true);
  EXPECT_TRUE(x_->waitUntil([&] { return x_->byTitle("ZamComp").empty(); }));
  EXPECT_TRUE(bridge_->roundTrip(id, -1));
}

#endif  // KELP_TEST_X11

}  // namespace
}  // namespace kelp::bridge
