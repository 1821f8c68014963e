/*
 * Pins down how raw device figures and requested values become usable monitor settings, and the
 * exact JSON that the monitor commands answer with. The settings tests run small tables of inputs
 * and expected results through one function or a pair, with limits and fallbacks among the rows.
 * The reply tests compare whole JSON objects or key sets, so an added, missing or renamed key
 * fails them. The two halves meet where a computed latency is placed in a started reply. No state
 * is shared between tests, so their order does not matter.
 */
#include "monitor/monitor_settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

namespace kelp {
namespace {

// A device reporting 0 channels still yields one each way. Input keeps all 8 channels of a large
// device, while output stops at 2.
TEST(MonitorSettings, ChannelCounts) {
  struct Case {
    std::int32_t device, input, output;
  };
  for (const Case c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 2, 2}, Case{8, 8, 2}}) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(monitorInputChannels(c.device), c.input);
    EXPECT_EQ(monitorOutputChannels(c.device), c.output);
  }
}

// Channels are zero-based and clamped to 0 through inputChannels - 1: 5 of 2 gives 1, and -3 gives
// 0.
TEST(MonitorSettings, ChannelIsLimitedToTheInput) {
  struct Case {
    std::int32_t requested, inputChannels, monitored;
  };
  for (const Case c : {Case{5, 2, 1}, Case{-3, 2, 0}, Case{1, 2, 1}, Case{3, 1, 0}, Case{0, 1, 0}, Case{7, 8, 7}}) {
    SCOPED_TRACE(testing::Message() << c.requested << " of " << c.inputChannels);
    EXPECT_EQ(monitorChannel(c.requested, c.inputChannels), c.monitored);
  }
}

TEST(MonitorSettings, RatesAndBufferSizes) {
  EXPECT_EQ(monitorRate(44100.0), 44100.0);
  // A zero or negative rate falls back to 48000, so later divisions by the rate stay finite.
  EXPECT_EQ(monitorRate(0.0), 48000.0);
  EXPECT_EQ(monitorRate(-1.0), 48000.0);
  // Requests are clamped to 16 through 512 frames, negative ones included.
  EXPECT_EQ(monitorRequestedFrames(8), 16U);
  EXPECT_EQ(monitorRequestedFrames(-5), 16U);
  EXPECT_EQ(monitorRequestedFrames(64), 64U);
  EXPECT_EQ(monitorRequestedFrames(4096), 512U);
  // A device that keeps a larger size than asked decides the effective size.
  EXPECT_EQ(monitorEffectiveFrames(64, 64, 256), 256U);
  // The largest of the three figures wins from any position, and zeros leave the request of 128
  // standing.
  EXPECT_EQ(monitorEffectiveFrames(64, 1024, 32), 1024U);
  EXPECT_EQ(monitorEffectiveFrames(128, 0, 0), 128U);
}

TEST(MonitorSettings, Latencies) {
  struct Case {
    double inFrames, inRate, outFrames, outRate, ringFrames;
    double inMs, outMs, totalMs;
  };
  // Only the total is rounded, to a tenth of a millisecond; the sides keep full precision. In the
  // 44.1 kHz row the ring adds 1411.2 / 44.1 = 32 ms, making 76.55 and so 76.6; dividing by the
  // output rate would give 74.0 instead.
  for (const Case c : {// One device: the rounded sum of its two sides.
                       Case{96, 48000, 112, 48000, 0, 2.0, 2.3333333333333335, 4.3},
                       // Two devices at 48 kHz with 64 frames: the ring adds its 192-frame target, 4.0 ms.
                       Case{96, 48000, 112, 48000, 192, 2.0, 2.3333333333333335, 8.3},
                       // 44.1 kHz in, 48 kHz out, 512 frames: 1411.2 frames of ring at the input's rate.
                       Case{1024, 44100, 1024, 48000, 1411.2, 23.219954648526077, 21.333333333333332, 76.6},
                       // Exactly halfway rounds away from zero.
                       Case{12, 48000, 0, 48000, 0, 0.25, 0.0, 0.3}}) {
    SCOPED_TRACE(c.totalMs);
    const MonitorLatency latency = monitorLatency(c.inFrames, c.inRate, c.outFrames, c.outRate, c.ringFrames);
    EXPECT_DOUBLE_EQ(latency.inputMs, c.inMs);
    EXPECT_DOUBLE_EQ(latency.outputMs, c.outMs);
    EXPECT_DOUBLE_EQ(latency.totalMs, c.totalMs);
  }
}

// A set ignores key order, and comparing it for equality catches extra keys as well as missing
// ones.
std::set<std::string> keys(const nlohmann::json& object) {
  std::set<std::string> names;
  for (const auto& item : object.items()) {
    names.insert(item.key());
  }
  return names;
}

TEST(MonitorReplies, StartedHasItsTenKeysWithTheirTypes) {
  MonitorStarted started;
  started.latency = monitorLatency(96, 48000, 112, 48000, 192);
  // Differs from the 48000 used for the latency above: the reply must carry the stored 2.0 ms, not
  // recompute it from this rate. outputRate and sameDevice stay unset, so the checks below also
  // fix their defaults.
  started.inputRate = 44100.0;
  started.bufferFrames = 256;
  started.input = "USB Mic";
  started.output = "Headphones";
  const nlohmann::json reply = monitorStartedReply(started);
  EXPECT_EQ(keys(reply), (std::set<std::string>{"ok", "latencyMs", "inputLatencyMs", "outputLatencyMs", "inputRate",
                                                "outputRate", "bufferFrames", "sameDevice", "input", "output"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["latencyMs"], 8.3);
  EXPECT_EQ(reply["inputLatencyMs"], 2.0);
  EXPECT_EQ(reply["inputRate"], 44100.0);
  EXPECT_EQ(reply["outputRate"], 48000.0);
  // The library treats signed and unsigned numbers of equal value as equal, so the type needs its
  // own check.
  EXPECT_TRUE(reply["bufferFrames"].is_number_unsigned());
  EXPECT_EQ(reply["bufferFrames"], 256U);
  EXPECT_EQ(reply["sameDevice"], false);
  EXPECT_EQ(reply["input"], "USB Mic");
  EXPECT_EQ(reply["output"], "Headphones");
}

TEST(MonitorGainAllowed, AFiniteGainUpToTwentyFourDecibels) {
  struct Case {
    double gainDb;
    bool allowed;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // There is no lower limit except finiteness: -1e308 passes but negative infinity does not. NaN
  // compares false with everything, so a lone "greater than 24" test would let it through.
  for (const Case c : {Case{0.0, true}, Case{24.0, true}, Case{-60.0, true}, Case{-1e308, true}, Case{24.0001, false},
                       Case{40.0, false}, Case{1e308, false}, Case{kInf, false}, Case{-kInf, false},
                       Case{std::numeric_limits<double>::quiet_NaN(), false}}) {
    EXPECT_EQ(monitorGainAllowed(c.gainDb), c.allowed) << c.gainDb;
  }
}

TEST(MonitorReplies, TheOtherCommands) {
  EXPECT_EQ(monitorFailedReply(kMonitorNoInput),
            (nlohmann::json{{"ok", false},
                            {"error", "The microphone was not found. Check it is plugged in."},
                            {"code", "device-not-found"}}));
  EXPECT_EQ(monitorSetReply(true), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(monitorSetReply(false),
            (nlohmann::json{{"ok", false}, {"error", "The monitor is not running."}, {"code", "monitor-not-running"}}));
  EXPECT_EQ(monitorStopReply(), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(monitorFailedReply(kMonitorOtherOwner),
            (nlohmann::json{{"ok", false}, {"error", "Another page is using the monitor."}, {"code", "busy"}}));
  // Idle is a success, not an error, and leaves out the device and ring fields that a running
  // reply has.
  EXPECT_EQ(monitorIdleReply(), (nlohmann::json{{"ok", true}, {"running", false}}));
  const nlohmann::json running = monitorRunningReply(true, 0.0, 0);
  EXPECT_EQ(running,
            (nlohmann::json{{"ok", true}, {"running", true}, {"sameDevice", true}, {"ringFill", 0.0}, {"resyncs", 0}}));
  EXPECT_TRUE(running["resyncs"].is_number_unsigned());
  EXPECT_TRUE(monitorRunningReply(false, 191.5, 3)["ringFill"].is_number_float());
}

}  // namespace
}  // namespace kelp
