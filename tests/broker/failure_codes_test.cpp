// Every code of a failed reply, each brought about the way a client meets it,
// through a real broker and the test plug-ins behind it. A host that cannot
// be started is in broker_test.cpp; a bridge out of descriptors and one that
// stops under a scan and a load are below the table.

#include "bridge_client.h"
#include "broker_process.h"

#include "fixtures/fixture_ids.h"
#include "formats/audio_frame.h"
#include "formats/protocol.h"
#include "kelp_build_config.h"
#include "proc_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace kelp::bridge::testing {
namespace {

namespace fx = fixtures;

Json plugin(const char* uid, const char* format = "vst3") { return {{"format", format}, {"uid", uid}}; }

Json loadOf(const Json& plugin) { return {{"cmd", "load"}, {"plugin", plugin}}; }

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
      // Uids of a form their format never gives, and formats this build does
      // not host: no scan would ever list them.
      {kCodeBadRequest, loadOf(plugin("4B454C50544553540801")), "The plugin id is not valid."},
      {kCodeBadRequest, loadOf(plugin("4B454C5054455354080100000000000G")), "The plugin id is not valid."},
      {build::kLv2 ? kCodeBadRequest : kCodeUnavailable, loadOf(plugin(fx::kGainUid, "lv2")),
       build::kLv2 ? "The plugin id is not valid." : "This plugin format is not supported on this system."},
      {kCodeUnavailable, loadOf(plugin(fx::kGainUid, "au")), "This plugin format is not supported on this system."},
      {kCodeUnavailable, loadOf(plugin(fx::kGainUid, "clap")), "This plugin format is not supported on this system."},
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

// The lowest descriptor number the process has free: with it as the limit,
// the process can open no descriptor at all.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<long> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stol(entry.path().filename().string()));
  rlim_t lowest = 0;
  while (open.count(static_cast<long>(lowest)) != 0) ++lowest;
  return lowest;
}

// A bridge that has no descriptor left for a host's pipes says so in words
// for the user, as a limit (busy) rather than a host that failed, and loads
// again once descriptors are free.
TEST_F(FailureCodes, ABridgeOutOfOpenFilesSaysSoAndLoadsOnceTheyAreFree) {
  const pid_t pid = broker.process().pid();
  rlimit before{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = lowestFreeDescriptor(pid);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  const Json refused = client.call(loadOf(plugin(fx::kGainUid)));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(refused.value("ok", true), false) << refused;
  EXPECT_EQ(refused.value("error", ""), "The bridge has run out of open files. Close some plugins and try again.")
      << refused;
  EXPECT_EQ(refused.value("code", ""), kCodeBusy) << refused;
  EXPECT_NE(load(fx::kGainUid), 0u);
}

// A scan and a load that the bridge's stop cuts short are each answered,
// before the connection closes: the scan hangs in a module whose entry never
// returns, and so does the load's host, its plug-in's module having been
// swapped for that one after the list was made.
TEST(FailureCodesAtStop, AScanAndALoadUnderWayAreToldTheBridgeStops) {
  TempDir dir;
  const std::string bundles = linkTestBundles(dir, {fx::kEffectsBundle});
  RunningBroker broker{dir / "cache", {"--vst3-path", bundles}};
  BridgeClient scanning, loading;
  ASSERT_TRUE(broker.connect(scanning) && broker.connect(loading));
  ASSERT_TRUE(scanning.call({{"cmd", "scan"}}).value("ok", false));
  const std::string module = bundles + "/" + fx::kEffectsBundle + ".vst3";
  std::filesystem::remove(module);
  std::filesystem::create_directory_symlink(std::string(KELP_TEST_VST3_DIR) + "/" + fx::kHangOnLoadBundle + ".vst3",
                                            module);

  const std::vector<pid_t> idle = childrenOf(broker.process().pid());
  const int load = loading.send(loadOf(plugin(fx::kGainUid)));
  const int scan = scanning.send({{"cmd", "scan"}, {"force", true}});
  // Both under way: the scan says so in the list, and the load's host and the
  // scan's child are both running.
  const auto deadline = Clock::now() + kClientWait;
  while (childrenOf(broker.process().pid()).size() < idle.size() + 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a process table has no event to wait on
  ASSERT_GE(childrenOf(broker.process().pid()).size(), idle.size() + 2);
  ASSERT_EQ(loading.call({{"cmd", "list"}}).value("scanning", false), true);

  broker.process().closeStdin();
  const Json scanReply = scanning.reply(scan);
  const Json loadReply = loading.reply(load);
  EXPECT_EQ(scanReply.value("error", ""), "The bridge is stopping.") << scanReply;
  EXPECT_EQ(scanReply.value("code", ""), kCodeShuttingDown) << scanReply;
  EXPECT_EQ(loadReply.value("error", ""), "The bridge is shutting down.") << loadReply;
  EXPECT_EQ(loadReply.value("code", ""), kCodeShuttingDown) << loadReply;
  for (BridgeClient* client : {&scanning, &loading}) {
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(client->closeCode(), kCloseGoingAway);
  }
  EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
}  // namespace kelp::bridge::testing
