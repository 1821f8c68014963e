// LV2 editors: which plug-ins have one (Debian's and ours), what an open
// refuses, and real UIs in real windows under an X server of the test's own,
// driven by the process's main loop.

#include "plugins/lv2/lv2_editor.h"

#include "fixtures/lv2/lv2_fixture_ids.h"
#include "fixtures/lv2/ui_probe/ui_probe_ids.h"
#include "kelp_build_config.h"
#include "platform/main_loop.h"
#include "plugins/editor_fakes.h"
#include "plugins/lv2/lv2_world.h"
#include "serve_main_loop.h"
#include "xvfb_server.h"

#include <gtest/gtest.h>

#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// The UI probe, and Xlib for the tests, are there in a build with X11 editor
// windows. Last: Xlib's macros (None, Bool) would break the headers above.
#if KELP_TEST_LV2_UI_PROBE
#include <X11/Xlib.h>

#include "x11_close_request.h"
#endif

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
namespace fx = lv2fixtures;
using Strings = std::vector<std::string>;

// Takes the bundle's directory name without its ending: "a" gives KELP_TEST_LV2_DIR followed by
// "/a.lv2".
std::string ourBundle(const char* name) { return std::string(KELP_TEST_LV2_DIR) + "/" + name + ".lv2"; }

// The environment is changed on the main thread only, before the UI code
// that reads it runs.
void setVariable(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
}
// Removing a variable that is not set is no error, so fixtures can call this before and after a
// test whether or not a mode was chosen.
void unsetVariable(const char* name) {
  ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): see above
}

// --- which plug-ins have an editor ---

struct HasEditorCase {
  // Becomes the last part of the test's name, so it has to be unique within its suite and made of
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // Owned, unlike the two literals beside it: ourBundle() returns a temporary string, and a bare
  // pointer into it would dangle once the case was built.
  std::string bundle;
  const char* uri;
  bool has;
};

class HasEditor : public ::testing::TestWithParam<HasEditorCase> {};

// Each case has a world of its own holding just the one bundle, so an answer cannot come from
// another bundle's data. The question is put with no plug-in instance, no window and no X server.
TEST_P(HasEditor, IsReadFromThePluginsDataAlone) {
  const HasEditorCase& c = GetParam();
  Lv2World world;
  world.loadBundle(c.bundle);
  const LilvPlugin* plugin = world.plugin(c.uri);
  // A bundle that is not installed fails here rather than skipping, and the null plug-in never
  // reaches hasEditor().
  ASSERT_TRUE(plugin) << c.uri << " is not in " << c.bundle << " (scripts/install-deps.sh installs it)";
  EXPECT_EQ(Lv2Editor::hasEditor(world.get(), plugin), c.has);
}

// The cases differ in the kind of UI a bundle offers. The two with false are told apart from each
// other again in RefusalFixture, where both must give the same refusal.
INSTANTIATE_TEST_SUITE_P(
    Lv2Editor, HasEditor,
    ::testing::Values(
        // A DPF UI of type ui:X11UI.
        HasEditorCase{"DragonflyHall", "/usr/lib/lv2/DragonflyHallReverb.lv2",
                      "https://github.com/michaelwillis/dragonfly-reverb", true},
        // An OpenGL UI of type ui:X11UI.
        HasEditorCase{"X42Fil4", "/usr/lib/lv2/fil4.lv2", "http://gareus.org/oss/lv2/fil4#stereo", true},
        // No UI at all.
        HasEditorCase{"EgAmp", "/usr/lib/lv2/eg-amp.lv2", "http://lv2plug.in/plugins/eg-amp", false},
        // Only a Gtk UI, which suil cannot put in an X11 window.
        HasEditorCase{"EgSamplerGtkOnly", "/usr/lib/lv2/eg-sampler.lv2", "http://lv2plug.in/plugins/eg-sampler", false},
        // Only an external UI (kx:Widget), shown in windows of its own.
        HasEditorCase{"X42MeterExternalOnly", "/usr/lib/lv2/meters.lv2", "http://gareus.org/oss/lv2/meters#VUmono",
                      true},
        HasEditorCase{"OurGain", ourBundle(fx::kGainBundle), fx::kGainUri, false}),
    [](const ::testing::TestParamInfo<HasEditorCase>& info) { return std::string(info.param.name); });

#if KELP_TEST_LV2_UI_PROBE
// Apart from the suite above because the probe is built only with X11 editor windows; the prefix
// differs since GoogleTest wants each instantiation of a suite named differently. Both cases load
// one bundle and differ in the URI alone.
INSTANTIATE_TEST_SUITE_P(
    Lv2EditorProbe, HasEditor,
    ::testing::Values(HasEditorCase{"OurProbe", ourBundle(fx::kUiProbeBundle), fx::kUiProbeUri, true},
                      HasEditorCase{"OurExternalProbe", ourBundle(fx::kUiProbeBundle), fx::kUiProbeExternalUri, true}),
    [](const ::testing::TestParamInfo<HasEditorCase>& info) { return std::string(info.param.name); });
#endif

// --- the URID map a host gives ---

class TestMap {
 public:
  // LV2 takes plain C function pointers, so the lambdas capture nothing and find their object
  // through the handle. The handle is this object's address, which is why copying is deleted: a
  // copy's handle would still lead to the first object.
  TestMap() {
    map_.handle = this;
    map_.map = [](LV2_URID_Map_Handle handle, const char* uri) {
      auto* self = static_cast<TestMap*>(handle);
      // A URI seen before must give its first number again. Numbers are the index plus one, since
      // 0 means failure in LV2: the first URI gets 1, a second gets 2, and asking for the first
      // again gives 1.
      for (std::size_t i = 0; i < self->uris_.size(); ++i)
        if (self->uris_[i] == uri) return static_cast<LV2_URID>(i + 1);
      // After the append the size is the new index plus one, the same numbering the search above
      // uses.
      self->uris_.emplace_back(uri);
      return static_cast<LV2_URID>(self->uris_.size());
    };
    unmap_.handle = this;
    unmap_.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) -> const char* {
      auto* self = static_cast<TestMap*>(handle);
      // 0 and numbers not yet given out yield null; 1 reads uris_[0].
      return urid >= 1 && urid <= self->uris_.size() ? self->uris_[urid - 1].c_str() : nullptr;
    };
  }
  TestMap(const TestMap&) = delete;
  TestMap& operator=(const TestMap&) = delete;

  LV2_URID_Map* map() { return &map_; }
  LV2_URID_Unmap* unmap() { return &unmap_; }

 private:
  std::vector<std::string> uris_;
  LV2_URID_Map map_{};
  LV2_URID_Unmap unmap_{};
};

// A plug-in's side of an editor: its control values (port defaults to begin
// with) and what the UI wrote.
struct FakeInstance {
  // An unknown URI leaves plugin null and values empty, so each test asserts plugin before it goes
  // on.
  FakeInstance(const char* bundle, const char* uri) {
    world.loadBundle(bundle);
    plugin = world.plugin(uri);
    if (!plugin) return;
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(count, 0.0f);
    // Passing null for the minimums and maximums asks for the defaults alone. The array needs one
    // place for every port of the plug-in, not just for its control ports.
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    // lilv reports NaN for a port that has no default, and NaN is the one float unequal to itself,
    // so such a port starts at 0. The probe's ports show both results: port 2 starts at 0.25 and
    // port 3 at 0.
    for (uint32_t i = 0; i < count; ++i) values[i] = defaults[i] != defaults[i] ? 0.0f : defaults[i];
  }

  // Hands out pointers and callbacks that lead back to this object, so a test can change values
  // after the open and the editor reads the new ones. The instance is copied as it stands now, so
  // a test that wants one sets it before calling this.
  Lv2EditorHost host() {
    Lv2EditorHost h;
    h.world = world.get();
    h.plugin = plugin;
    h.instance = instance;
    h.map = urids.map();
    h.unmap = urids.unmap();
    h.sampleRate = 48000;
    h.writeControl = [this](uint32_t port, float value) {
      // Kept in order and with duplicates, so a test can compare the whole list and notice a write
      // made twice. The value is stored too, and readControl then answers with what the UI wrote.
      writes.emplace_back(port, value);
      values[port] = value;
    };
    h.readControl = [this](uint32_t port) { return values[port]; };
    return h;
  }

  Lv2World world;
  const LilvPlugin* plugin = nullptr;
  // Null unless a test sets it, and not freed here: the test that instantiates a plug-in also
  // frees it.
  LilvInstance* instance = nullptr;
  TestMap urids;
  std::map<uint32_t, float> values;
  // Only what came through writeControl. A test that assigns to values directly plays the plug-in
  // moving a port, and leaves no entry here.
  std::vector<std::pair<uint32_t, float>> writes;
};

// --- what an open refuses, with windows of the test's own ---

struct RefusalFixture : ::testing::Test {
  // Shared with each FakeWindow, so the record can still be read after the editor has destroyed
  // the window.
  std::shared_ptr<testing::WindowRecord> windows = std::make_shared<testing::WindowRecord>();
  std::string windowError;  // when set, the factory fails with it
  // Stands in for the platform's window factory. The failure is taken before anything is counted,
  // so made counts only windows that were really handed out, and the arguments of the latest one
  // are kept for the test to check.
  Lv2Editor editor{[this](const std::string& title, std::int32_t width, std::int32_t height, bool resizable,
                          std::function<void()> onClose,
                          std::string& error) -> std::unique_ptr<platform::EditorWindow> {
    if (!windowError.empty()) {
      error = windowError;
      return nullptr;
    }
    ++windows->made;
    windows->title = title;
    windows->width = width;
    windows->height = height;
    windows->resizable = resizable;
    windows->onClose = std::move(onClose);
    return std::make_unique<testing::FakeWindow>(windows);
  }};
};

// One plug-in has no UI and the other only a Gtk one; both get the same sentence. The same editor
// is used for both, so a refusal must not stop it from answering the next open.
TEST_F(RefusalFixture, APluginWithoutAnEmbeddableUiHasNoWindowAndNoneIsMade) {
  for (const auto& [bundle, uri] : {std::pair<std::string, const char*>{ourBundle(fx::kGainBundle), fx::kGainUri},
                                    {"/usr/lib/lv2/eg-sampler.lv2", "http://lv2plug.in/plugins/eg-sampler"}}) {
    FakeInstance plugin(bundle.c_str(), uri);
    ASSERT_TRUE(plugin.plugin) << uri;
    std::string error;
    EXPECT_FALSE(editor.open(plugin.host(), "t", {}, error));
    EXPECT_EQ(error, "This plugin has no window.");
    EXPECT_FALSE(editor.isOpen());
  }
  // The factory would have succeeded, as windowError is empty, so a count of 0 shows that the
  // refusal comes before any window is asked for.
  EXPECT_EQ(windows->made, 0);
}

#if KELP_TEST_LV2_UI_PROBE

// What the UI probe logs, in a file of the test's own named to it through
// its variable.
class ProbeLog {
 public:
  // mkstemp writes the final name over the X's, so the path is a local array and not a literal.
  // Only the name is needed, hence the close. On failure path_ stays empty, the variable is left
  // alone and made() is false, which the fixtures assert. A ProbeLog has to exist before the UI is
  // opened, for the variable to name its file.
  ProbeLog() {
    char path[] = "/tmp/kelp-lv2-ui-log-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return;
    ::close(fd);
    path_ = path;
    setVariable(fx::kUiProbeLogVariable, path_);
  }
  ~ProbeLog() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ProbeLog(const ProbeLog&) = delete;
  ProbeLog& operator=(const ProbeLog&) = delete;

  bool made() const { return !path_.empty(); }
  // Reads the file afresh on each call, so a condition polled while the main loop runs sees lines
  // as they arrive.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The newline pins the end of the line: "port 2 0.12" is not found in "port 2 0.125". The start
  // is not pinned.
  bool has(const std::string& line) const { return text().find(line + "\n") != std::string::npos; }
  // Empties the file but keeps its name, so a test can look at just what is logged from here on.
  void clear() const { std::ofstream(path_, std::ios::trunc).close(); }

 private:
  std::string path_;
};

// The probe's UI can be embedded, so the open gets as far as the factory. The sentence the factory
// gives must come through unchanged.
TEST_F(RefusalFixture, AWindowThatCannotBeMadeGivesTheWindowsSentence) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  windowError = "Could not open a window for this plugin.";
  std::string error;
  EXPECT_FALSE(editor.open(plugin.host(), "t", {}, error));
  EXPECT_EQ(error, windowError);
  EXPECT_FALSE(editor.isOpen());
}

TEST_F(RefusalFixture, AUiThatWillNotStartLeavesNoWindowAndTheEditorUsable) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  setVariable(fx::kUiProbeModeVariable, "fail");
  std::string error;
  EXPECT_FALSE(editor.open(plugin.host(), "Probe", {}, error));
  unsetVariable(fx::kUiProbeModeVariable);
  EXPECT_EQ(error, "This plugin's window could not be opened.");
  EXPECT_FALSE(editor.isOpen());
  EXPECT_EQ(windows->made, 1);
  EXPECT_EQ(windows->alive, 0);
  EXPECT_EQ(windows->title, "Probe");
  EXPECT_FALSE(windows->resizable);
  EXPECT_EQ(windows->log, Strings{"destroyed"});  // never shown
}

// --- an external UI: the probe's, which opens no window ---

struct ExternalProbeTest : RefusalFixture {
  // The mode is cleared here as well as in TearDown, so that a mode left in the environment does
  // not decide how the probe behaves.
  void SetUp() override {
    ASSERT_TRUE(log.made());
    unsetVariable(fx::kUiProbeModeVariable);
    ASSERT_TRUE(plugin.plugin);
  }
  // Closes while log and plugin still exist. They are members of this struct and so are destroyed
  // before the editor, which belongs to the base.
  void TearDown() override {
    editor.close();
    unsetVariable(fx::kUiProbeModeVariable);
  }
  bool open(std::string& error) {
    return editor.open(
        plugin.host(), "Probe External", [this] { ++closes; }, error);
  }

  ProbeLog log;
  FakeInstance plugin{ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeExternalUri};
  int closes = 0;
};

TEST_F(ExternalProbeTest, GetsTheHostFeatureNoWindowOfOursAndTalksPortsBothWays) {
  const auto opened = std::chrono::steady_clock::now();
  std::string error;
  ASSERT_TRUE(open(error)) << error;
  EXPECT_TRUE(editor.isOpen());
  EXPECT_EQ(windows->made, 0);
  const std::string text = log.text();
  std::istringstream first(text.substr(0, text.find('\n')));
  Strings offered;
  for (std::string word; first >> word;) offered.push_back(word);
  const auto has = [&](const char* uri) { return std::find(offered.begin(), offered.end(), uri) != offered.end(); };
  EXPECT_TRUE(has("http://kxstudio.sf.net/ns/lv2ext/external-ui#Host")) << text;
  EXPECT_TRUE(has("http://lv2plug.in/ns/extensions/ui#external")) << text;
  EXPECT_TRUE(has(LV2_UI__portMap)) << text;
  EXPECT_TRUE(has(LV2_URID__map)) << text;
  EXPECT_FALSE(has(LV2_UI__parent)) << text;
  EXPECT_FALSE(has(LV2_UI__resize)) << text;
  // Every control port's value, then shown.
  EXPECT_NE(text.find("port 2 0.25\nport 3 0\nshow\n"), std::string::npos) << text;

  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return !plugin.writes.empty(); })) << log.text();
  EXPECT_EQ(plugin.writes, (std::vector<std::pair<uint32_t, float>>{{fx::kUiProbePortLevel, fx::kUiProbeWrite}}));
  plugin.values[fx::kUiProbePortMeter] = 0.625f;
  EXPECT_TRUE(testing::serveMainLoopUntil([&] { return log.has("port 3 0.625"); })) << log.text();

  // Opening again keeps the one UI, and shows it again only once the raise
  // interval is over: a page asking again and again must not keep taking
  // the focus.
  ASSERT_TRUE(open(error)) << error;
  const bool withinTheInterval = std::chrono::steady_clock::now() - opened < platform::kEditorRaiseInterval;
  std::string again = log.text();
  EXPECT_EQ(again.find("instantiate"), again.rfind("instantiate")) << again;
  if (withinTheInterval) {
    EXPECT_EQ(again.rfind("show\n"), again.find("show\n")) << again;
  }
  ASSERT_TRUE(testing::serveMainLoopUntil([&] {
    EXPECT_TRUE(open(error)) << error;
    again = log.text();
    return again.rfind("show\n") != again.find("show\n");
  })) << again;
  EXPECT_GE(std::chrono::steady_clock::now() - opened, platform::kEditorRaiseInterval);
  EXPECT_EQ(again.find("instantiate"), again.rfind("instantiate")) << again;

  log.clear();
  editor.close();
  EXPECT_FALSE(editor.isOpen());
  EXPECT_EQ(log.text(), "hide\ncleanup\n");
  EXPECT_EQ(closes, 0);
}

TEST_F(ExternalProbeTest, TheUsersCloseCallsBackOnceAndLeavesItOpenUntilClosed) {
  setVariable(fx::kUiProbeModeVariable, "close");
  std::string error;
  ASSERT_TRUE(open(error)) << error;
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return closes > 0; })) << log.text();
  testing::serveMainLoopFor(200ms);  // several runs, each telling of the close
  EXPECT_EQ(closes, 1);
  // A close by the user is only reported. The UI lives on until the owner calls close(), which
  // TearDown does here.
  EXPECT_TRUE(editor.isOpen());
  EXPECT_FALSE(log.has("cleanup"));
}

TEST_F(ExternalProbeTest, AUiThatWillNotStartIsRefusedWithASentence) {
  setVariable(fx::kUiProbeModeVariable, "fail");
  std::string error;
  EXPECT_FALSE(open(error));
  EXPECT_EQ(error, "This plugin's window could not be opened.");
  EXPECT_FALSE(editor.isOpen());
  // rfind with position 0 tests for a prefix. The refusal must come from the UI's own failure, not
  // from the editor giving up before it tried.
  EXPECT_EQ(log.text().rfind("instantiate ", 0), 0u) << log.text();  // it was asked
}

// --- real UIs in real windows ---

class RealEditorTest : public ::testing::Test {
 protected:
  // One server for the whole process, however many suites use it: the
  // window code keeps the one X connection it opened first.
  static const testing::XvfbServer* server() {
    // Started on the first call and never deleted, so it outlasts every test that uses it. A
    // failed start is kept as well, and each later SetUp reports it.
    static const testing::XvfbServer* const server = [] {
      auto* started = new testing::XvfbServer();
      // Set before any test of this fixture opens an editor, so the window code connects to this
      // server and not to the desktop of whoever runs the tests.
      if (started->started()) setVariable("DISPLAY", started->display());
      return started;
    }();
    return server;
  }

  void SetUp() override {
    if (!build::kEditorWindows) GTEST_SKIP() << "this build has no editor windows";
    KELP_SKIP_WITHOUT_XVFB();
    ASSERT_TRUE(server()->started()) << server()->error();
    // A connection of the test's own, apart from the editor's, so the windows are examined as the
    // server knows them.
    display_ = XOpenDisplay(server()->display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(log_.made());
    unsetVariable(fx::kUiProbeModeVariable);
  }
  // Runs after a skipped or failed SetUp too, which is why display_ may still be null here.
  void TearDown() override {
    editor_.close();
    if (display_) XCloseDisplay(display_);
    unsetVariable(fx::kUiProbeModeVariable);
  }

  bool openProbe(FakeInstance& plugin, std::string& error) {
    return editor_.open(
        plugin.host(), "Kelp LV2 UI Probe", [this] { ++closes_; }, error);
  }

  std::string uiLog() const { return log_.text(); }
  bool logged(const std::string& line) const { return log_.has(line); }

  Window editorWindow() const {
    return static_cast<Window>(reinterpret_cast<std::uintptr_t>(lastWindow_->parentHandle()));
  }
  std::vector<Window> children(Window window) const {
    Window root = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, window, &root, &parent, &list, &count) != 0) out.assign(list, list + count);
    if (list) XFree(list);
    return out;
  }
  std::pair<unsigned, unsigned> sizeOf(Window window) const {
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned w = 0;
    unsigned h = 0;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(display_, window, &root, &x, &y, &w, &h, &border, &depth);
    return {w, h};
  }
  // The editor window's one child, once the UI's connection has made it
  // (0 after the deadline).
  Window embeddedChild() {
    Window child = 0;
    testing::serveMainLoopUntil([&] {
      XSync(display_, False);
      const std::vector<Window> list = children(editorWindow());
      child = list.size() == 1 ? list[0] : 0;
      return child != 0;
    });
    return child;
  }

  Display* display_ = nullptr;
  ProbeLog log_;
  // The platform's windows, the last one made kept in sight: it is the open
  // editor's while the editor is open.
  platform::EditorWindow* lastWindow_ = nullptr;
  int windowsMade_ = 0;
  Lv2Editor editor_{[this](const std::string& title, std::int32_t width, std::int32_t height, bool resizable,
                           std::function<void()> onClose, std::string& error) {
    auto window = Lv2Editor::platformWindows()(title, width, height, resizable, std::move(onClose), error);
    lastWindow_ = window.get();
    ++windowsMade_;
    return window;
  }};
  int closes_ = 0;
};

TEST_F(RealEditorTest, TheProbeIsEmbeddedAtItsSizeAndHearsEveryControlPort) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  // Unlike the port's starting value of 0, so the line logged below proves that the current value
  // was sent and not the default.
  plugin.values[fx::kUiProbePortMeter] = 0.5f;
  std::string error;
  ASSERT_TRUE(openProbe(plugin, error)) << error;
  EXPECT_TRUE(editor_.isOpen());
  // Every control port's value, right after instantiation.
  EXPECT_TRUE(logged("port 2 0.25")) << uiLog();
  EXPECT_TRUE(logged("port 3 0.5")) << uiLog();

  const Window child = embeddedChild();
  ASSERT_NE(child, 0u);
  EXPECT_EQ(sizeOf(child), std::make_pair(unsigned(fx::kUiProbeWidth), unsigned(fx::kUiProbeHeight)));
  EXPECT_EQ(sizeOf(editorWindow()), sizeOf(child));

  // The UI's write on its first idle call reaches the instance.
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return !plugin.writes.empty(); })) << uiLog();
  EXPECT_EQ(plugin.writes, (std::vector<std::pair<uint32_t, float>>{{fx::kUiProbePortLevel, fx::kUiProbeWrite}}));
  // An output the plug-in moved reaches the UI on the idle timer...
  plugin.values[fx::kUiProbePortMeter] = 0.625f;
  // Once this line is there, the ports have been read since the UI's own write, so an echo of that
  // write would have had its chance to show up in the check that follows.
  EXPECT_TRUE(testing::serveMainLoopUntil([&] { return logged("port 3 0.625"); })) << uiLog();
  // ...but the UI's own write is not sent back to it.
  EXPECT_FALSE(logged("port 2 0.75")) << uiLog();
  // A change the host reports reaches it at once.
  editor_.controlChanged(fx::kUiProbePortLevel, 0.125f);
  // The main loop is not served in between, so controlChanged() has to call the UI before it
  // returns.
  EXPECT_TRUE(logged("port 2 0.125")) << uiLog();

  editor_.close();
  EXPECT_FALSE(editor_.isOpen());
  // The UI ended while its window still existed.
  EXPECT_TRUE(logged("cleanup")) << uiLog();
  EXPECT_EQ(closes_, 0);
}

TEST_F(RealEditorTest, TheUiGetsTheHostsFeaturesAndInstanceAccessOnlyWithAnInstance) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  LilvInstance* instance = lilv_plugin_instantiate(plugin.plugin, 48000, nullptr);
  ASSERT_NE(instance, nullptr);
  const Strings always{LV2_UI__parent, LV2_UI__resize,  LV2_UI__idleInterface,
                       LV2_URID__map,  LV2_URID__unmap, "http://lv2plug.in/ns/ext/options#options",
                       LV2_UI__portMap};
  const Strings withInstance{"http://lv2plug.in/ns/ext/instance-access", "http://lv2plug.in/ns/ext/data-access"};
  // Two passes, first without an instance and then with one. The cast gives both list items one
  // type, which the loop needs to deduce it.
  for (LilvInstance* given : {static_cast<LilvInstance*>(nullptr), instance}) {
    plugin.instance = given;
    // Without this the first line would still be the first pass's "instantiate" on the second
    // pass.
    log_.clear();
    std::string error;
    ASSERT_TRUE(openProbe(plugin, error)) << error;
    std::istringstream line(uiLog().substr(0, uiLog().find('\n')));
    Strings offered;
    for (std::string word; line >> word;) offered.push_back(word);
    for (const std::string& uri : always)
      EXPECT_NE(std::find(offered.begin(), offered.end(), uri), offered.end()) << uri;
    // One comparison serves both passes: each URI must be present exactly when an instance was
    // given.
    for (const std::string& uri : withInstance)
      EXPECT_EQ(std::find(offered.begin(), offered.end(), uri) != offered.end(), given != nullptr) << uri;
    EXPECT_EQ(std::find(offered.begin(), offered.end(), LV2_UI__requestValue), offered.end());
    editor_.close();
  }
  // Freed after the loop has closed the editor, since in the second pass the UI was offered direct
  // access to it.
  lilv_instance_free(instance);
}

TEST_F(RealEditorTest, AUiThatNeverAsksForASizeGetsTheSizeOfItsWindow) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  // The probe is told before the open, as with its other modes, and TearDown removes the setting.
  setVariable(fx::kUiProbeModeVariable, "no-resize");
  std::string error;
  ASSERT_TRUE(openProbe(plugin, error)) << error;
  const Window child = embeddedChild();
  ASSERT_NE(child, 0u);
  EXPECT_EQ(sizeOf(editorWindow()), std::make_pair(unsigned(fx::kUiProbeWidth), unsigned(fx::kUiProbeHeight)));
}

TEST_F(RealEditorTest, TheUsersCloseCallsBackOnceAndLeavesTheEditorUntilClosed) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  std::string error;
  ASSERT_TRUE(openProbe(plugin, error)) << error;
  // Two requests are queued before the main loop runs, as from an impatient user. XFlush sends
  // them off, since nothing else empties this connection's buffer while the test waits.
  testing::sendCloseRequest(display_, editorWindow());
  testing::sendCloseRequest(display_, editorWindow());
  XFlush(display_);
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return closes_ > 0; }));
  // The wait above ends at the first callback; this gives the second request time to cause
  // another, which would make the count 2.
  testing::serveMainLoopFor(200ms);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(editor_.isOpen());
  EXPECT_FALSE(logged("cleanup"));
  editor_.close();
  EXPECT_TRUE(logged("cleanup"));
  EXPECT_EQ(closes_, 1);
}

TEST_F(RealEditorTest, AUiAskingToBeClosedFromIdleCallsBackOnce) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  setVariable(fx::kUiProbeModeVariable, "close");
  std::string error;
  ASSERT_TRUE(openProbe(plugin, error)) << error;
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return closes_ > 0; })) << uiLog();
  testing::serveMainLoopFor(200ms);  // several idle periods, each answering "close"
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(editor_.isOpen());
}

TEST_F(RealEditorTest, OpeningTwiceKeepsOneUiAndWindow) {
  FakeInstance plugin(ourBundle(fx::kUiProbeBundle).c_str(), fx::kUiProbeUri);
  ASSERT_TRUE(plugin.plugin);
  std::string error;
  ASSERT_TRUE(openProbe(plugin, error)) << error;
  const Window first = editorWindow();
  ASSERT_TRUE(openProbe(plugin, error)) << error;
  // The same window number shows that the second open made no replacement.
  EXPECT_EQ(editorWindow(), first);
  const std::string text = uiLog();
  EXPECT_EQ(text.find("instantiate"), text.rfind("instantiate")) << text;
}

struct DebianUi {
  const char* name;
  const char* bundle;
  const char* uri;
};

// WithParamInterface and not TestWithParam: the fixture is already a GoogleTest Test, and a second
// such base would be ambiguous.
class DebianUiTest : public RealEditorTest, public ::testing::WithParamInterface<DebianUi> {};

TEST_P(DebianUiTest, OpensEmbeddedAtItsSizeAndClosesWithoutTheCallback) {
  const DebianUi& c = GetParam();
  FakeInstance plugin(c.bundle, c.uri);
  ASSERT_TRUE(plugin.plugin) << c.uri << " is installed by scripts/install-deps.sh";
  std::string error;
  ASSERT_TRUE(editor_.open(
      plugin.host(), c.name, [this] { ++closes_; }, error))
      << error;
  const Window child = embeddedChild();
  ASSERT_NE(child, 0u);
  const auto size = sizeOf(child);
  // The exact size is the installed plug-in's affair, so only a lower bound is checked, and that
  // our window matches it.
  EXPECT_GT(size.first, 100u);
  EXPECT_GT(size.second, 100u);
  EXPECT_EQ(sizeOf(editorWindow()), size);
  testing::serveMainLoopFor(200ms);  // it draws on its idle calls
  editor_.close();
  EXPECT_FALSE(editor_.isOpen());
  EXPECT_EQ(closes_, 0);
}

INSTANTIATE_TEST_SUITE_P(Lv2Editor, DebianUiTest,
                         ::testing::Values(
                             // DPF, drawn with Cairo; never asks for a size (its window has it).
                             DebianUi{"DragonflyHall", "/usr/lib/lv2/DragonflyHallReverb.lv2",
                                      "https://github.com/michaelwillis/dragonfly-reverb"},
                             // OpenGL, through GLX.
                             DebianUi{"X42Fil4", "/usr/lib/lv2/fil4.lv2", "http://gareus.org/oss/lv2/fil4#stereo"}),
                         [](const ::testing::TestParamInfo<DebianUi>& info) { return std::string(info.param.name); });

// x42's meters have only external UIs: top-level windows of their own.
TEST_F(RealEditorTest, AnExternalUiShowsItsOwnWindowReportsTheUsersCloseAndGoesWithClose) {
  FakeInstance plugin("/usr/lib/lv2/meters.lv2", "http://gareus.org/oss/lv2/meters#VUmono");
  ASSERT_TRUE(plugin.plugin) << "x42-plugins is installed by scripts/install-deps.sh";
  const std::string title = "VU Meter \xc3\xa9";
  const auto titled = [&] {
    XSync(display_, False);
    std::vector<Window> found;
    for (Window w : children(DefaultRootWindow(display_))) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (XFetchName(display_, w, &name) != 0 && name && XGetWindowAttributes(display_, w, &a) != 0 &&
          a.map_state == IsViewable && std::string(name).find("VU Meter") == 0)
        found.push_back(w);
      if (name) XFree(name);
    }
    return found;
  };
  std::string error;
  ASSERT_TRUE(editor_.open(
      plugin.host(), title, [this] { ++closes_; }, error))
      << error;
  EXPECT_TRUE(editor_.isOpen());
  EXPECT_EQ(windowsMade_, 0);  // no window of ours
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return titled().size() == 1; }));
  const Window window = titled()[0];
  // Opening again shows the same window.
  ASSERT_TRUE(editor_.open(
      plugin.host(), title, [this] { ++closes_; }, error))
      << error;
  testing::serveMainLoopFor(100ms);
  EXPECT_EQ(titled(), std::vector<Window>{window});

  testing::sendCloseRequest(display_, window);
  XFlush(display_);
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return closes_ > 0; }));
  testing::serveMainLoopFor(200ms);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(editor_.isOpen());
  editor_.close();
  EXPECT_FALSE(editor_.isOpen());
  EXPECT_TRUE(titled().empty());
  EXPECT_EQ(closes_, 1);
}

// Both of these UIs draw text with pango: a UI whose library were unloaded
// when its editor closed would leave GLib's type registry pointing into freed
// memory, and the next UI to draw text would crash.
TEST_F(RealEditorTest, UisOpenAgainAfterOthersClosed) {
  const std::pair<const char*, const char*> fil4{"/usr/lib/lv2/fil4.lv2", "http://gareus.org/oss/lv2/fil4#stereo"};
  const std::pair<const char*, const char*> meter{"/usr/lib/lv2/meters.lv2", "http://gareus.org/oss/lv2/meters#VUmono"};
  // Covers a UI opened again after a different one and again right after itself. The editor is the
  // same throughout, while the world and the plug-in data are new on each pass.
  for (const auto& [bundle, uri] : {fil4, meter, fil4, fil4}) {
    FakeInstance plugin(bundle, uri);
    ASSERT_TRUE(plugin.plugin) << uri;
    std::string error;
    ASSERT_TRUE(editor_.open(
        plugin.host(), "Again", [] {}, error))
        << uri << ": " << error;
    testing::serveMainLoopFor(100ms);  // it draws
    editor_.close();
  }
}

#endif  // KELP_TEST_LV2_UI_PROBE

}  // namespace
}  // namespace kelp::bridge
