// Every code of a failed reply, each brought about the way a client meets it,
// through a real broker and the test plug-ins behind it. The two a client
// cannot bring about at will (a host that cannot be started, a broker that
// is shutting down) are in broker_test.cpp.

#include "bridge_client.h"
#include "broker_process.h"

#include "fixtures/fixture_ids.h"
#include "formats/audio_frame.h"
#include "formats/protocol.h"
#include "kelp_build_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace kelp::bridge::testing {
namespace {

namespace fx = fixtures;

Json plugin(const char* uid) { return {{"format", "vst3"}, {"uid", uid}}; }

class FailureCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.connect(client));
    ASSERT_TRUE(client.call({{"cmd", "scan"}}).value("ok", false));
  }

  // Loads the plug-in; its instance id, or 0.
  std::uint32_t load(const char* uid) {
    const Json reply = client.call({{"cmd", "load"}, {"plugin", plugin(uid)}});
    EXPECT_TRUE(reply.value("ok", false)) << reply;
    return reply.value("instance", 0u);
  }

  TempDir dir;
  const std::string bundles =
      linkTestBundles(dir, {fx::kEffectsBundle, fx::kCrashOnProcessBundle, fx::kHangOnRequestBundle});
  RunningBroker broker{dir / "cache", {"--vst3-path", bundles}};
  BridgeClient client;
};

TEST_F(FailureCodes, EachCodeComesWithItsFailure) {
  const std::uint32_t gain = load(fx::kGainUid);
  const std::uint32_t crashing = load(fx::kCrashOnProcessUid);
  const std::uint32_t hanging = load(fx::kHangOnRequestUid);
  ASSERT_TRUE(gain != 0 && crashing != 0 && hanging != 0);

  // The crashing plug-in crashes inside the block it is sent.
  ASSERT_TRUE(client.call({{"cmd", "setParam"}, {"instance", crashing}, {"param", fx::kCrashParamCrash}, {"value", 1}})
                  .value("ok", false));
  AudioFrame block;
  block.kind = kFrameProcess;
  block.instanceId = crashing;
  block.seq = 1;
  block.channels = 1;
  block.frames = 1;
  block.samples = {0.5F};
  client.sendFrame(block);
  ASSERT_TRUE(client.event([](const Json& e) { return e.value("event", "") == kEventCrashed; }));

  // A second scan while one runs: the first is slowed by a module that never
  // finishes loading, linked in only now so that the first scan was quick.
  std::filesystem::create_directory_symlink(std::string(KELP_TEST_VST3_DIR) + "/" + fx::kHangOnLoadBundle + ".vst3",
                                            bundles + "/" + fx::kHangOnLoadBundle + ".vst3");
  client.send({{"cmd", "scan"}, {"force", true}});
  // Its first module done: it is under way (the first scan had one module fewer).
  ASSERT_TRUE(
      client.event([](const Json& e) { return e.value("event", "") == kEventScanProgress && e["total"] == 4; }));

  struct Case {
    const char* code;
    Json command;
    const char* error;
  } cases[] = {
      {kCodeBadRequest, {{"cmd", 5}}, "The command name (\"cmd\") must be a string."},
      {kCodeBadRequest, {{"cmd", "setParam"}, {"instance", gain}, {"param", 99}, {"value", 0.5}}, "Unknown parameter."},
      {kCodeUnknownCommand, {{"cmd", "quit"}, {"instance", gain}}, "Unknown command."},
      {kCodeUnknownInstance, {{"cmd", "params"}, {"instance", 999}}, "Unknown plugin instance."},
      {kCodeNotInstalled,
       {{"cmd", "load"}, {"plugin", plugin("00000000000000000000000000000000")}},
       "This plugin is not installed on this computer."},
      {kCodeBusy, {{"cmd", "scan"}}, "A scan is already running."},
      {kCodeStopped, {{"cmd", "params"}, {"instance", crashing}}, "This plugin stopped. Reload it to keep going."},
      {kCodeBadState,
       {{"cmd", "setState"}, {"instance", gain}, {"state", "AAAA"}},
       "plugin state is not a KELP Plugin Bridge state"},
      {kCodeUnavailable,
       {{"cmd", "openEditor"}, {"instance", gain}},
       build::kEditorWindows ? "Could not open a window for this plugin."
                             : "Plugin editor windows are not available on this system yet."},
      {kCodePluginError,
       {{"cmd", "prepare"}, {"instance", gain}, {"sampleRate", 384000}},
       "The plugin refused the sample rate or block size."},
      // The plug-in hangs in this one, which is answered when its time is up.
      {kCodeTimeout,
       {{"cmd", "setParam"}, {"instance", hanging}, {"param", fx::kHangParamHang}, {"value", 1}},
       "The plugin took too long to answer."},
      {kCodeDeviceNotFound,
       {{"cmd", "monitorStart"}, {"input", "no such microphone"}},
       "The microphone was not found. Check it is plugged in."},
      {kCodeMonitorNotRunning, {{"cmd", "monitorSet"}, {"gainDb", -6}}, "The monitor is not running."},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    const Json reply = client.call(c.command, std::chrono::milliseconds(kCommandTimeoutMs) + kClientWait);
    EXPECT_EQ(reply.value("ok", true), false) << reply;
    EXPECT_EQ(reply.value("error", ""), c.error) << reply;
    EXPECT_EQ(reply.value("code", ""), c.code) << reply;
    seen.insert(c.code);
  }

  // The hello's own failure, on a connection of its own.
  BridgeClient other;
  std::string error;
  ASSERT_TRUE(other.connect(broker.port(), error)) << error;
  other.sendText(toJsonText({{"type", "hello"}, {"protocol", 2}, {"token", kTestToken}}));
  EXPECT_EQ(other.nextJson().value("code", ""), kCodeUnsupportedProtocol);
  seen.insert(kCodeUnsupportedProtocol);

  std::set<std::string> all(kFailureCodes.begin(), kFailureCodes.end());
  all.erase(kCodeHostFailed);
  all.erase(kCodeShuttingDown);
  // A device that will not open needs an audio server to go away under it.
  all.erase(kCodeDeviceError);
  // An event's alone: a plug-in's output that was not finite (instances_e2e_test.cpp).
  all.erase(kCodeInvalidAudio);
  EXPECT_EQ(seen, all) << "every code is shown here, in broker_test.cpp or in monitor_portaudio_test.cpp";
}

}  // namespace
}  // namespace kelp::bridge::testing
