// An LV2 instance's editor under an X server of the test's own: the UI's
// writes become the instance's parameter changes and reach the audio, the
// host's changes reach the UI, a new instantiation keeps the editor, and
// atom messages pass between the UI and the plug-in.

#include "plugins/lv2/lv2_instance.h"

#include "fixtures/lv2/ui_probe/ui_probe_ids.h"
#include "kelp_build_config.h"
#include "plugins/allocation_count.h"
#include "platform/main_loop.h"
#include "serve_main_loop.h"
#include "xvfb_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
namespace fx = lv2fixtures;

class Lv2InstanceEditor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::xvfbInstalled()) return;
    server_ = new testing::XvfbServer();
    // Set on the main thread before any UI code reads it.
    if (server_->started()) ::setenv("DISPLAY", server_->display().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!build::kEditorWindows) GTEST_SKIP() << "this build has no editor windows";
    KELP_SKIP_WITHOUT_XVFB();
    ASSERT_TRUE(server_ && server_->started()) << (server_ ? server_->error() : "");
    char path[] = "/tmp/kelp-lv2-instance-ui-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    log_ = path;
    ::setenv(fx::kUiProbeLogVariable, log_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    ::unsetenv(fx::kUiProbeModeVariable);                // NOLINT(concurrency-mt-unsafe)

    PluginDescriptor d;
    d.format = "lv2";
    d.uid = fx::kUiProbeUri;
    d.path = std::string(KELP_TEST_LV2_DIR) + "/" + fx::kUiProbeBundle + ".lv2";
    d.name = fx::kUiProbeName;
    Callbacks cb;
    cb.paramChanged = [this](uint32_t id, double value) {
      std::lock_guard<std::mutex> lock(lock_);
      changes_.emplace_back(id, value);
    };
    std::string error;
    plugin_ = Lv2Instance::create(d, std::move(cb), error);
    ASSERT_TRUE(plugin_) << error;
    ASSERT_TRUE(plugin_->prepare(liveSetup(48000, 128, 1), error)) << error;
  }
  void TearDown() override {
    plugin_.reset();
    if (!log_.empty()) ::unlink(log_.c_str());
  }

  std::vector<std::pair<uint32_t, double>> changes() {
    std::lock_guard<std::mutex> lock(lock_);
    return changes_;
  }
  bool logged(const std::string& line) const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(line + "\n") != std::string::npos;
  }
  // The texts the UIs sent over their atom port so far, in order.
  std::vector<std::string> sent() const {
    std::ifstream in(log_);
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("send ", 0) == 0) texts.push_back(line.substr(5));
    return texts;
  }
  // Serves the main loop until the UIs have sent `count` messages; the last.
  std::string awaitSent(size_t count) {
    EXPECT_TRUE(testing::serveMainLoopUntil([&] { return sent().size() >= count; }));
    const std::vector<std::string> texts = sent();
    return texts.size() >= count ? texts[count - 1] : std::string();
  }
  float gainOfOneBlock() {
    AudioFrame f;
    f.channels = 1;
    f.frames = 128;
    f.samples.assign(128, 0.5f);
    std::string error;
    EXPECT_TRUE(plugin_->process(f, error)) << error;
    return f.samples[64] / 0.5f;
  }

  static testing::XvfbServer* server_;
  std::string log_;
  std::unique_ptr<Lv2Instance> plugin_;
  std::mutex lock_;  // guards changes_ (the callback may come from any thread)
  std::vector<std::pair<uint32_t, double>> changes_;
};

testing::XvfbServer* Lv2InstanceEditor::server_ = nullptr;

TEST_F(Lv2InstanceEditor, UiWritesAreParameterChangesThatReachTheAudio) {
  std::string error;
  ASSERT_TRUE(plugin_->openEditor(fx::kUiProbeName, error)) << error;
  EXPECT_TRUE(plugin_->editorOpen());
  EXPECT_FLOAT_EQ(gainOfOneBlock(), fx::kUiProbeLevelDefault);
  // The probe writes its level on its first idle call.
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return !changes().empty(); }));
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].first, fx::kUiProbePortLevel);
  EXPECT_DOUBLE_EQ(changes()[0].second, fx::kUiProbeWrite);  // the range is 0..1
  EXPECT_FLOAT_EQ(gainOfOneBlock(), fx::kUiProbeWrite);
  for (const ParamInfo& p : plugin_->parameters()) {
    if (p.id == fx::kUiProbePortLevel) {
      EXPECT_DOUBLE_EQ(p.value, fx::kUiProbeWrite);
    }
  }
  EXPECT_TRUE(plugin_->changedParameters().empty());  // the client heard of it through the callback

  // The host's change reaches the UI.
  ASSERT_TRUE(plugin_->setParameter(fx::kUiProbePortLevel, 0.5));
  EXPECT_TRUE(testing::serveMainLoopUntil([&] { return logged("port 2 0.5"); }));
  plugin_->closeEditor();
  EXPECT_FALSE(plugin_->editorOpen());
  EXPECT_TRUE(logged("cleanup"));
}

TEST_F(Lv2InstanceEditor, ANewInstantiationKeepsTheEditorOpen) {
  std::string error;
  ASSERT_TRUE(plugin_->openEditor(fx::kUiProbeName, error)) << error;
  ASSERT_TRUE(testing::serveMainLoopUntil([&] { return !changes().empty(); }));
  ASSERT_TRUE(plugin_->prepare(liveSetup(44100, 256, 1), error)) << error;
  EXPECT_EQ(plugin_->instantiatedRate(), 44100.0);
  EXPECT_TRUE(plugin_->editorOpen());
  EXPECT_FLOAT_EQ(gainOfOneBlock(), fx::kUiProbeWrite);
}

// The UI's message waits for the next block however long none runs; the
// plug-in answers it on its notify port, and the answer reaches the UI over
// eventTransfer with the body the UI sent.
TEST_F(Lv2InstanceEditor, AtomMessagesPassBetweenTheUiAndThePlugin) {
  std::string error;
  ASSERT_TRUE(plugin_->openEditor(fx::kUiProbeName, error)) << error;
  const std::string text = awaitSent(1);
  ASSERT_FALSE(text.empty());
  testing::serveMainLoopFor(100ms);  // several idle ticks without a block
  EXPECT_FALSE(logged("atom 5 " + text));
  gainOfOneBlock();
  EXPECT_TRUE(testing::serveMainLoopUntil([&] { return logged("atom 5 " + text); }));
  EXPECT_EQ(plugin_->droppedUiMessages(), 0u);
  EXPECT_EQ(plugin_->droppedPluginMessages(), 0u);
}

// A message that can never be delivered is dropped and counted, and does
// not hold up the one after it: one too large for the ring, and one the
// ring holds but the port's buffer never can (the probe's atom ports have
// the default size).
TEST_F(Lv2InstanceEditor, AMessageTooLargeIsDroppedAndTheNextPasses) {
  const uint32_t forRing = Lv2Instance::kToPluginBytes;
  const uint32_t forPort = Lv2Ports::kDefaultAtomBytes - 24;  // the event fills the buffer, its header overflows it
  for (const uint32_t body : {forRing, forPort}) {
    SCOPED_TRACE(body);
    TearDown();  // a fresh instance and log for each case
    SetUp();
    if (HasFatalFailure()) return;
    const std::string mode = "big " + std::to_string(body);
    ::setenv(fx::kUiProbeModeVariable, mode.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    std::string error;
    ASSERT_TRUE(plugin_->openEditor(fx::kUiProbeName, error)) << error;
    const std::string text = awaitSent(1);
    gainOfOneBlock();
    EXPECT_TRUE(testing::serveMainLoopUntil([&] { return logged("atom 5 " + text); }));
    EXPECT_EQ(plugin_->droppedUiMessages(), 1u);
    EXPECT_EQ(plugin_->droppedPluginMessages(), 0u);
  }
}

// With the editor closed the plug-in's answer is not kept for a later UI:
// the next one hears only the answer to its own message.
TEST_F(Lv2InstanceEditor, NothingIsKeptForTheUiWhileTheEditorIsClosed) {
  std::string error;
  ASSERT_TRUE(plugin_->openEditor(fx::kUiProbeName, error)) << error;
  const std::string first = awaitSent(1);
  plugin_->closeEditor();
  gainOfOneBlock();  // the plug-in answers the first UI, which is gone
  ASSERT_TRUE(plugin_->openEditor(fx::kUiProbeName, error)) << error;
  const std::string second = awaitSent(2);
  ASSERT_NE(first, second);
  gainOfOneBlock();
  EXPECT_TRUE(testing::serveMainLoopUntil([&] { return logged("atom 5 " + second); }));
  EXPECT_FALSE(logged("atom 5 " + first));
}

// Both directions inside the counted blocks: the UI's message taken into
// the plug-in's input, its answer queued for the UI.
TEST_F(Lv2InstanceEditor, AtomMessagesAllocateNothingOnTheAudioPath) {
  std::string error;
  ASSERT_TRUE(plugin_->openEditor(fx::kUiProbeName, error)) << error;
  const std::string text = awaitSent(1);
  std::vector<AudioFrame> frames(10);
  for (AudioFrame& f : frames) {
    f.channels = 1;
    f.frames = 128;
    f.samples.assign(128, 0.5f);
  }
  testing::tAllocations = 0;
  testing::tCounting = true;
  for (AudioFrame& f : frames) plugin_->process(f, error);
  testing::tCounting = false;
  EXPECT_EQ(testing::tAllocations, 0);
  EXPECT_TRUE(testing::serveMainLoopUntil([&] { return logged("atom 5 " + text); }));
}

}  // namespace
}  // namespace kelp::bridge
