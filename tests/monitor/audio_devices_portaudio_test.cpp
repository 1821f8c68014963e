#include "monitor/audio_devices.h"
#include "monitor/audio_system.h"

#include "audio_broker.h"
#include "jack_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace kelp::bridge::testing {
namespace {

using nlohmann::json;

// The "audioDevices" reply of a real broker started with env on top of ours.
json devicesFromBroker(const TempDir& dir, std::map<std::string, std::optional<std::string>> env) {
  AudioBroker broker(dir, std::move(env));
  if (!broker.ready()) {
    ADD_FAILURE() << broker.error();
    return json();
  }
  json reply = broker.call({{"cmd", "audioDevices"}});
  EXPECT_EQ(broker.finish(), 0) << "the bridge ends cleanly after listing";
  return reply;
}

const json* deviceNamed(const json& reply, const std::string& name) {
  for (const json& d : reply["devices"])
    if (d["name"] == name) return &d;
  return nullptr;
}

void expectWellFormed(const json& reply) {
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply["ok"], true);
  ASSERT_TRUE(reply["devices"].is_array()) << reply;
  int defaultOutputs = 0;
  for (const json& d : reply["devices"]) {
    EXPECT_EQ(d.size(), 10u) << d;
    for (const char* key : {"name", "uid"}) EXPECT_TRUE(d[key].is_string()) << d;
    for (const char* key : {"inputs", "outputs"}) EXPECT_TRUE(d[key].is_number_integer()) << d;
    EXPECT_TRUE(d["bufferFrames"].is_number_unsigned()) << d;
    for (const char* key : {"sampleRate", "inputLatencyMs", "outputLatencyMs"}) EXPECT_TRUE(d[key].is_number()) << d;
    for (const char* key : {"defaultInput", "defaultOutput"}) EXPECT_TRUE(d[key].is_boolean()) << d;
    if (d["inputs"] == 0) {
      EXPECT_EQ(d["inputLatencyMs"], 0.0) << d;
    }
    if (d["outputs"] == 0) {
      EXPECT_EQ(d["outputLatencyMs"], 0.0) << d;
    }
    defaultOutputs += d["defaultOutput"].get<bool>() ? 1 : 0;
  }
  EXPECT_LE(defaultOutputs, 1);
}

TEST(AudioDevicesPortAudio, ListsTheJackServerAndAnAlsaNullPcmThroughTheBroker) {
  KELP_SKIP_WITHOUT_JACK();
  JackServer jack(128);
  ASSERT_TRUE(jack.running()) << jack.waitSaid();
  TempDir dir;
  const json reply =
      devicesFromBroker(dir, {{"JACK_DEFAULT_SERVER", jack.name()}, {"ALSA_CONFIG_PATH", alsaConfigWithNullPcm(dir)}});
  expectWellFormed(reply);

  // PortAudio has a default each way as soon as any device has channels.
  int defaultInputs = 0, defaultOutputs = 0;
  for (const json& d : reply["devices"]) {
    defaultInputs += d["defaultInput"].get<bool>() ? 1 : 0;
    defaultOutputs += d["defaultOutput"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(defaultInputs, 1) << reply;
  EXPECT_EQ(defaultOutputs, 1) << reply;

  const json* system = deviceNamed(reply, "system");
  ASSERT_NE(system, nullptr) << reply;
  EXPECT_EQ((*system)["uid"], "JACK Audio Connection Kit: system");
  EXPECT_EQ((*system)["inputs"], 2);
  EXPECT_EQ((*system)["outputs"], 2);
  EXPECT_EQ((*system)["sampleRate"], 48000.0);
  // The server's period; the dummy driver's capture side lags one period and
  // its playback side two, as the server reports its ports' latencies (which
  // hold the buffering: nothing is added on top).
  EXPECT_EQ((*system)["bufferFrames"], 128u);
  EXPECT_NEAR((*system)["inputLatencyMs"].get<double>(), 128.0 * 1000.0 / 48000.0, 1e-9);
  EXPECT_NEAR((*system)["outputLatencyMs"].get<double>(), 256.0 * 1000.0 / 48000.0, 1e-9);

  const json* null = deviceNamed(reply, kNullPcm);
  ASSERT_NE(null, nullptr) << reply;
  EXPECT_EQ((*null)["uid"], std::string("ALSA: ") + kNullPcm);
  EXPECT_GT((*null)["outputs"], 0);
  EXPECT_GT((*null)["sampleRate"], 0.0);
  EXPECT_GT((*null)["bufferFrames"], 0u);
  // The low latency is the buffer a stream opened with it gets, given in
  // seconds: in frames of the device's rate it is the buffer, not rounded to
  // whole milliseconds.
  const double frames = (*null)["outputLatencyMs"].get<double>() * (*null)["sampleRate"].get<double>() / 1000.0;
  EXPECT_NEAR(frames, (*null)["bufferFrames"].get<double>(), 0.5);
  EXPECT_NE(std::round((*null)["outputLatencyMs"].get<double>()), (*null)["outputLatencyMs"].get<double>());
}

TEST(AudioDevicesPortAudio, WithoutAnyAudioServerAnswersWithWhatIsThere) {
  TempDir dir;
  // A JACK server name nobody runs, and ALSA's own configuration only.
  const json reply = devicesFromBroker(dir, {{"JACK_DEFAULT_SERVER", "kelp-test-none-" + std::to_string(::getpid())},
                                             {"ALSA_CONFIG_PATH", kSystemAlsaConfig}});
  expectWellFormed(reply);
  for (const json& d : reply["devices"]) {
    EXPECT_NE(d["uid"], "JACK Audio Connection Kit: system") << reply;
    EXPECT_NE(d["name"], kNullPcm) << reply;
  }
}

TEST(AudioDevicesPortAudio, ListsFromManyThreadsAtOnceAndAgainAfterShutDown) {
  KELP_SKIP_WITHOUT_JACK();
  JackServer jack(256);
  ASSERT_TRUE(jack.running()) << jack.waitSaid();
  // This process's own PortAudio: each test runs in a process of its own,
  // and no thread here reads the environment while these are set.
  ::setenv("JACK_DEFAULT_SERVER", jack.name().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ::setenv("JACK_NO_START_SERVER", "1", 1);                 // NOLINT(concurrency-mt-unsafe)

  std::vector<std::future<json>> lists;
  for (int i = 0; i < 4; ++i) lists.push_back(std::async(std::launch::async, [] { return audioDevices(); }));
  std::vector<json> seen;
  for (auto& l : lists) seen.push_back(l.get());
  for (const json& s : seen) EXPECT_EQ(s, seen.front());
  const json* system = deviceNamed(seen.front(), "system");
  ASSERT_NE(system, nullptr) << seen.front();
  EXPECT_EQ((*system)["bufferFrames"], 256u);

  // Shut down, the layer opens again on the next listing and sees the same.
  shutDownAudio();
  EXPECT_EQ(audioDevices(), seen.front());
  shutDownAudio();
  shutDownAudio();  // twice is harmless
}

}  // namespace
}  // namespace kelp::bridge::testing
