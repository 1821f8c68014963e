// A real plug-in's editor in a real window: the test gain's editor under an X
// server of the test's own, driven by the process's main loop.

#include "fixtures/fixture_ids.h"
#include "kelp_build_config.h"
#include "platform/main_loop.h"
#include "plugins/vst3/vst3_instance.h"
#include "plugins/vst3/vst3_run_loop_linux.h"
#include "xvfb_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
namespace fx = fixtures;

// The environment is changed on the main thread only, before the plug-in or
// window code that reads it runs.
void setVariable(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
}
void unsetVariable(const char* name) {
  ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): see above
}

class InstanceEditorTest : public ::testing::Test {
 protected:
  // One server for the whole suite: the process keeps one X connection.
  static void SetUpTestSuite() {
    if (!testing::xvfbInstalled()) return;
    server_ = new testing::XvfbServer();
    if (server_->started()) setVariable("DISPLAY", server_->display());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!build::kEditorWindows) GTEST_SKIP() << "this build has no editor windows";
    KELP_SKIP_WITHOUT_XVFB();
    ASSERT_TRUE(server_ && server_->started()) << (server_ ? server_->error() : "");
    char path[] = "/tmp/kelp-editor-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    log_ = path;
    setVariable(fx::kEditorLogVariable, log_);
    unsetVariable(fx::kEditorModeVariable);
  }
  void TearDown() override {
    if (!log_.empty()) ::unlink(log_.c_str());
  }

  std::unique_ptr<Vst3Instance> gain(const char* uid = fx::kGainUid) {
    PluginDescriptor d;
    d.format = "vst3";
    d.uid = uid;
    d.name = "Kelp Gain";
    d.path = std::string(KELP_TEST_VST3_DIR) + "/" + fx::kEffectsBundle + ".vst3";
    Callbacks cb;
    cb.editorClosed = [this] { ++userCloses_; };
    std::string error;
    auto instance = Vst3Instance::create(d, std::move(cb), error);
    EXPECT_TRUE(instance) << error;
    return instance;
  }

  std::string editorLog() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Serves the main loop (windows, the run loop) until the editor's log
  // holds every one of `lines`; false after the deadline.
  bool serveUntilLogged(const std::vector<std::string>& lines) {
    const auto done = [&] {
      const std::string text = editorLog();
      for (const std::string& line : lines)
        if (text.find(line + "\n") == std::string::npos) return false;
      return true;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    const platform::LoopHandle check = platform::addTimer(10ms, [&] {
      if (done() || std::chrono::steady_clock::now() > until) platform::quitMainLoop();
    });
    platform::runMainLoop();
    platform::removeTimer(check);
    return done();
  }

  // Serves the main loop for a fixed time: for showing that nothing comes.
  static void serveFor(std::chrono::milliseconds time) {
    const platform::LoopHandle end = platform::addTimer(time, [] { platform::quitMainLoop(); });
    platform::runMainLoop();
    platform::removeTimer(end);
  }

  static testing::XvfbServer* server_;
  std::string log_;
  int userCloses_ = 0;
};

testing::XvfbServer* InstanceEditorTest::server_ = nullptr;

TEST_F(InstanceEditorTest, TheEditorDrawsOnTheRunLoopFollowsItsResizeAndClosesWithoutTheUsersCallback) {
  auto plugin = gain();
  ASSERT_TRUE(plugin);
  std::string error;
  ASSERT_TRUE(plugin->openEditor("Kelp Gain", error)) << error;
  EXPECT_TRUE(plugin->editorOpen());
  // Its timer and its X connection's descriptor served by the main loop, and
  // its one resize request seen through onSize.
  EXPECT_TRUE(serveUntilLogged({"attached", "runloop", "timer", "fd", "size 420 260"})) << editorLog();

  plugin->closeEditor();
  EXPECT_FALSE(plugin->editorOpen());
  const std::string text = editorLog();
  EXPECT_NE(text.find("removed\n"), std::string::npos) << text;
  // No timer tick after removed, for several of its periods.
  serveFor(std::chrono::milliseconds(5 * fx::kGainEditorTimerMs));
  const std::string later = editorLog();
  EXPECT_EQ(later.substr(later.rfind("removed\n")), "removed\n") << later;
  EXPECT_EQ(userCloses_, 0);
}

TEST_F(InstanceEditorTest, OpeningTwiceKeepsTheOneWindow) {
  auto plugin = gain();
  ASSERT_TRUE(plugin);
  std::string error;
  ASSERT_TRUE(plugin->openEditor("Kelp Gain", error)) << error;
  const platform::EditorWindow* first = plugin->editor().window();
  ASSERT_TRUE(plugin->openEditor("Kelp Gain", error)) << error;
  EXPECT_EQ(plugin->editor().window(), first);
  serveUntilLogged({"attached"});
  const std::string text = editorLog();
  EXPECT_EQ(text.find("attached"), text.rfind("attached")) << "the view was attached twice:\n" << text;
}

TEST_F(InstanceEditorTest, AViewThatFailsToAttachLeavesNothingOpen) {
  setVariable(fx::kEditorModeVariable, fx::kEditorModeFailAttach);
  auto plugin = gain();
  ASSERT_TRUE(plugin);
  std::string error;
  EXPECT_FALSE(plugin->openEditor("Kelp Gain", error));
  EXPECT_EQ(error, "The plugin window did not open.");
  EXPECT_FALSE(plugin->editorOpen());
  EXPECT_EQ(plugin->editor().window(), nullptr);
  // Nothing of the view's is served: no tick for several timer periods.
  serveFor(std::chrono::milliseconds(5 * fx::kGainEditorTimerMs));
  EXPECT_EQ(editorLog().find("timer"), std::string::npos) << editorLog();
  // The plug-in itself is untouched: a normal editor opens afterwards.
  unsetVariable(fx::kEditorModeVariable);
  EXPECT_TRUE(plugin->openEditor("Kelp Gain", error)) << error;
}

TEST_F(InstanceEditorTest, APluginWithoutAControllerHasNoWindow) {
  auto plugin = gain(fx::kPassThroughUid);
  ASSERT_TRUE(plugin);
  std::string error;
  EXPECT_FALSE(plugin->openEditor("Pass", error));
  EXPECT_EQ(error, "This plugin has no window.");
  EXPECT_FALSE(plugin->editorOpen());
}

TEST_F(InstanceEditorTest, DestroyingTheInstanceClosesItsEditorFirst) {
  auto plugin = gain();
  ASSERT_TRUE(plugin);
  std::string error;
  ASSERT_TRUE(plugin->openEditor("Kelp Gain", error)) << error;
  ASSERT_TRUE(serveUntilLogged({"timer"})) << editorLog();
  plugin.reset();
  EXPECT_NE(editorLog().find("removed\n"), std::string::npos) << editorLog();
  // Nothing of the unloaded plug-in's is served afterwards.
  serveFor(std::chrono::milliseconds(5 * fx::kGainEditorTimerMs));
  const std::string later = editorLog();
  EXPECT_EQ(later.substr(later.rfind("removed\n")), "removed\n") << later;
  EXPECT_EQ(userCloses_, 0);
}

}  // namespace
}  // namespace kelp::bridge
