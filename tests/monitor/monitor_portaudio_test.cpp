// The live monitor through a real broker on a real JACK server (dummy
// driver): what it replies, what it plays, and what it leaves behind. A JACK
// client of the test's own (kelp-jack-probe) plays a tone into the monitor's
// input port and measures the monitor's output ports.

#include "audio_broker.h"
#include "jack_probe_run.h"
#include "jack_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelp::bridge::testing {
namespace {

using nlohmann::json;

constexpr const char* kJackLspPath = "/usr/bin/jack_lsp";
constexpr const char* kMonitorClient = "kelp-bridge";
constexpr double kRate = 48000.0;

// The session's own members of a reply, which every command's reply has.
json withoutEnvelope(json reply) {
  if (reply.is_object()) {
    reply.erase("id");
    reply.erase("type");
  }
  return reply;
}

// A failure's "ok", sentence and code, without the reply's envelope.
json failureOf(const json& reply) {
  if (!reply.is_object() || !reply.contains("error")) return reply;
  return {{"ok", reply["ok"]}, {"error", reply["error"]}, {"code", reply.value("code", "")}};
}

std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

double roundedToTenth(double ms) { return std::round(ms * 10.0) / 10.0; }

// |H| of the monitor's first-order 80 Hz high-pass at freq, as the
// difference equation y = a (y' + x - x') has it at 48 kHz.
double highPassGain(double freq) {
  const double a = 1.0 / (2.0 * std::numbers::pi * 80.0 / kRate + 1.0);
  const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * freq / kRate);
  return std::abs(a * (1.0 - z1) / (1.0 - a * z1));
}

double linear(double db) { return std::pow(10.0, db / 20.0); }

// One run of the probe on jack's server: its JSON, or null with a failure
// that says why.
json probe(const JackServer& jack, std::vector<std::string> args) {
#ifdef KELP_JACK_PROBE_EXE
  std::string error;
  json out = runJackProbe(KELP_JACK_PROBE_EXE, jack, std::move(args), error);
  if (!out.is_object()) ADD_FAILURE() << error;
  return out;
#else
  (void)jack;
  (void)args;
  ADD_FAILURE() << "built without the JACK probe";
  return json();
#endif
}

// Plays freq at amp into the monitor's port of system:capture_N and measures
// its outputs for half a second (ten periods of 20 Hz), after 200 ms.
json playAndRecord(const JackServer& jack, double freq, double amp, int capture = 1) {
  return probe(jack, {"--client", kMonitorClient, "--capture", std::to_string(capture), "--freq", std::to_string(freq),
                      "--amp", std::to_string(amp), "--settle", "9600", "--record", "24000"});
}

// The names of the server's ports that belong to the monitor's client.
std::vector<std::string> monitorPorts(const JackServer& jack) {
  const Finished run =
      runToEnd({kJackLspPath, "-s", jack.name()}, SpawnOptions{Stream::Pipe, Stream::Pipe, Stream::Pipe, false, {}},
               std::chrono::seconds(10));
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> ports;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(std::string(kMonitorClient) + ":")) ports.push_back(line);
  return ports;
}

long countStartingWith(const std::vector<std::string>& names, const std::string& prefix) {
  return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

json startCommand(const std::string& input, const std::string& output, int channel = 0, double gainDb = 0.0,
                  int bufferFrames = 128) {
  return {{"cmd", "monitorStart"}, {"input", input},   {"output", output},
          {"channel", channel},    {"gainDb", gainDb}, {"bufferFrames", bufferFrames}};
}

const json kNotRunning = {{"ok", true}, {"running", false}};
const json kOk = {{"ok", true}};

// A JACK server with 128-frame periods, a broker that sees it and an ALSA
// null PCM, and a session on that broker.
class MonitorJack : public ::testing::Test {
 protected:
  void SetUp() override {
    KELP_SKIP_WITHOUT_JACK();
#ifndef KELP_JACK_PROBE_EXE
    GTEST_SKIP() << "built without libjack (libjack-jackd2-dev): no probe to play into the monitor";
#endif
    jack_.emplace(128, JackServer::Mode::Synchronous);
    ASSERT_TRUE(jack_->running()) << jack_->waitSaid();
    broker_.emplace(
        dir_, std::map<std::string, std::optional<std::string>>{{"JACK_DEFAULT_SERVER", jack_->name()},
                                                                {"ALSA_CONFIG_PATH", alsaConfigWithNullPcm(dir_)}});
    ASSERT_TRUE(broker_->ready()) << broker_->error();
  }

  json call(json command) { return withoutEnvelope(broker_->call(std::move(command))); }
  json status() { return call({{"cmd", "monitorStatus"}}); }

  // The null PCM's entry in the device list.
  json nullDevice() {
    const json devices = call({{"cmd", "audioDevices"}});
    for (const json& d : devices["devices"])
      if (d["name"] == kNullPcm) return d;
    ADD_FAILURE() << "no " << kNullPcm << " in " << devices;
    return json();
  }

  TempDir dir_;
  std::optional<JackServer> jack_;
  std::optional<AudioBroker> broker_;
};

// The measuring client itself, its tone straight into its recorder: the
// figures the monitor tests compare with are exact, and whole periods.
TEST(JackProbe, MeasuresItsOwnToneAndClickExactly) {
  KELP_SKIP_WITHOUT_JACK();
#ifndef KELP_JACK_PROBE_EXE
  GTEST_SKIP() << "built without libjack (libjack-jackd2-dev)";
#endif
  JackServer jack(128, JackServer::Mode::Synchronous);
  ASSERT_TRUE(jack.running()) << jack.waitSaid();
  for (const double freq : {1000.0, 20.0}) {
    SCOPED_TRACE(freq);
    const json m = probe(jack, {"--loopback", "--freq", std::to_string(freq), "--amp", "0.25", "--record", "24000"});
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["rate"], 48000);
    EXPECT_EQ(m["bufferFrames"], 128);
    EXPECT_EQ(m["frames"], 24000);
    ASSERT_EQ(m["ports"].size(), 1u) << m;
    const json& port = m["ports"][0];
    EXPECT_NEAR(port["rms"].get<double>(), 0.25 / std::sqrt(2.0), 1e-6) << m;
    EXPECT_NEAR(port["toneAmplitude"].get<double>(), 0.25, 1e-6) << m;
    EXPECT_NEAR(port["peak"].get<double>(), 0.25, 1e-3) << m;
    EXPECT_NEAR(port["mean"].get<double>(), 0.0, 1e-6) << m;
    EXPECT_NEAR(port["freqHz"].get<double>(), freq, 2.5) << m;
  }
  const json click = probe(jack, {"--loopback", "--delay", "--amp", "0.5"});
  EXPECT_EQ(click["delayFrames"], 0) << "one period, one graph: " << click;
  const json latency = probe(jack, {"--latency"});
  EXPECT_EQ(latency["captureLatency"], (json{128, 128})) << latency;
  EXPECT_TRUE(latency["playbackLatency"].is_array()) << latency;
  // Nothing of the monitor's on this server: the probe says so.
  std::string error;
#ifdef KELP_JACK_PROBE_EXE
  EXPECT_TRUE(runJackProbe(KELP_JACK_PROBE_EXE, jack, {"--timeout-ms", "200"}, error).is_null());
#endif
  EXPECT_NE(error.find("no kelp-bridge port is connected to system:capture_1"), std::string::npos) << error;
}

TEST_F(MonitorJack, StartsOnTheJackDeviceWithItsReplyAndStatus) {
  // The buffer asked for is clamped to 16..512, and never below the server's.
  struct Case {
    int requested;
    unsigned expected;
  };
  for (const Case c : {Case{128, 128}, Case{64, 128}, Case{8, 128}, Case{4096, 512}}) {
    SCOPED_TRACE("bufferFrames " + std::to_string(c.requested));
    const json r = call(startCommand("system", "system", 0, 0.0, c.requested));
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(keysOf(r), (std::set<std::string>{"ok", "latencyMs", "inputLatencyMs", "outputLatencyMs", "inputRate",
                                                "outputRate", "bufferFrames", "sameDevice", "input", "output"}))
        << r;
    for (const char* key : {"latencyMs", "inputLatencyMs", "outputLatencyMs", "inputRate", "outputRate"})
      EXPECT_TRUE(r[key].is_number()) << key << ": " << r;
    EXPECT_TRUE(r["bufferFrames"].is_number_unsigned()) << r;
    EXPECT_EQ(r["sameDevice"], true);
    EXPECT_EQ(r["input"], "system");
    EXPECT_EQ(r["output"], "system");
    EXPECT_EQ(r["inputRate"], kRate);
    EXPECT_EQ(r["outputRate"], kRate);
    EXPECT_EQ(r["bufferFrames"], c.expected) << r;
    // JACK lags at least one period each way.
    EXPECT_GE(r["inputLatencyMs"].get<double>(), 128 * 1000.0 / kRate) << r;
    EXPECT_GE(r["outputLatencyMs"].get<double>(), 128 * 1000.0 / kRate) << r;
    EXPECT_DOUBLE_EQ(r["latencyMs"].get<double>(),
                     roundedToTenth(r["inputLatencyMs"].get<double>() + r["outputLatencyMs"].get<double>()))
        << r;

    EXPECT_EQ(status(), (json{{"ok", true}, {"running", true}, {"sameDevice", true}, {"ringFill", 0}, {"resyncs", 0}}));
    const json s = status();
    EXPECT_TRUE(s["ringFill"].is_number()) << s;
    EXPECT_TRUE(s["resyncs"].is_number_unsigned()) << s;
  }
}

TEST_F(MonitorJack, PlaysTheMonitoredChannelOnBothOutputsWithGainAndHighPass) {
  struct Case {
    const char* what;
    double freq;
    double amp;
    double gainDb;
    int channel;  // as asked
    int capture;  // the system capture channel (from 1) the tone goes into
    double gain;  // expected output amplitude / amp; 0: exact silence
  };
  const Case cases[] = {
      {"unity at 1 kHz", 1000, 0.25, 0.0, 0, 1, highPassGain(1000)},
      {"+6 dB", 1000, 0.25, 6.0, 0, 1, linear(6.0) * highPassGain(1000)},
      {"-20 dB", 1000, 0.25, -20.0, 0, 1, linear(-20.0) * highPassGain(1000)},
      {"-60 dB is silence", 1000, 0.25, -60.0, 0, 1, 0.0},
      {"below -60 dB is silence", 1000, 0.25, -90.0, 0, 1, 0.0},
      {"20 Hz through the 80 Hz high-pass", 20, 0.25, 0.0, 0, 1, highPassGain(20)},
      {"channel 1 monitors capture 2", 1000, 0.25, 0.0, 1, 2, highPassGain(1000)},
      {"channel 1 does not hear capture 1", 1000, 0.25, 0.0, 1, 1, 0.0},
      {"channel 0 does not hear capture 2", 1000, 0.25, 0.0, 0, 2, 0.0},
      {"channel 5 is the last channel", 1000, 0.25, 0.0, 5, 2, highPassGain(1000)},
      {"channel -3 is the first channel", 1000, 0.25, 0.0, -3, 1, highPassGain(1000)},
  };
  // 20 Hz: the discrete filter agrees with the analogue 20/sqrt(20^2+80^2).
  EXPECT_NEAR(highPassGain(20), 20.0 / std::sqrt(20.0 * 20.0 + 80.0 * 80.0), 0.002);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each start replaces the monitor of the row before.
    ASSERT_EQ(call(startCommand("system", "system", c.channel, c.gainDb))["ok"], true);
    const json m = playAndRecord(*jack_, c.freq, c.amp, c.capture);
    ASSERT_TRUE(m.is_object());
    ASSERT_EQ(m["ports"].size(), 2u) << "stereo out of a 2-channel device: " << m;
    EXPECT_EQ(m["frames"], 24000) << m;
    SCOPED_TRACE(m.dump());
    for (const json& port : m["ports"]) {
      const double rms = port["rms"].get<double>();
      const double peak = port["peak"].get<double>();
      if (c.gain == 0.0) {
        EXPECT_EQ(peak, 0.0) << "exact silence";
        continue;
      }
      // The tone at its expected level, and nothing beside it: float
      // arithmetic and the filter's phase are all that separate the figures.
      const double expected = c.amp * c.gain;
      EXPECT_NEAR(port["toneAmplitude"].get<double>(), expected, expected * 0.005);
      EXPECT_NEAR(rms, expected / std::sqrt(2.0), expected * 0.005);
      EXPECT_NEAR(peak, expected, expected * 0.01);
      // One crossing more or less over the half second is 2 Hz.
      EXPECT_NEAR(port["freqHz"].get<double>(), c.freq, 2.5);
      EXPECT_NEAR(port["mean"].get<double>(), 0.0, expected * 0.001) << "no offset";
    }
    // One monitored channel, the same samples on both outputs.
    EXPECT_DOUBLE_EQ(m["ports"][0]["rms"].get<double>(), m["ports"][1]["rms"].get<double>()) << m;
  }
}

TEST_F(MonitorJack, ClampsTheOutputToFullScale) {
  // 0.8 at +6 dB would peak at 1.6.
  ASSERT_EQ(call(startCommand("system", "system", 0, 6.0))["ok"], true);
  const json m = playAndRecord(*jack_, 1000, 0.8);
  ASSERT_TRUE(m.is_object());
  for (const json& port : m["ports"]) {
    EXPECT_LE(port["peak"].get<double>(), 1.0) << port;
    EXPECT_GE(port["peak"].get<double>(), 0.999) << port;
    // A clipped sine keeps less than the unclipped sine's RMS.
    EXPECT_LT(port["rms"].get<double>(), 0.8 * linear(6.0) / std::sqrt(2.0) * 0.9) << port;
  }
}

TEST_F(MonitorJack, SetChangesTheLevelOfTheRunningMonitor) {
  EXPECT_EQ(failureOf(call({{"cmd", "monitorSet"}, {"gainDb", 0.0}})),
            (json{{"ok", false}, {"error", "The monitor is not running."}, {"code", "monitor-not-running"}}));
  ASSERT_EQ(call(startCommand("system", "system", 0, 0.0))["ok"], true);
  const json before = playAndRecord(*jack_, 1000, 0.25);
  ASSERT_TRUE(before.is_object());
  const double unity = before["ports"][0]["rms"].get<double>();
  ASSERT_GT(unity, 0.1) << before;

  struct Case {
    double gainDb;
    double ratio;  // of the RMS at 0 dB; 0: exact silence
  };
  for (const Case c : {Case{-6.0, linear(-6.0)}, Case{6.0, linear(6.0)}, Case{-60.0, 0.0}, Case{0.0, 1.0}}) {
    SCOPED_TRACE("gainDb " + std::to_string(c.gainDb));
    EXPECT_EQ(call({{"cmd", "monitorSet"}, {"gainDb", c.gainDb}}), (kOk));
    const json m = playAndRecord(*jack_, 1000, 0.25);
    ASSERT_TRUE(m.is_object());
    for (const json& port : m["ports"]) {
      if (c.ratio == 0.0) {
        EXPECT_EQ(port["peak"], 0.0) << port;
      } else {
        EXPECT_NEAR(port["rms"].get<double>() / unity, c.ratio, c.ratio * 0.01) << port;
      }
    }
    EXPECT_EQ(status()["running"], true);
  }
  // Listing the devices leaves the running monitor alone.
  EXPECT_EQ(call({{"cmd", "audioDevices"}})["ok"], true);
  EXPECT_EQ(status()["running"], true);
  const json after = playAndRecord(*jack_, 1000, 0.25);
  ASSERT_TRUE(after.is_object());
  EXPECT_NEAR(after["ports"][0]["rms"].get<double>(), unity, unity * 0.01) << after;
}

TEST_F(MonitorJack, StopEndsItAndTakesItsPortsAway) {
  EXPECT_EQ(call({{"cmd", "monitorStop"}}), kOk) << "with no monitor";
  EXPECT_EQ(status(), kNotRunning);
  ASSERT_EQ(call(startCommand("system", "system"))["ok"], true);
  const std::vector<std::string> running = monitorPorts(*jack_);
  EXPECT_EQ(countStartingWith(running, "kelp-bridge:in_"), 2) << ::testing::PrintToString(running);
  EXPECT_EQ(countStartingWith(running, "kelp-bridge:out_"), 2) << ::testing::PrintToString(running);

  EXPECT_EQ(call({{"cmd", "monitorStop"}}), kOk);
  EXPECT_EQ(status(), kNotRunning);
  EXPECT_EQ(monitorPorts(*jack_), std::vector<std::string>{});
  EXPECT_EQ(failureOf(call({{"cmd", "monitorSet"}, {"gainDb", -6.0}})),
            (json{{"ok", false}, {"error", "The monitor is not running."}, {"code", "monitor-not-running"}}));
  EXPECT_EQ(call({{"cmd", "monitorStop"}}), kOk) << "twice";

  // And it starts again.
  ASSERT_EQ(call(startCommand("system", "system"))["ok"], true);
  const json m = playAndRecord(*jack_, 1000, 0.25);
  ASSERT_TRUE(m.is_object());
  EXPECT_NEAR(m["ports"][0]["rms"].get<double>(), 0.25 * highPassGain(1000) / std::sqrt(2.0), 0.005) << m;
  EXPECT_EQ(broker_->finish(), 0);
}

TEST_F(MonitorJack, StartWhileOneRunsReplacesIt) {
  ASSERT_EQ(call(startCommand("system", "system", 0, 0.0))["ok"], true);
  ASSERT_EQ(call(startCommand("system", "system", 1, 6.0))["ok"], true);
  EXPECT_EQ(status()["running"], true);
  // Only the new stream's ports: the old one is gone.
  const std::vector<std::string> ports = monitorPorts(*jack_);
  EXPECT_EQ(countStartingWith(ports, "kelp-bridge:in_"), 2) << ::testing::PrintToString(ports);
  EXPECT_EQ(countStartingWith(ports, "kelp-bridge:out_"), 2) << ::testing::PrintToString(ports);
  const json second = playAndRecord(*jack_, 1000, 0.25, 2);
  ASSERT_TRUE(second.is_object());
  for (const json& port : second["ports"])
    EXPECT_NEAR(port["rms"].get<double>(), 0.25 * linear(6.0) * highPassGain(1000) / std::sqrt(2.0), 0.01) << port;
  const json first = playAndRecord(*jack_, 1000, 0.25, 1);
  ASSERT_TRUE(first.is_object());
  // Not exact zeros: the new monitor's filter still holds the decayed tail of
  // the tone its own channel had a moment ago.
  for (const json& port : first["ports"])
    EXPECT_LT(port["peak"].get<double>(), 1e-9) << "the first monitor's channel: " << port;
}

TEST_F(MonitorJack, TwoDevicesJoinedByTheRing) {
  const json null = nullDevice();
  ASSERT_TRUE(null.is_object());
  const double nullRate = null["sampleRate"].get<double>();

  // JACK in, the null PCM out.
  const json r = call(startCommand("system", kNullPcm, 0, 0.0, 128));
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(keysOf(r), (std::set<std::string>{"ok", "latencyMs", "inputLatencyMs", "outputLatencyMs", "inputRate",
                                              "outputRate", "bufferFrames", "sameDevice", "input", "output"}))
      << r;
  EXPECT_EQ(r["sameDevice"], false);
  EXPECT_EQ(r["input"], "system");
  EXPECT_EQ(r["output"], kNullPcm);
  EXPECT_EQ(r["inputRate"], kRate);
  EXPECT_EQ(r["outputRate"], nullRate);
  ASSERT_TRUE(r["bufferFrames"].is_number_unsigned()) << r;
  EXPECT_GE(r["bufferFrames"].get<unsigned>(), 128u);
  // The ring's target fill is part of the delay.
  const double target = std::max(r["bufferFrames"].get<double>() * 3.0 * kRate / nullRate, 96.0);
  EXPECT_NEAR(
      r["latencyMs"].get<double>(),
      roundedToTenth(r["inputLatencyMs"].get<double>() + r["outputLatencyMs"].get<double>() + target * 1000.0 / kRate),
      1e-9)
      << r;

  const json s = status();
  EXPECT_EQ(keysOf(s), (std::set<std::string>{"ok", "running", "sameDevice", "ringFill", "resyncs"})) << s;
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["sameDevice"], false);
  EXPECT_TRUE(s["ringFill"].is_number()) << s;
  EXPECT_TRUE(s["resyncs"].is_number_unsigned()) << s;
  // Only the input side is on the JACK server.
  const std::vector<std::string> ports = monitorPorts(*jack_);
  EXPECT_EQ(countStartingWith(ports, "kelp-bridge:in_"), 2) << ::testing::PrintToString(ports);
  EXPECT_EQ(countStartingWith(ports, "kelp-bridge:out_"), 0) << ::testing::PrintToString(ports);
  // The JACK side writes into the ring: its fill moves off zero.
  bool filled = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); !filled && Clock::now() < deadline;)
    filled = status()["ringFill"].get<double>() != 0.0;
  EXPECT_TRUE(filled) << status();

  EXPECT_EQ(call({{"cmd", "monitorStop"}}), kOk);
  EXPECT_EQ(status(), kNotRunning);
  EXPECT_EQ(monitorPorts(*jack_), std::vector<std::string>{});

  // The null PCM in, JACK out, when the null PCM captures.
  if (null["inputs"].get<int>() > 0) {
    const json back = call(startCommand(kNullPcm, "system", 0, 0.0, 128));
    ASSERT_EQ(back["ok"], true) << back;
    EXPECT_EQ(back["sameDevice"], false);
    EXPECT_EQ(back["inputRate"], nullRate);
    EXPECT_EQ(back["outputRate"], kRate);
    const json bs = status();
    EXPECT_EQ(bs["running"], true) << bs;
    EXPECT_EQ(bs["sameDevice"], false) << bs;
    const std::vector<std::string> outPorts = monitorPorts(*jack_);
    EXPECT_EQ(countStartingWith(outPorts, "kelp-bridge:in_"), 0) << ::testing::PrintToString(outPorts);
    EXPECT_EQ(countStartingWith(outPorts, "kelp-bridge:out_"), 2) << ::testing::PrintToString(outPorts);
    EXPECT_EQ(call({{"cmd", "monitorStop"}}), kOk);
    EXPECT_EQ(status(), kNotRunning);
  }
  EXPECT_EQ(broker_->finish(), 0);
}

TEST_F(MonitorJack, AFailedStartLeavesNoMonitor) {
  struct Case {
    const char* input;
    const char* output;
    const char* error;
  };
  const Case cases[] = {
      {"no such microphone", "system", "The microphone was not found. Check it is plugged in."},
      {"system", "no such headphones", "The headphones were not found."},
      // The input is looked for first.
      {"no such microphone", "no such headphones", "The microphone was not found. Check it is plugged in."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
    // A monitor runs before the failing start; the start ends it too.
    ASSERT_EQ(call(startCommand("system", "system"))["ok"], true);
    EXPECT_EQ(failureOf(call(startCommand(c.input, c.output))),
              (json{{"ok", false}, {"error", c.error}, {"code", "device-not-found"}}));
    EXPECT_EQ(status(), kNotRunning);
    EXPECT_EQ(monitorPorts(*jack_), std::vector<std::string>{});
    EXPECT_EQ(failureOf(call({{"cmd", "monitorSet"}, {"gainDb", 0.0}})),
              (json{{"ok", false}, {"error", "The monitor is not running."}, {"code", "monitor-not-running"}}));
  }
}

// The monitor is the page's that started it: another page may neither stop,
// change, replace nor read it, and it ends when its page's connection does.
// Before, any page could, and the monitor played on after its page closed.
TEST_F(MonitorJack, BelongsToThePageThatStartedIt) {
  BridgeClient owner;
  BridgeClient other;
  std::string error;
  ASSERT_TRUE(broker_->connectAnother(owner, error)) << error;
  ASSERT_TRUE(broker_->connectAnother(other, error)) << error;
  const auto callOn = [](BridgeClient& client, json command) {
    return withoutEnvelope(client.call(std::move(command)));
  };
  ASSERT_EQ(callOn(owner, startCommand("system", "system"))["ok"], true);

  const json refused = {{"ok", false}, {"error", "Another page is using the monitor."}, {"code", "busy"}};
  for (const json& command : {startCommand("system", "system", 1, 6.0), json{{"cmd", "monitorSet"}, {"gainDb", -60.0}},
                              json{{"cmd", "monitorStop"}}, json{{"cmd", "monitorStatus"}}}) {
    EXPECT_EQ(failureOf(callOn(other, command)), refused) << command;
  }
  // Still the owner's monitor, at the owner's level, on the owner's channel.
  EXPECT_EQ(callOn(owner, {{"cmd", "monitorStatus"}})["running"], true);
  const json m = playAndRecord(*jack_, 1000, 0.25);
  ASSERT_TRUE(m.is_object());
  for (const json& port : m["ports"])
    EXPECT_NEAR(port["rms"].get<double>(), 0.25 * highPassGain(1000) / std::sqrt(2.0), 0.005) << port;
  EXPECT_EQ(callOn(owner, {{"cmd", "monitorSet"}, {"gainDb", -6.0}}), kOk);

  // The owner's page closes: its monitor goes with it, and the next page may start one.
  ASSERT_EQ(monitorPorts(*jack_).size(), 4u);
  owner.close();
  bool gone = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); !gone && Clock::now() < deadline;)
    gone = monitorPorts(*jack_).empty();
  EXPECT_TRUE(gone) << ::testing::PrintToString(monitorPorts(*jack_));
  EXPECT_EQ(callOn(other, {{"cmd", "monitorStatus"}}), kNotRunning);
  EXPECT_EQ(callOn(other, startCommand("system", "system"))["ok"], true);
  EXPECT_EQ(callOn(other, {{"cmd", "monitorStatus"}})["running"], true);
  EXPECT_EQ(failureOf(call({{"cmd", "monitorStop"}})), refused) << "the first page's session is another page too";
  EXPECT_EQ(callOn(other, {{"cmd", "monitorStop"}}), kOk);
}

// A gain above +24 dB, or none a number can hold, is refused, and a running
// monitor keeps the gain it had. Before, +40 dB clipped nearly every sample
// and 1e308 dB played NaN.
TEST_F(MonitorJack, RefusesAGainOutsideItsRange) {
  const json refused = {
      {"ok", false}, {"error", "\"gainDb\" must be a number of decibels no higher than 24."}, {"code", "bad-request"}};
  for (const double gainDb : {24.5, 40.0, 1e308}) {
    SCOPED_TRACE(gainDb);
    EXPECT_EQ(failureOf(call(startCommand("system", "system", 0, gainDb))), refused);
    EXPECT_EQ(status(), kNotRunning);
  }
  ASSERT_EQ(call(startCommand("system", "system", 0, -6.0))["ok"], true);
  for (const double gainDb : {24.5, 40.0, 1e308}) {
    EXPECT_EQ(failureOf(call({{"cmd", "monitorSet"}, {"gainDb", gainDb}})), refused) << gainDb;
  }
  const json m = playAndRecord(*jack_, 1000, 0.25);
  ASSERT_TRUE(m.is_object());
  for (const json& port : m["ports"])
    EXPECT_NEAR(port["rms"].get<double>(), 0.25 * linear(-6.0) * highPassGain(1000) / std::sqrt(2.0), 0.005) << port;
  // The loudest gain allowed is +24 dB: 0.025 plays at about 0.4.
  EXPECT_EQ(call({{"cmd", "monitorSet"}, {"gainDb", 24.0}}), kOk);
  const json loud = playAndRecord(*jack_, 1000, 0.025);
  ASSERT_TRUE(loud.is_object());
  for (const json& port : loud["ports"])
    EXPECT_NEAR(port["toneAmplitude"].get<double>(), 0.025 * linear(24.0) * highPassGain(1000), 0.005) << port;
}

TEST_F(MonitorJack, TheServerStoppingUnderARunningMonitorLeavesTheBrokerHonest) {
  ASSERT_EQ(call(startCommand("system", "system"))["ok"], true);
  ASSERT_EQ(status()["running"], true);
  jack_->stop();
  // PortAudio hears of the server's end on a thread of its own.
  json s;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    s = status();
    if (s["running"] != true) break;
  }
  EXPECT_EQ(s, kNotRunning);
  EXPECT_EQ(failureOf(call({{"cmd", "monitorSet"}, {"gainDb", -6.0}})),
            (json{{"ok", false}, {"error", "The monitor is not running."}, {"code", "monitor-not-running"}}));
  EXPECT_EQ(call({{"cmd", "monitorStop"}}), kOk);
  EXPECT_EQ(status(), kNotRunning);
  // The broker still answers other commands, and a start on the gone device
  // fails without leaving anything running.
  EXPECT_EQ(call({{"cmd", "audioDevices"}})["ok"], true);
  const json again = call(startCommand("system", "system"));
  EXPECT_EQ(again["ok"], false) << again;
  EXPECT_TRUE(again["error"].is_string()) << again;
  EXPECT_EQ(again["code"], "device-error") << again;
  EXPECT_EQ(status(), kNotRunning);
  EXPECT_EQ(broker_->finish(), 0) << "ends cleanly on the end of its input";
}

// The uid "audioDevices" lists names the device for "monitorStart" too: JACK's
// and the null PCM's, each way round. Before, only names were taken.
TEST_F(MonitorJack, StartsOnTheUidsAudioDevicesGives) {
  const json devices = call({{"cmd", "audioDevices"}})["devices"];
  const auto uidOf = [&devices](const std::string& name) {
    for (const json& d : devices)
      if (d["name"] == name) return d["uid"].get<std::string>();
    ADD_FAILURE() << "no " << name << " in " << devices;
    return std::string();
  };
  const std::string jackUid = uidOf("system");
  const std::string nullUid = uidOf(kNullPcm);
  ASSERT_NE(jackUid, "system");
  struct Case {
    std::string input, output;
    bool sameDevice;
    const char* inputName;
    const char* outputName;
  };
  for (const Case& c :
       {Case{jackUid, jackUid, true, "system", "system"}, Case{jackUid, nullUid, false, "system", kNullPcm}}) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    const json r = call(startCommand(c.input, c.output));
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["sameDevice"], c.sameDevice);
    EXPECT_EQ(r["input"], c.inputName);
    EXPECT_EQ(r["output"], c.outputName);
    EXPECT_EQ(call({{"cmd", "monitorStop"}}), kOk);
  }
}

// A monitor whose audio system goes tells its own page why, once, and no other
// page; a stop the page asked for tells nothing. Before, it just was gone.
TEST_F(MonitorJack, TheServerStoppingTellsTheOwnerWhy) {
  BridgeClient owner;
  BridgeClient other;
  std::string error;
  ASSERT_TRUE(broker_->connectAnother(owner, error)) << error;
  ASSERT_TRUE(broker_->connectAnother(other, error)) << error;
  const auto isStopped = [](const json& e) { return e.value("event", "") == "monitorStopped"; };
  ASSERT_EQ(withoutEnvelope(owner.call(startCommand("system", "system")))["ok"], true);
  EXPECT_EQ(withoutEnvelope(owner.call({{"cmd", "monitorStop"}})), kOk);
  ASSERT_EQ(withoutEnvelope(owner.call(startCommand("system", "system")))["ok"], true);
  jack_->stop();
  const std::optional<json> told = owner.event(isStopped, std::chrono::seconds(10));
  ASSERT_TRUE(told.has_value()) << "no monitorStopped event";
  EXPECT_EQ(*told, (json{{"type", "event"},
                         {"event", "monitorStopped"},
                         {"error", "The audio system stopped, so the monitor stopped."},
                         {"code", "device-error"}}));
  // A round trip on each: whatever the bridge sent before its reply is in.
  EXPECT_EQ(withoutEnvelope(owner.call({{"cmd", "monitorStatus"}})), kNotRunning);
  EXPECT_EQ(withoutEnvelope(other.call({{"cmd", "monitorStatus"}})), kNotRunning);
  const std::vector<json> ownerEvents = owner.events();
  EXPECT_EQ(std::count_if(ownerEvents.begin(), ownerEvents.end(), isStopped), 1);
  const std::vector<json> otherEvents = other.events();
  EXPECT_EQ(std::count_if(otherEvents.begin(), otherEvents.end(), isStopped), 0);
}

}  // namespace
}  // namespace kelp::bridge::testing
