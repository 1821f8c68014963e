// Plug-in instances through the whole bridge: a real broker executable, real
// host children, our test plug-ins and Debian's zam-plugins, spoken to over
// WebSocket by the transport's own client and by Python's websockets.

#include "broker/bridge_client.h"
#include "proc_status.h"
#include "broker/broker_process.h"
#include "broker/hung_plugin.h"
#include "fixtures/fixture_ids.h"
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "formats/state_blob.h"
#include "net/base64.h"
#include "net/ws_connection.h"
#include "net/ws_test_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
using testing::childrenOf;
using testing::Clock;
using testing::hangPlugin;
using testing::RunningBroker;
using testing::TempDir;
namespace fx = fixtures;
using testing::threadCount;

constexpr auto kReplyLimit = 20s;

// A broker over a folder of chosen bundles, scanned once.
class Bridge {
 public:
  // bundles: our test bundle names, or absolute paths of other bundles.
  explicit Bridge(const std::vector<std::string>& bundles) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string folder = dir_ / "bundles";
    std::filesystem::create_directories(folder);
    for (const auto& b : bundles) {
      const std::filesystem::path target =
          b.front() == '/' ? std::filesystem::path(b) : std::filesystem::path(KELP_TEST_VST3_DIR) / (b + ".vst3");
      std::filesystem::create_directory_symlink(target, std::filesystem::path(folder) / target.filename());
    }
    broker_ = std::make_unique<RunningBroker>(dir_ / "cache", std::vector<std::string>{"--vst3-path", folder});
  }

  int port() const { return broker_->port(); }
  pid_t pid() { return broker_->process().pid(); }
  // Closes the broker's standard input and waits for its exit status.
  std::optional<int> stop() { return broker_->stop(); }

  // A connected client, past its hello, that has scanned the catalogue.
  std::unique_ptr<BridgeClient> peer(bool scan = true) {
    auto p = std::make_unique<BridgeClient>();
    if (!broker_->connect(*p)) return nullptr;
    if (scan) {
      const Json scanned = p->call({{"cmd", "scan"}}, 60s);
      if (scanned.value("ok", false) != true) return nullptr;
    }
    return p;
  }

 private:
  TempDir dir_;
  std::unique_ptr<RunningBroker> broker_;
};

Json loadRequest(const std::string& uid, Json extra = Json::object()) {
  Json request = {{"cmd", "load"}, {"plugin", {{"format", "vst3"}, {"uid", uid}}}};
  for (auto& [k, v] : extra.items()) request[k] = v;
  return request;
}

// A stereo block of a sine at the given frequency, continuing at position.
AudioFrame sineBlock(std::uint32_t instance, std::uint32_t seq, std::uint32_t frames, std::int64_t position,
                     double hz = 441.0) {
  AudioFrame f;
  f.kind = kFrameProcess;
  f.instanceId = instance;
  f.seq = seq;
  f.channels = 2;
  f.frames = frames;
  f.samplePosition = position;
  f.samples.resize(std::size_t{2} * frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float s = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<double>(position + i) / 48000.0));
    f.samples[i] = s;
    f.samples[frames + i] = -s;
  }
  return f;
}

bool isCrash(const Json& e) { return e.value("event", "") == "crashed"; }

bool processGone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!processGone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // polling a process table: there is no event to wait on
  }
  return true;
}

// ------------------------------------------------------------------ tests

// What the document says of setParam's value: outside 0..1 it is taken as
// the nearer end, and a setParam without one sets 0.
TEST(Instances, SetParamTakesValuesOutsideTheRangeAsItsEndsAndNoneAsZero) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kGainUid));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"].get<std::uint32_t>();
  const auto gainValue = [&] {
    const Json list = peer->call({{"cmd", "params"}, {"instance", id}});
    for (const Json& p : list.value("params", Json::array()))
      if (p["id"] == fx::kGainParamGain) return p["value"];
    return list;
  };
  struct Case {
    Json value;  // null: no "value" member
    double shown;
  };
  for (const Case& c : {Case{2.5, 1.0}, Case{-3.0, 0.0}, Case{1e300, 1.0}, Case{Json(), 0.0}}) {
    SCOPED_TRACE(c.value.dump());
    ASSERT_EQ(peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kGainParamGain}, {"value", 0.75}})
                  .value("ok", false),
              true);
    Json set = {{"cmd", "setParam"}, {"instance", id}, {"param", fx::kGainParamGain}};
    if (!c.value.is_null()) set["value"] = c.value;
    const Json reply = peer->call(set);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(gainValue(), c.shown);
  }
}

TEST(Instances, GainLoadsStreamsAndKeepsItsSettings) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);

  const Json loaded =
      peer->call(loadRequest(fx::kGainUid, {{"sampleRate", 48000}, {"maxBlock", 512}, {"channels", 2}}));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  EXPECT_EQ(loaded["instance"], 1u);
  EXPECT_GT(loaded["pid"].get<int>(), 0);
  EXPECT_EQ(loaded["plugin"]["uid"], fx::kGainUid);
  EXPECT_EQ(loaded["name"], fx::kGainName);
  EXPECT_FALSE(loaded["params"].empty());
  EXPECT_EQ(loaded["type"], "reply");
  const std::uint32_t id = loaded["instance"].get<std::uint32_t>();

  // Unity gain first: every block comes back, in order, unchanged.
  std::int64_t position = 0;
  auto stream = [&](int blocks, std::uint32_t firstSeq, double factor) {
    for (int b = 0; b < blocks; ++b) {
      const AudioFrame in = sineBlock(id, firstSeq + b, 128, position);
      position += 128;
      peer->sendFrame(in);
      auto out = peer->nextFrame();
      ASSERT_TRUE(out) << "block " << b;
      ASSERT_EQ(out->kind, kFrameProcessed);
      ASSERT_EQ(out->seq, in.seq);
      ASSERT_EQ(out->instanceId, id);
      ASSERT_EQ(out->samples.size(), in.samples.size());
      for (std::size_t i = 0; i < in.samples.size(); ++i)
        ASSERT_NEAR(out->samples[i], in.samples[i] * factor, 1e-6) << "block " << b << " sample " << i;
    }
  };
  stream(300, 1, 1.0);

  // Parameters and saved settings travel to the host and back.
  Json params = peer->call({{"cmd", "params"}, {"instance", id}});
  ASSERT_EQ(params.value("ok", false), true) << params;
  EXPECT_TRUE(std::any_of(params["params"].begin(), params["params"].end(),
                          [](const Json& p) { return p["id"] == fx::kGainParamGain; }));
  const Json saved = peer->call({{"cmd", "getState"}, {"instance", id}});
  ASSERT_EQ(saved.value("ok", false), true) << saved;

  Json set = peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kGainParamGain}, {"value", 0.25}});
  EXPECT_EQ(set, (Json{{"ok", true}, {"error", ""}, {"type", "reply"}, {"id", set["id"]}}));
  // The list shows the gain's current value and the plug-in's text for it.
  const auto gainShown = [&] {
    const Json list = peer->call({{"cmd", "params"}, {"instance", id}});
    for (const Json& p : list.value("params", Json::array()))
      if (p["id"] == fx::kGainParamGain) return Json{{"value", p["value"]}, {"text", p["text"]}};
    return list;
  };
  EXPECT_EQ(gainShown(), (Json{{"value", 0.25}, {"text", "0.50 \u00D7"}}));
  // The change reaches the processor with the next block.
  stream(20, 1000, 0.5);

  const Json restored = peer->call({{"cmd", "setState"}, {"instance", id}, {"state", saved["state"]}});
  ASSERT_EQ(restored.value("ok", false), true) << restored;
  EXPECT_EQ(gainShown(), (Json{{"value", 0.5}, {"text", "1.00 \u00D7"}}));
  stream(20, 2000, 1.0);

  // The host's own control commands never reach it from a client.
  EXPECT_EQ(peer->call({{"cmd", "quit"}, {"instance", id}})["error"], "Unknown command.");
  EXPECT_EQ(peer->call({{"cmd", "load"}, {"instance", id}})["error"], "Choose a plugin to load.");

  const pid_t host = loaded["pid"].get<pid_t>();
  const Json unloaded = peer->call({{"cmd", "unload"}, {"instance", id}});
  EXPECT_EQ(unloaded.value("ok", false), true) << unloaded;
  EXPECT_TRUE(waitGone(host, 5s));
  EXPECT_EQ(peer->call({{"cmd", "params"}, {"instance", id}})["error"], "Unknown plugin instance.");
  // A block for it now gets the failure frame at once.
  peer->sendFrame(sineBlock(id, 77, 128, 0));
  auto failure = peer->nextFrame();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, errorFrame(id, 77, kBlockUnknownInstance));
}

// A block the host cannot decode still comes back, as a failure frame with
// its seq, and its "processError" event names that seq; the stream goes on.
TEST(Instances, BlocksThatDoNotDecodeAreAnsweredWithTheirSeq) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kGainUid, {{"maxBlock", 128}}));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];

  struct Bad {
    const char* name;
    std::uint32_t seq;
    std::function<std::vector<std::uint8_t>(AudioFrame)> bytesOf;  // the spoiled block
    const char* error;
  };
  const std::vector<Bad> cases = {
      {"NaN sample", 41,
       [](AudioFrame f) {
         f.samples[7] = std::nanf("");
         return encodeFrame(f);
       },
       "audio frame contains a non-finite sample"},
      {"wrong magic", 42,
       [](AudioFrame f) {
         auto bytes = encodeFrame(f);
         bytes[1] = 'Q';
         return bytes;
       },
       "audio frame has the wrong magic"},
      {"processed kind", 43,
       [](AudioFrame f) {
         f.kind = kFrameProcessed;
         return encodeFrame(f);
       },
       "Unexpected frame."},
  };
  std::int64_t position = 0;
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    peer->sendBinary(c.bytesOf(sineBlock(id, c.seq, 128, position)));
    auto answer = peer->nextFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, errorFrame(id, c.seq, kBlockRefused));
    auto event =
        peer->event([&](const Json& e) { return e.value("event", "") == "processError" && e["seq"] == c.seq; });
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (Json{{"type", "event"},
                            {"event", "processError"},
                            {"instance", id},
                            {"seq", c.seq},
                            {"error", c.error},
                            {"code", "bad-request"}}));
    const AudioFrame good = sineBlock(id, c.seq + 100, 128, position += 128);
    peer->sendFrame(good);
    auto processed = peer->nextFrame();
    ASSERT_TRUE(processed);
    EXPECT_EQ(processed->kind, kFrameProcessed);
    EXPECT_EQ(processed->seq, good.seq);
  }
}

TEST(Instances, SineSynthRendersTheNotesItIsSent) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kSineSynthUid, {{"maxBlock", 128}}));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];

  // Note 69 (440 Hz) on at block 10, offset 5; note 81 (880 Hz) on at block
  // 50, offset 100; both off at block 200, offset 64. 300 blocks.
  constexpr int kBlocks = 300;
  constexpr std::uint32_t kFrames = 128;
  const auto eventsFor = [](int b) {
    std::vector<NoteEvent> e;
    if (b == 10) e.push_back({5, 1, 0, 69, 100});
    if (b == 50) e.push_back({100, 1, 0, 81, 64});
    if (b == 200) {
      e.push_back({64, 0, 0, 69, 0});
      e.push_back({64, 0, 0, 81, 0});
    }
    return e;
  };
  // The expected signal, sample by sample.
  struct Voice {
    bool on = false;
    double amplitude = 0, phase = 0, increment = 0;
  };
  std::map<int, Voice> voices;
  double peak = 0;
  for (int b = 0; b < kBlocks; ++b) {
    AudioFrame in;
    in.instanceId = id;
    in.seq = static_cast<std::uint32_t>(b);
    in.channels = 2;
    in.frames = kFrames;
    in.samplePosition = static_cast<std::int64_t>(b) * kFrames;
    in.samples.assign(std::size_t{2} * kFrames, 0.0f);
    in.events = eventsFor(b);
    peer->sendFrame(in);
    auto out = peer->nextFrame();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, kFrameProcessed);
    ASSERT_EQ(out->seq, in.seq);
    for (std::uint32_t s = 0; s < kFrames; ++s) {
      for (const NoteEvent& e : in.events) {
        if (e.offset != s) continue;
        Voice& v = voices[e.note];
        v.on = e.type == 1 && e.velocity > 0;
        v.amplitude = fx::kSynthAmplitude * (static_cast<float>(e.velocity) / 127.0f);
        v.phase = 0;
        v.increment = 440.0 * std::pow(2.0, (e.note - 69) / 12.0) / 48000.0;
      }
      double expected = 0;
      for (auto& [note, v] : voices) {
        if (!v.on) continue;
        expected += v.amplitude * std::cos(2.0 * M_PI * v.phase);
        v.phase += v.increment;
        if (v.phase >= 1.0) v.phase -= 1.0;
      }
      peak = std::max(peak, std::abs(expected));
      ASSERT_NEAR(out->samples[s], expected, 1e-4) << "block " << b << " sample " << s;
      ASSERT_NEAR(out->samples[kFrames + s], expected, 1e-4) << "block " << b << " sample " << s;
    }
  }
  // Both notes sounded: the comparison was not one of silence with silence.
  EXPECT_GT(peak, fx::kSynthAmplitude * (100 + 64) / 127.0 * 0.9);
}

TEST(Instances, ZamPluginLoadsProcessesAndRestoresItsState) {
  Bridge bridge({"/usr/lib/vst3/ZamComp.vst3"});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json list = peer->call({{"cmd", "list"}});
  ASSERT_EQ(list["plugins"].size(), 1u) << list;
  const std::string uid = list["plugins"][0]["uid"];
  const Json loaded = peer->call(loadRequest(uid, {{"maxBlock", 256}}));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  EXPECT_EQ(loaded["vendor"], "Damien Zammit");

  double energy = 0;
  for (std::uint32_t b = 0; b < 200; ++b) {
    peer->sendFrame(sineBlock(id, b, 256, static_cast<std::int64_t>(b) * 256, 220.0));
    auto out = peer->nextFrame();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, kFrameProcessed) << "block " << b;
    ASSERT_EQ(out->seq, b);
    for (float v : out->samples) {
      ASSERT_TRUE(std::isfinite(v));
      energy += static_cast<double>(v) * v;
    }
  }
  EXPECT_GT(energy, 1.0) << "a compressor passes signal";

  const Json saved = peer->call({{"cmd", "getState"}, {"instance", id}});
  ASSERT_EQ(saved.value("ok", false), true) << saved;
  EXPECT_GT(saved["bytes"].get<int>(), 0);
  const Json restored = peer->call({{"cmd", "setState"}, {"instance", id}, {"state", saved["state"]}});
  EXPECT_EQ(restored.value("ok", false), true) << restored;
  const Json latency = peer->call({{"cmd", "latency"}, {"instance", id}});
  EXPECT_EQ(latency.value("ok", false), true) << latency;
}

TEST(Instances, CrashedHostIsReportedAndAnsweredForUntilUnloaded) {
  Bridge bridge({fx::kCrashOnProcessBundle, fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json crashy = peer->call(loadRequest(fx::kCrashOnProcessUid));
  ASSERT_EQ(crashy.value("ok", false), true) << crashy;
  const Json gain = peer->call(loadRequest(fx::kGainUid));
  ASSERT_EQ(gain.value("ok", false), true) << gain;
  const std::uint32_t id = crashy["instance"];
  const std::uint32_t other = gain["instance"];

  ASSERT_EQ(peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kCrashParamCrash}, {"value", 1.0}})
                .value("ok", false),
            true);
  // The first block brings the change and kills the host; the next two are
  // on their way to it by then. Each gets its failure frame, once, in order,
  // before the crash is reported.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) peer->sendFrame(sineBlock(id, seq, 128, std::int64_t{128} * (seq - 1)));
  auto crashed = peer->event(isCrash);
  ASSERT_TRUE(crashed);
  EXPECT_EQ(*crashed, (Json{{"type", "event"},
                            {"event", "crashed"},
                            {"instance", id},
                            {"error", "The plugin crashed (signal 11)."},
                            {"code", "stopped"}}));
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    auto lost = peer->nextFrame();
    ASSERT_TRUE(lost) << seq;
    EXPECT_EQ(*lost, errorFrame(id, seq, kBlockHostDied));
  }
  EXPECT_EQ(peer->framesBefore(isCrash), 3);

  const Json params = peer->call({{"cmd", "params"}, {"instance", id}});
  EXPECT_EQ(params, (Json{{"ok", false},
                          {"error", "This plugin stopped. Reload it to keep going."},
                          {"code", "stopped"},
                          {"crashed", true},
                          {"type", "reply"},
                          {"id", params["id"]}}));
  // A later block is answered by the broker, and is the next frame: none of
  // the three came twice.
  peer->sendFrame(sineBlock(id, 4, 128, 384));
  auto failure = peer->nextFrame();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, errorFrame(id, 4, kBlockStopped));

  // The other instance of the session is untouched.
  peer->sendFrame(sineBlock(other, 3, 128, 0));
  auto fine = peer->nextFrame();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->kind, kFrameProcessed);
  EXPECT_EQ(peer->call({{"cmd", "unload"}, {"instance", id}}).value("ok", false), true);
  EXPECT_EQ(peer->call({{"cmd", "unload"}, {"instance", id}})["error"], "Unknown plugin instance.");
}

// A host that leaves with status 0 while nobody asked it to has lost the
// client its plug-in as surely as a crash: the client hears why, after
// the block it took with it is answered.
TEST(Instances, AHostThatEndsCleanlyOnItsOwnIsReported) {
  Bridge bridge({fx::kCrashOnProcessBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kCrashOnProcessUid));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  const pid_t host = loaded["pid"];

  ASSERT_EQ(peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kCrashParamExit}, {"value", 1.0}})
                .value("ok", false),
            true);
  peer->sendFrame(sineBlock(id, 1, 128, 0));
  auto ended = peer->event(isCrash);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (Json{{"type", "event"},
                          {"event", "crashed"},
                          {"instance", id},
                          {"error", "The plugin host ended on its own."},
                          {"code", "stopped"}}));
  EXPECT_TRUE(processGone(host));
  auto lost = peer->nextFrame();
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, errorFrame(id, 1, kBlockHostDied));
  EXPECT_EQ(peer->framesBefore(isCrash), 1);

  const Json params = peer->call({{"cmd", "params"}, {"instance", id}});
  EXPECT_EQ(params.value("crashed", false), true) << params;
  EXPECT_EQ(params.value("code", ""), "stopped") << params;
  EXPECT_EQ(peer->call({{"cmd", "unload"}, {"instance", id}}).value("ok", false), true);
}

// Base64 of a VST3 state container whose processor state is these bytes.
std::string vst3State(const std::string& component) {
  StateBlob blob;
  blob.component.assign(component.begin(), component.end());
  const std::vector<std::uint8_t> bytes = encodeState(blob);
  return base64Encode(bytes.data(), bytes.size());
}

bool namesInstance(const Json& event, std::uint32_t id) {
  return event.contains("instance") && event["instance"].is_number() && event["instance"].get<double>() == id;
}

// A plug-in that crashes as its host lets it go, after the client asked for
// the unload, is no news to the client: the unload answers ok and no event
// follows.
TEST(Instances, APluginThatCrashesAsItIsUnloadedIsNoCrash) {
  Bridge bridge({fx::kCrashOnProcessBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded =
      peer->call(loadRequest(fx::kCrashOnProcessUid, {{"state", vst3State(fx::kCrashOnQuitStateMagic)}}));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  const pid_t host = loaded["pid"];

  const Json unloaded = peer->call({{"cmd", "unload"}, {"instance", id}});
  EXPECT_EQ(unloaded, (Json{{"ok", true}, {"type", "reply"}, {"id", unloaded["id"]}}));
  EXPECT_TRUE(processGone(host));
  // Whatever the host's death sent was sent before the unload answered; a
  // later reply makes sure nothing of it is still on its way.
  EXPECT_EQ(peer->call({{"cmd", "list"}}).value("ok", false), true);
  for (const Json& e : peer->events()) EXPECT_FALSE(namesInstance(e, id)) << e;
}

// A load whose plug-in crashes is told by its failure reply alone: the
// client never got the id, so no event names it.
TEST(Instances, ALoadThatCrashesIsToldByItsReplyAlone) {
  Bridge bridge({fx::kCrashOnProcessBundle, fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json crashed = peer->call(loadRequest(fx::kCrashOnProcessUid, {{"state", vst3State(fx::kCrashStateMagic)}}));
  EXPECT_EQ(crashed, (Json{{"ok", false},
                           {"error", "The plugin crashed (signal 11)."},
                           {"code", "stopped"},
                           {"type", "reply"},
                           {"id", crashed["id"]}}));
  // The crashed load used up id 1; the next one works as ever.
  const Json next = peer->call(loadRequest(fx::kGainUid));
  ASSERT_EQ(next.value("ok", false), true) << next;
  EXPECT_EQ(next["instance"], 2u);
  EXPECT_EQ(peer->call({{"cmd", "list"}}).value("ok", false), true);
  for (const Json& e : peer->events()) EXPECT_FALSE(namesInstance(e, 1)) << e;
}

// A saved project must open even when a plug-in refuses its settings, or they
// are damaged: the plug-in loads with its defaults and the reply says why.
// setState keeps its error.
TEST(Instances, ALoadWithRefusedOrDamagedSettingsLoadsWithDefaults) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  struct Case {
    std::string state;
    const char* said;
  };
  const Case cases[] = {
      // The gain takes only its own 16 bytes; the settings of the example in docs/protocol.md.
      {"S1BTVAEAAAAEAAAAQkFEIQAAAAA=", "The plugin rejected the saved settings."},
      {"AAAA", "plugin state is not a KELP Plugin Bridge state"},
      {"not Base64!", "The saved plugin settings are damaged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const Json loaded = peer->call(loadRequest(fx::kGainUid, {{"state", c.state}}));
    ASSERT_EQ(loaded.value("ok", false), true) << loaded;
    EXPECT_EQ(loaded.value("stateRefused", false), true) << loaded;
    EXPECT_EQ(loaded.value("stateError", ""), c.said) << loaded;
    EXPECT_EQ(loaded["params"][0]["value"], 0.5) << loaded;
    const std::uint32_t id = loaded["instance"];
    // At its default gain the plug-in is unity.
    const AudioFrame in = sineBlock(id, 1, 128, 0);
    peer->sendFrame(in);
    auto out = peer->nextFrame();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, kFrameProcessed);
    for (std::size_t i = 0; i < in.samples.size(); ++i) ASSERT_NEAR(out->samples[i], in.samples[i], 1e-6) << i;

    const Json set = peer->call({{"cmd", "setState"}, {"instance", id}, {"state", c.state}});
    EXPECT_EQ(set,
              (Json{{"ok", false}, {"error", c.said}, {"code", "bad-state"}, {"type", "reply"}, {"id", set["id"]}}));
    EXPECT_EQ(peer->call({{"cmd", "unload"}, {"instance", id}}).value("ok", false), true);
  }
  // Settings that restore say nothing of a refusal.
  const Json good = peer->call(
      loadRequest(fx::kGainUid, {{"state", "S1BTVAEAAAAQAAAAS0dOMQAAAAAAANA/AAAAAAwAAABLR0MxAAAAAAAA4D8="}}));
  ASSERT_EQ(good.value("ok", false), true) << good;
  EXPECT_FALSE(good.contains("stateRefused")) << good;
  EXPECT_FALSE(good.contains("stateError")) << good;
  EXPECT_EQ(good["params"][0]["value"], 0.25) << good;
}

// ZamAutoSat saves settings it then refuses: a project holding them opens
// with the plug-in at its defaults.
TEST(Instances, ZamAutoSatOpensWithItsOwnRefusedSettingsAtItsDefaults) {
  Bridge bridge({"/usr/lib/vst3/ZamAutoSat.vst3"});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json list = peer->call({{"cmd", "list"}});
  ASSERT_EQ(list["plugins"].size(), 1u) << list;
  const std::string uid = list["plugins"][0]["uid"];
  const Json fresh = peer->call(loadRequest(uid, {{"maxBlock", 256}}));
  ASSERT_EQ(fresh.value("ok", false), true) << fresh;
  const Json saved = peer->call({{"cmd", "getState"}, {"instance", fresh["instance"]}});
  ASSERT_EQ(saved.value("ok", false), true) << saved;
  const Json set = peer->call({{"cmd", "setState"}, {"instance", fresh["instance"]}, {"state", saved["state"]}});
  EXPECT_EQ(set.value("code", ""), "bad-state") << set;
  EXPECT_EQ(set.value("error", ""), "The plugin rejected the saved settings.") << set;

  const Json reopened = peer->call(loadRequest(uid, {{"maxBlock", 256}, {"state", saved["state"]}}));
  ASSERT_EQ(reopened.value("ok", false), true) << reopened;
  EXPECT_EQ(reopened.value("stateRefused", false), true) << reopened;
  EXPECT_EQ(reopened.value("stateError", ""), "The plugin rejected the saved settings.") << reopened;
  EXPECT_EQ(reopened["params"], fresh["params"]);
  const std::uint32_t id = reopened["instance"];
  double energy = 0;
  for (std::uint32_t b = 0; b < 20; ++b) {
    peer->sendFrame(sineBlock(id, b, 256, static_cast<std::int64_t>(b) * 256, 220.0));
    auto out = peer->nextFrame();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, kFrameProcessed) << "block " << b;
    for (float v : out->samples) {
      ASSERT_TRUE(std::isfinite(v));
      energy += static_cast<double>(v) * v;
    }
  }
  EXPECT_GT(energy, 1.0) << "a saturator passes signal";
}

// A plug-in that hangs inside a command holds its host's plug-in lock: the
// host stops reading its pipe. The session must go on for everything else.
TEST(Instances, HungInstanceTimesOutWithoutHoldingUpItsSession) {
  Bridge bridge({fx::kHangOnRequestBundle, fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  const Json gain = peer->call(loadRequest(fx::kGainUid));
  ASSERT_EQ(gain.value("ok", false), true) << gain;
  const std::uint32_t id = hung["instance"];
  const std::uint32_t other = gain["instance"];

  const auto asked = Clock::now();
  const int hangId = peer->send({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kHangParamHang}, {"value", 1.0}});

  // Flood the hung host with blocks well past what its pipe holds, while the
  // other instance streams and answers commands. Every block sent to the hung
  // host either waits in its outbox or is refused with a failure frame.
  int refused = 0;
  std::map<std::uint32_t, int> answers;  // seq of a block sent to the hung host -> frames for it
  for (std::uint32_t b = 0; b < 1500; ++b) {
    peer->sendFrame(sineBlock(id, 100000 + b, 128, 0));
    if (b % 10 == 0) {
      peer->sendFrame(sineBlock(other, b, 128, 0));
      for (;;) {
        auto out = peer->nextFrame(5s);
        ASSERT_TRUE(out) << "the other instance stopped answering at block " << b;
        if (out->instanceId == id) {
          // Processed before the hang began, or refused since.
          if (out->kind == kFrameError) {
            ++refused;
            EXPECT_EQ(out->reason, kBlockQueueFull);
          }
          ++answers[out->seq];
          continue;
        }
        ASSERT_EQ(out->kind, kFrameProcessed);
        ASSERT_EQ(out->seq, b);
        break;
      }
    }
  }
  EXPECT_GT(refused, 0) << "blocks beyond the bound must be refused at once";
  const Json answered = peer->call({{"cmd", "latency"}, {"instance", other}}, 5s);
  EXPECT_EQ(answered.value("ok", false), true) << answered;

  const Json timedOut = peer->reply(hangId, 15s);
  EXPECT_EQ(timedOut["error"], "The plugin took too long to answer.") << timedOut;
  const auto waited = Clock::now() - asked;
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 13s);

  // Its host ignores "quit" (its main thread is stuck): unload kills it after
  // the grace. That kill is the bridge's doing, not a crash: the client that
  // asked for the unload hears of no crash (an event would have come before
  // the reply, which the unload sends only once the host is gone).
  const pid_t host = hung["pid"].get<pid_t>();
  const auto unloading = Clock::now();
  const Json unloaded = peer->call({{"cmd", "unload"}, {"instance", id}});
  const auto took = Clock::now() - unloading;
  EXPECT_EQ(unloaded.value("ok", false), true) << unloaded;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_TRUE(waitGone(host, 2s));
  EXPECT_EQ(peer->framesBefore(isCrash), -1) << "a host the bridge killed was reported as crashed";
  peer->sendFrame(sineBlock(other, 9, 128, 0));
  std::optional<AudioFrame> out;
  for (;;) {
    out = peer->nextFrame(5s);
    if (!out || out->instanceId != id) break;
    EXPECT_EQ(out->kind, kFrameError);
    // Refused while the host hung, or ended with it by the unload.
    EXPECT_TRUE(out->reason == kBlockQueueFull || out->reason == kBlockHostDied) << out->reason;
    ++answers[out->seq];
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->seq, 9u);
  // Every block sent to the hung host was answered exactly once: refused at
  // once, or, if it waited for the host, when the unload ended it.
  EXPECT_EQ(answers.size(), 1500u);
  for (const auto& [seq, count] : answers) EXPECT_EQ(count, 1) << "block " << seq;
}

// Saving and restoring settings may take long: those commands get 30 s.
TEST(Instances, SlowSetStateIsGivenThirtySeconds) {
  Bridge bridge({fx::kHangOnRequestBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  StateBlob blob;
  blob.component.assign(fx::kHangStateMagic, fx::kHangStateMagic + 4);
  const std::vector<std::uint8_t> bytes = encodeState(blob);
  const auto asked = Clock::now();
  const Json reply = peer->call(
      {{"cmd", "setState"}, {"instance", hung["instance"]}, {"state", base64Encode(bytes.data(), bytes.size())}}, 40s);
  const auto waited = Clock::now() - asked;
  EXPECT_EQ(reply["error"], "The plugin took too long to answer.") << reply;
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 33s);
}

TEST(Instances, ClosingTheConnectionStopsItsHostsInIdOrder) {
  Bridge bridge({fx::kHangOnRequestBundle, fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  // Instance 1 ignores "quit" (hung), so it takes the full grace to go;
  // instance 2 must outlive it if hosts are stopped in ascending id order.
  const Json first = peer->call(loadRequest(fx::kHangOnRequestUid));
  const Json second = peer->call(loadRequest(fx::kGainUid));
  ASSERT_EQ(first["instance"], 1u) << first;
  ASSERT_EQ(second["instance"], 2u) << second;
  ASSERT_TRUE(hangPlugin(*peer, 1));
  const pid_t one = first["pid"].get<pid_t>();
  const pid_t two = second["pid"].get<pid_t>();

  const auto closing = Clock::now();
  peer->close();
  // Instance 2, stopped first, would be gone within milliseconds while the
  // hung instance 1 still has most of its grace ahead. Once 1 is gone, 2
  // follows at once, so a busy machine may see both gone at one look: that
  // says nothing about the order and is no failure.
  bool twoBeforeOne = false;
  const auto deadline = closing + 5s;
  while (!processGone(one) && Clock::now() < deadline) {
    if (processGone(two) && !processGone(one)) twoBeforeOne = true;
    std::this_thread::sleep_for(1ms);  // polling a process table: there is no event to wait on
  }
  ASSERT_TRUE(processGone(one));
  EXPECT_GE(Clock::now() - closing, 1400ms);
  EXPECT_FALSE(twoBeforeOne) << "instance 2 stopped before instance 1";
  EXPECT_TRUE(waitGone(two, 3s));
}

TEST(Instances, LoadFailuresAndIdsThatAreNeverReused) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);

  const Json missing = peer->call(loadRequest("00000000000000000000000000000000"));
  EXPECT_EQ(missing, (Json{{"ok", false},
                           {"error", "This plugin is not installed on this computer."},
                           {"code", "not-installed"},
                           {"missing", true},
                           {"type", "reply"},
                           {"id", missing["id"]}}));
  EXPECT_TRUE(childrenOf(bridge.pid()).empty()) << "no host is started for a plug-in that is not installed";
  EXPECT_EQ(peer->call({{"cmd", "load"}})["error"], "Choose a plugin to load.");
  EXPECT_EQ(peer->call({{"cmd", "load"}, {"plugin", "Kelp Gain"}})["error"], "Choose a plugin to load.");
  // Only the catalogue's descriptor goes to the host, whatever else the client says.
  Json lying = loadRequest(fx::kGainUid);
  lying["plugin"]["path"] = "/nonexistent/Elsewhere.vst3";
  lying["plugin"]["format"] = "vst3";

  // The host refuses; the id is used up all the same.
  const Json refused = peer->call(loadRequest(fx::kGainUid, {{"sampleRate", 7999}}));
  EXPECT_EQ(refused["error"], "Unsupported sample rate, block size or channel count.") << refused;
  const Json wrongType = peer->call(loadRequest(fx::kGainUid, {{"maxBlock", "big"}}));
  EXPECT_EQ(wrongType.value("ok", true), false);
  EXPECT_FALSE(wrongType.value("error", "").empty());

  const Json loaded = peer->call(lying);
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  EXPECT_EQ(loaded["instance"], 2u);
  EXPECT_NE(loaded["plugin"]["path"], "/nonexistent/Elsewhere.vst3");
  ASSERT_EQ(peer->call({{"cmd", "unload"}, {"instance", 2}}).value("ok", false), true);
  const Json again = peer->call(loadRequest(fx::kGainUid));
  EXPECT_EQ(again["instance"], 3u) << again;
  // A client cannot reach another client's instance.
  auto stranger = bridge.peer(false);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->call({{"cmd", "params"}, {"instance", 3}})["error"], "Unknown plugin instance.");
  stranger->sendFrame(sineBlock(3, 5, 128, 0));
  auto failure = stranger->nextFrame();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, errorFrame(3, 5, kBlockUnknownInstance));
}

TEST(Instances, PluginEventsReachTheClientWithTheirInstance) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kEditThreadUid));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  ASSERT_EQ(peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kEditThreadParamTrigger}, {"value", 1.0}})
                .value("ok", false),
            true);
  auto last = peer->event([&](const Json& e) {
    return e.value("event", "") == "paramChanged" && e.value("value", 0.0) == fx::kEditThreadFinalLevel;
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Json{{"type", "event"},
                         {"event", "paramChanged"},
                         {"instance", id},
                         {"param", fx::kEditThreadParamLevel},
                         {"value", fx::kEditThreadFinalLevel}}));
  int changes = 0;
  for (const Json& e : peer->events())
    if (e.value("event", "") == "paramChanged" && e["instance"] == id && e["param"] == fx::kEditThreadParamLevel)
      ++changes;
  EXPECT_EQ(changes, fx::kEditThreadBurst);
}

// Settings that give the plug-in another latency (it reports it only once
// switched off and on again, as the SDK allows): the reply of the load or
// setState that brought them says the new latency, and no latencyChanged of
// the instance comes before it; one that follows says the same.
TEST(Instances, RepliesSayTheLatencyTheirSettingsBroughtBeforeAnyEventDoes) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json source = peer->call(loadRequest(fx::kLatencyUid));
  ASSERT_EQ(source.value("ok", false), true) << source;
  ASSERT_EQ(source["latency"], fx::kLatencyDefaultSamples);
  std::map<int, Json> saved;  // latency in samples -> settings that bring it
  for (const double value : {0.5, 0.25}) {
    const Json set = peer->call(
        {{"cmd", "setParam"}, {"instance", source["instance"]}, {"param", fx::kLatencyParamLatency}, {"value", value}});
    ASSERT_EQ(set.value("ok", false), true) << set;
    const Json state = peer->call({{"cmd", "getState"}, {"instance", source["instance"]}});
    ASSERT_EQ(state.value("ok", false), true) << state;
    saved[static_cast<int>(std::lround(value * fx::kLatencyMaxSamples))] = state["state"];
  }

  const auto latencyOf = [](const Json& id) {
    return [id](const Json& e) { return e.value("event", "") == "latencyChanged" && e["instance"] == id; };
  };
  std::vector<Json> before;
  const Json loaded = peer->call(loadRequest(fx::kLatencyUid, {{"state", saved[500]}}), &before);
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const Json id = loaded["instance"];
  EXPECT_EQ(loaded["latency"], 500);
  for (const Json& e : before) EXPECT_FALSE(latencyOf(id)(e)) << "before the load's reply: " << e;

  before.clear();
  const Json restored = peer->call({{"cmd", "setState"}, {"instance", id}, {"state", saved[250]}}, &before);
  ASSERT_EQ(restored.value("ok", false), true) << restored;
  EXPECT_EQ(restored["latency"], 250);
  for (const Json& e : before)
    if (latencyOf(id)(e)) EXPECT_EQ(e["latency"], 500) << "only the load's report may come before: " << e;
  const auto after = peer->event([&](const Json& e) { return latencyOf(id)(e) && e["latency"] != 500; });
  ASSERT_TRUE(after) << "the new latency was never reported";
  EXPECT_EQ((*after)["latency"], 250);
}

// Through the whole bridge: a plug-in's NaN and infinities reach the page as
// zeros, and a page that keeps streaming hears of it at most once a second,
// with the instance and the seq of a block that had them.
TEST(Instances, NonFiniteOutputReachesTheClientAsSilence) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kNonFiniteUid, {{"maxBlock", 128}}));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  const auto start = Clock::now();
  constexpr std::uint32_t kBlocks = 40;
  for (std::uint32_t seq = 1; seq <= kBlocks; ++seq) {
    AudioFrame in = sineBlock(id, seq, 128, std::int64_t{128} * (seq - 1));
    const AudioFrame clean = in;
    in.samples[seq] = fx::kNonFiniteNanInput;
    in.samples[128 + seq] = fx::kNonFinitePlusInfInput;
    in.samples[255] = fx::kNonFiniteMinusInfInput;
    peer->sendFrame(in);
    auto out = peer->nextFrame();
    ASSERT_TRUE(out) << seq;
    ASSERT_EQ(out->kind, kFrameProcessed);
    ASSERT_EQ(out->seq, seq);
    for (std::size_t i = 0; i < in.samples.size(); ++i) {
      const bool replaced = i == seq || i == 128 + seq || i == 255;
      ASSERT_EQ(out->samples[i], replaced ? 0.0f : clean.samples[i]) << "block " << seq << " sample " << i;
    }
  }
  // Answered after every block's event, if any.
  ASSERT_EQ(peer->call({{"cmd", "latency"}, {"instance", id}}).value("ok", false), true);
  std::vector<Json> reports;
  for (const Json& e : peer->events())
    if (e.value("event", "") == "processError") reports.push_back(e);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], (Json{{"type", "event"},
                              {"event", "processError"},
                              {"instance", id},
                              {"seq", 1},
                              {"error",
                               "The plugin produced invalid audio (NaN or infinity); it was replaced with "
                               "silence."},
                              {"code", "invalid-audio"}}));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_LE(reports.size(), static_cast<std::size_t>(1 + seconds)) << "one report a second at most";
}

// A module the system will not load is a scan failure that says why, in the
// words of the system, after the sentence.
TEST(Instances, AModuleTheSystemWillNotLoadFailsItsScanWithTheReason) {
  Bridge bridge({fx::kEffectsBundle, fx::kNeedsAbsentLibraryBundle});
  auto peer = bridge.peer(false);
  ASSERT_TRUE(peer);
  const Json scanned = peer->call({{"cmd", "scan"}}, 60s);
  ASSERT_EQ(scanned.value("ok", false), true) << scanned;
  ASSERT_EQ(scanned["failures"].size(), 1u) << scanned["failures"];
  const std::string error = scanned["failures"][0].value("error", "");
  EXPECT_EQ(error.rfind("The plugin's program file could not be loaded: ", 0), 0u) << error;
  const std::string reason =
      std::string(fx::kAbsentLibraryFile) + ": cannot open shared object file: No such file or directory.";
  EXPECT_TRUE(error.size() > reason.size() && error.substr(error.size() - reason.size()) == reason) << error;
}

TEST(Instances, TheHundredTwentyNinthLoadIsRefusedUntilOneIsUnloaded) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  // Sent all at once: each load runs on a command thread of its own.
  std::vector<int> ids;
  for (int i = 0; i < 128; ++i) ids.push_back(peer->send(loadRequest(fx::kPassThroughUid, {{"maxBlock", 128}})));
  std::set<std::uint32_t> instances;
  for (int id : ids) {
    const Json r = peer->reply(id, 120s);
    ASSERT_EQ(r.value("ok", false), true) << r;
    instances.insert(r["instance"].get<std::uint32_t>());
  }
  EXPECT_EQ(instances.size(), 128u);
  EXPECT_EQ(peer->call(loadRequest(fx::kPassThroughUid))["error"],
            "Too many plugins are open. Remove some inserts first.");
  ASSERT_EQ(peer->call({{"cmd", "unload"}, {"instance", *instances.begin()}}).value("ok", false), true);
  const Json again = peer->call(loadRequest(fx::kPassThroughUid));
  EXPECT_EQ(again.value("ok", false), true) << again;
  EXPECT_EQ(again["instance"], 129u) << "ids are never reused; the refused load took none";
}

// Loads still running when their client goes must not leave host children
// behind that nobody can ever unload.
TEST(Instances, LoadsThatFinishAfterTheirSessionEndedAreUnloadedAtOnce) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  for (int i = 0; i < 8; ++i) peer->send(loadRequest(fx::kGainUid));
  peer->close();
  const auto deadline = Clock::now() + 10s;
  while (!childrenOf(bridge.pid()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(childrenOf(bridge.pid()).empty()) << "host children outlived their session";
  // The broker is still fine.
  auto next = bridge.peer(false);
  ASSERT_TRUE(next);
  const Json loaded = next->call(loadRequest(fx::kGainUid));
  EXPECT_EQ(loaded.value("ok", false), true) << loaded;
}

// However the broker is busy with its hosts when it is told to stop, none of
// them outlives it: not one stuck in a plug-in while its session tears down,
// nor one whose load is still running.
TEST(Instances, StoppingTheBrokerLeavesNoHostBehind) {
  Bridge bridge({fx::kHangOnRequestBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  const std::uint32_t id = hung["instance"];
  ASSERT_TRUE(hangPlugin(*peer, id));
  // A load whose saved settings hang the plug-in: it would take 60 s to fail.
  StateBlob blob;
  blob.component.assign(fx::kHangStateMagic, fx::kHangStateMagic + 4);
  const std::vector<std::uint8_t> bytes = encodeState(blob);
  peer->send(loadRequest(fx::kHangOnRequestUid, {{"state", base64Encode(bytes.data(), bytes.size())}}));
  std::vector<pid_t> hosts;
  const auto deadline = Clock::now() + 10s;
  while ((hosts = childrenOf(bridge.pid())).size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hosts.size(), 2u);

  peer->close();  // the session's teardown starts stopping the hung host...
  const auto stopping = Clock::now();
  EXPECT_EQ(bridge.stop(), 0);  // ...while the broker is told to stop
  EXPECT_LT(Clock::now() - stopping, 8s);
  for (pid_t h : hosts) EXPECT_TRUE(waitGone(h, 2s)) << "host " << h << " outlived the broker";
}

// Stopping the broker kills a host that ignores "quit"; its client, still
// connected, gets the block the host held back as a failure frame but hears
// of no crash: the bridge ended it.
TEST(Instances, StoppingTheBrokerReportsNoCrashForTheHostsItKills) {
  Bridge bridge({fx::kHangOnRequestBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  const std::uint32_t id = hung["instance"];
  const std::optional<std::uint32_t> held = hangPlugin(*peer, id);
  ASSERT_TRUE(held);

  EXPECT_EQ(bridge.stop(), 0);
  ASSERT_TRUE(peer->waitClosed());
  auto lost = peer->nextFrame(0ms);
  ASSERT_TRUE(lost) << "the block the host held was never answered";
  EXPECT_EQ(*lost, errorFrame(id, *held, kBlockHostDied));
  for (const Json& e : peer->events()) EXPECT_FALSE(isCrash(e)) << e;
}

// Python's websockets, which nobody here wrote, as the client.
TEST(Instances, PythonWebsocketsClientStreamsThroughTheGain) {
  Bridge bridge({fx::kEffectsBundle});
  testing::SpawnOptions options;
  options.err = testing::Stream::IntoStdout;
  const testing::Finished run =
      testing::runToEnd({"/usr/bin/python3", std::string(KELP_SOURCE_DIR) + "/tests/broker/instances/instances_peer.py",
                         std::to_string(bridge.port()), testing::kDevOrigin, testing::kTestToken, fx::kGainUid},
                        options, 120s);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\"blocks\": 400"), std::string::npos) << run.out;
}

// A client spoken to over a bare TCP socket whose receive buffer is small, so
// that when it stops reading, its buffer and the bridge's send buffer fill
// after a little audio. Its sends give up after a deadline instead of
// waiting for good on a bridge that stopped reading it.
class StallingClient {
 public:
  bool connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connect, so the window stays small
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    peer_ = std::make_unique<test::RawPeer>(fd);
    const std::string upgrade = "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: " +
                                std::string(kSubprotocol) + "\r\nOrigin: " + testing::kDevOrigin + "\r\n\r\n";
    if (!sendWithin(std::vector<std::uint8_t>(upgrade.begin(), upgrade.end()))) return false;
    if (peer_->readUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0) != 0) return false;
    const Json hello = call({{"type", "hello"}, {"protocol", 1}, {"token", testing::kTestToken}}, false);
    return hello.value("ok", false) == true;
  }

  // Sends command (with an "id" when withId) and returns the reply: the next
  // text message that is no event.
  Json call(Json command, bool withId = true) {
    if (withId) command["id"] = ++lastId_;
    const std::string text = toJsonText(command);
    if (!sendWithin(test::clientFrame(Opcode::Text, std::vector<std::uint8_t>(text.begin(), text.end()))))
      return nullptr;
    for (;;) {
      const auto f = peer_->next();
      if (!f) return nullptr;
      if (f->opcode != Opcode::Text) continue;
      Json m;
      std::string error;
      if (!parseJsonText(std::string(f->payload.begin(), f->payload.end()), m, error)) return nullptr;
      if (m.value("type", "") != "event") return m;
    }
  }

  bool sendFrame(const AudioFrame& frame) { return sendWithin(test::clientFrame(Opcode::Binary, encodeFrame(frame))); }
  // One whole client frame, as sent, within limit.
  bool sendRaw(const std::vector<std::uint8_t>& frame, std::chrono::milliseconds limit) {
    return sendWithin(frame, limit);
  }

  test::RawPeer& peer() { return *peer_; }

 private:
  bool sendWithin(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(peer_->fd(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{peer_->fd(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
    return true;
  }

  std::unique_ptr<test::RawPeer> peer_;
  int lastId_ = 0;
};

// A browser tab that stops reading while its plug-ins stream must cost
// nobody else anything, nor its own hosts a "not responding" death: it is
// read no further once its answers pile up, it is closed after 10 s of
// taking nothing, and its hosts are stopped as at any close; meanwhile
// another session streams on.
TEST(Instances, AClientThatStopsReadingIsClosedAndCostsNobodyTheirPlugins) {
  Bridge bridge({fx::kEffectsBundle});
  auto good = bridge.peer();
  ASSERT_TRUE(good);
  const Json mine = good->call(loadRequest(fx::kGainUid, {{"maxBlock", 128}}));
  ASSERT_EQ(mine.value("ok", false), true) << mine;
  const std::uint32_t goodId = mine["instance"];

  StallingClient stalling;
  ASSERT_TRUE(stalling.connect(bridge.port()));
  constexpr std::uint32_t kFrames = 4096;  // 32 KiB a block: buffers fill soon
  std::vector<std::uint32_t> ids;
  std::vector<pid_t> hosts;
  for (const char* uid : {fx::kGainUid, fx::kPassThroughUid}) {
    const Json loaded = stalling.call(loadRequest(uid, {{"maxBlock", kFrames}}));
    ASSERT_EQ(loaded.value("ok", false), true) << loaded;
    ids.push_back(loaded["instance"]);
    hosts.push_back(loaded["pid"].get<pid_t>());
  }
  // Reading at first, it gets every block back.
  std::uint32_t seq = 0;
  for (; seq < 5; ++seq) {
    for (std::uint32_t id : ids)
      ASSERT_TRUE(stalling.sendFrame(sineBlock(id, seq, kFrames, std::int64_t{seq} * kFrames)));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto f = stalling.peer().next();
      ASSERT_TRUE(f && f->opcode == Opcode::Binary);
    }
  }
  // Then it stops reading, and sends far more than the buffers between it
  // and the bridge hold. Once the answers it does not take pile up, the
  // bridge reads it no further, so its sends may stop going through until
  // it is closed: they go on from a thread of their own.
  const auto stopped = Clock::now();
  std::thread sender([&, seq]() mutable {
    for (std::uint32_t n = 0; n < 300; ++n, ++seq)
      for (std::uint32_t id : ids) {
        if (!stalling.sendFrame(sineBlock(id, seq, kFrames, std::int64_t{seq} * kFrames))) return;
      }
  });
  struct Joiner {
    std::thread& thread;
    void now() {
      if (thread.joinable()) thread.join();
    }
    ~Joiner() { now(); }
  } joinSender{sender};

  // The other session streams in real time meanwhile, every block answered
  // in order, until the stalled client's hosts are gone.
  constexpr std::uint32_t kGoodFrames = 128;
  const auto period = std::chrono::microseconds(1000000 * kGoodFrames / 48000);
  auto next = Clock::now();
  std::uint32_t goodSeq = 0;
  std::optional<Clock::time_point> gone;
  while (!gone && Clock::now() - stopped < 30s) {
    good->sendFrame(sineBlock(goodId, goodSeq, kGoodFrames, std::int64_t{goodSeq} * kGoodFrames));
    const auto out = good->nextFrame(5s);
    ASSERT_TRUE(out) << "block " << goodSeq << " of the other session was not answered";
    ASSERT_EQ(out->kind, kFrameProcessed);
    ASSERT_EQ(out->seq, goodSeq);
    ++goodSeq;
    if (std::all_of(hosts.begin(), hosts.end(), processGone)) gone = Clock::now();
    next += period;
    std::this_thread::sleep_until(next);  // the pace of a real audio stream
  }
  joinSender.now();
  ASSERT_TRUE(gone) << "the stalled client was never closed";
  // Its wait began once the buffers were full, after it stopped reading.
  EXPECT_GE(*gone - stopped, 10s);
  // A host killed as not responding would have gone after 35 s.
  EXPECT_LT(*gone - stopped, 20s);

  // Reading again at last, the client gets what was on its way, whole, then
  // the end of the stream: after the close frame if it reads within the
  // bridge's flush time (2 s from the stall, which here includes stopping its
  // two hosts), else after the frame that was on the wire, cut.
  std::map<std::uint32_t, std::uint32_t> lastProcessed;
  std::size_t frames = 0;
  std::optional<ParsedFrame> f;
  for (;;) {
    f = stalling.peer().next();
    if (!f || f->opcode != Opcode::Binary) break;
    std::string error;
    const auto frame = decodeFrame(f->payload.data(), f->payload.size(), error);
    ASSERT_TRUE(frame) << error;
    ASSERT_TRUE(frame->instanceId == ids[0] || frame->instanceId == ids[1]);
    if (frame->kind == kFrameProcessed) {
      auto [at, first] = lastProcessed.emplace(frame->instanceId, frame->seq);
      if (!first) {
        EXPECT_GT(frame->seq, at->second) << "processed blocks out of order";
        at->second = frame->seq;
      }
    }
    ++frames;
  }
  if (f) {
    ASSERT_EQ(f->opcode, Opcode::Close) << static_cast<int>(f->opcode);
    const auto close = test::RawPeer::closeOf(*f);
    EXPECT_EQ(close.code, WsConnection::kCloseNotReading);
    EXPECT_EQ(close.reason, WsConnection::kCloseNotReadingReason);
  }
  EXPECT_TRUE(stalling.peer().seesEndOfStream());
  EXPECT_LT(frames, 2u * 300) << "the blocks sent while it did not read cannot all have been kept for it";

  // Nobody heard of a crash, and the other session's plug-in is fine.
  for (const Json& e : good->events()) EXPECT_FALSE(isCrash(e)) << e;
  const Json latency = good->call({{"cmd", "latency"}, {"instance", goodId}});
  EXPECT_EQ(latency.value("ok", false), true) << latency;
}

// A client that reads all along but sends a burst of large blocks at once,
// far more than the bridge keeps waiting for it, gets every one of them back:
// the bridge reads it no further while its answers pile up, so nothing has
// to be dropped. Each block comes back once, processed or refused by its
// plug-in's full queue, and each plug-in's processed blocks in order.
TEST(Instances, ABurstOfLargeBlocksIsAnsweredInFull) {
  Bridge bridge({fx::kEffectsBundle});
  StallingClient client;
  ASSERT_TRUE(client.connect(bridge.port()));
  ASSERT_EQ(client.call({{"cmd", "scan"}}).value("ok", false), true);
  constexpr std::uint32_t kFrames = 65536;  // 512 KiB a stereo block
  constexpr std::uint32_t kBlocks = 40;
  constexpr std::uint32_t kPlugins = 4;  // one plug-in's own queue refuses most of such a burst
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < kPlugins; ++i) {
    const Json loaded = client.call(loadRequest(fx::kGainUid, {{"maxBlock", kFrames}, {"channels", 2}}));
    ASSERT_EQ(loaded.value("ok", false), true) << loaded;
    ids.push_back(loaded["instance"]);
  }
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t seq = 0; seq < kBlocks; ++seq)
    blocks.push_back(test::clientFrame(Opcode::Binary, encodeFrame(sineBlock(ids[seq % ids.size()], seq, kFrames, 0))));

  std::map<std::uint32_t, int> answers;                           // seq -> times answered
  std::map<std::uint32_t, std::vector<std::uint32_t>> processed;  // instance -> seqs processed, as they came
  std::size_t processedCount = 0;
  std::thread reader([&] {
    std::size_t frames = 0;
    while (frames < kBlocks) {
      const auto f = client.peer().next(30s);
      if (!f) return;
      if (f->opcode != Opcode::Binary) continue;
      ++frames;
      std::string error;
      const auto frame = decodeFrame(f->payload.data(), f->payload.size(), error);
      if (!frame || frame->instanceId != ids[frame->seq % ids.size()]) continue;
      ++answers[frame->seq];
      if (frame->kind == kFrameProcessed) {
        processed[frame->instanceId].push_back(frame->seq);
        ++processedCount;
      }
    }
  });
  for (const auto& block : blocks) EXPECT_TRUE(client.sendRaw(block, 30s));
  reader.join();
  for (std::uint32_t seq = 0; seq < kBlocks; ++seq) EXPECT_EQ(answers[seq], 1) << "block " << seq;
  EXPECT_EQ(answers.size(), kBlocks);
  for (const auto& [id, seqs] : processed) EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << id;
  RecordProperty("processed", static_cast<int>(processedCount));
}

// The limit holds for loads that are still running: a burst far beyond it,
// from several clients at once, never has more hosts than the limit, opens
// exactly that many, and refuses the rest with the limit's sentence.
TEST(Instances, LoadsStillRunningCountAgainstTheLimit) {
  Bridge bridge({fx::kEffectsBundle});
  constexpr int kClients = 8;
  constexpr int kLoadsEach = 50;  // 400 in all
  const std::string limitText = "Too many plugins are open. Remove some inserts first.";
  std::vector<std::unique_ptr<BridgeClient>> peers;
  std::vector<std::vector<int>> sent(kClients);
  for (int c = 0; c < kClients; ++c) {
    peers.push_back(bridge.peer(c == 0));  // the catalogue is the broker's: one scan serves all
    ASSERT_TRUE(peers.back());
  }

  // Counts the broker's host children all through the burst.
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const std::size_t now = childrenOf(bridge.pid()).size();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);  // polling a process table: there is no event to wait on
    }
  });
  for (int c = 0; c < kClients; ++c)
    for (int i = 0; i < kLoadsEach; ++i)
      sent[c].push_back(peers[c]->send(loadRequest(fx::kPassThroughUid, {{"maxBlock", 128}})));

  std::vector<std::pair<int, std::uint32_t>> opened;  // client, instance
  std::size_t refused = 0;
  for (int c = 0; c < kClients; ++c) {
    for (int id : sent[c]) {
      const Json r = peers[c]->reply(id, 120s);
      if (r.value("ok", false) == true) {
        opened.emplace_back(c, r["instance"].get<std::uint32_t>());
      } else {
        EXPECT_EQ(r.value("error", ""), limitText) << r;
        ++refused;
      }
    }
  }
  done = true;
  sampler.join();
  EXPECT_LE(peak.load(), kMaxInstances) << "more hosts ran at once than plug-ins may be open";
  EXPECT_EQ(opened.size(), kMaxInstances);
  EXPECT_EQ(refused, std::size_t{kClients} * kLoadsEach - kMaxInstances);

  // Full means full, for every client; one unloaded makes room for one.
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(peers.back()->call(loadRequest(fx::kPassThroughUid)).value("error", ""), limitText);
  const auto [owner, first] = opened.front();
  ASSERT_EQ(peers[owner]->call({{"cmd", "unload"}, {"instance", first}}).value("ok", false), true);
  const Json again = peers.back()->call(loadRequest(fx::kPassThroughUid));
  ASSERT_EQ(again.value("ok", false), true) << again;
  std::uint32_t highest = 0;
  for (const auto& [c, instance] : opened) highest = std::max(highest, instance);
  EXPECT_GT(again["instance"].get<std::uint32_t>(), highest) << "ids are never reused";
  EXPECT_EQ(peers.front()->call(loadRequest(fx::kPassThroughUid)).value("error", ""), limitText);
}

// Loads that fail in the host, and loads whose client left before they
// finished, give their slots back: once they are done, the limit's worth of
// plug-ins can be open again, and not one more.
TEST(Instances, FailedAndAbandonedLoadsGiveTheirSlotsBack) {
  Bridge bridge({fx::kEffectsBundle});
  const std::string limitText = "Too many plugins are open. Remove some inserts first.";
  const std::string hostRefusal = "Unsupported sample rate, block size or channel count.";
  auto peer = bridge.peer();
  auto leaver = bridge.peer(false);
  ASSERT_TRUE(peer && leaver);
  for (int i = 0; i < 60; ++i) leaver->send(loadRequest(fx::kPassThroughUid, {{"maxBlock", 128}}));
  leaver->close();
  std::vector<int> sent;
  for (int i = 0; i < 160; ++i)
    sent.push_back(peer->send(loadRequest(fx::kPassThroughUid, {{"sampleRate", i % 2 == 0 ? 48000 : 7999}})));
  std::size_t open = 0;
  for (int id : sent) {
    const Json r = peer->reply(id, 120s);
    if (r.value("ok", false) == true) {
      ++open;
    } else {
      const std::string error = r.value("error", "");
      EXPECT_TRUE(error == limitText || error == hostRefusal) << r;
    }
  }
  ASSERT_LE(open, kMaxInstances);

  // The slots still held by failing and abandoned loads come back as those
  // end; until then a load is refused with the limit's sentence and tried
  // again.
  const auto deadline = Clock::now() + 30s;
  while (open < kMaxInstances && Clock::now() < deadline) {
    const Json r = peer->call(loadRequest(fx::kPassThroughUid));
    if (r.value("ok", false) == true) {
      ++open;
      continue;
    }
    ASSERT_EQ(r.value("error", ""), limitText) << r;
    std::this_thread::sleep_for(1ms);  // no event tells of a slot given back
  }
  EXPECT_EQ(open, kMaxInstances) << "slots of failed or abandoned loads were never given back";
  EXPECT_EQ(peer->call(loadRequest(fx::kPassThroughUid)).value("error", ""), limitText);
}

// A burst of commands to one plug-in is answered in full by a bounded number
// of command threads, which all end once the burst has been answered.
TEST(Instances, TenThousandCommandsInOneBurstAreAllAnswered) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kPassThroughUid));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  ASSERT_EQ(peer->call({{"cmd", "params"}, {"instance", id}}).value("ok", false), true);
  // The last command's thread may still be on its way out: the idle level is
  // the lowest count seen in a moment.
  long idle = threadCount(bridge.pid());
  for (int i = 0; i < 100; ++i) idle = std::min(idle, threadCount(bridge.pid()));
  ASSERT_GT(idle, 0);

  constexpr int kBurst = 10000;
  std::set<int> ids;
  for (int i = 0; i < kBurst; ++i) ids.insert(peer->send({{"cmd", "params"}, {"instance", id}}));
  int answered = 0;
  long peak = 0;
  std::string firstFailure;
  const auto deadline = Clock::now() + 120s;
  while (!ids.empty() && Clock::now() < deadline) {
    const Json r = peer->nextJson(10s);
    if (r.is_null()) break;
    if (r.value("type", "") != "reply") continue;
    if (ids.erase(r.value("id", 0)) == 0) continue;
    if (r.value("ok", false) == true) {
      ++answered;
    } else if (firstFailure.empty()) {
      firstFailure = r.dump();
    }
    if (ids.size() % 500 == 0) peak = std::max(peak, threadCount(bridge.pid()));
  }
  EXPECT_EQ(answered, kBurst) << ids.size() << " unanswered; first failure: " << firstFailure;
  // Beside the lane's workers: the outbox writer, and the thread that answers
  // commands whose time-out passes while they wait in line.
  EXPECT_LE(peak, idle + 2 + static_cast<int>(kMaxInstanceCommandThreads)) << "idle: " << idle;

  // Beside the idle threads, the connection's outbox writer may stay: it
  // starts once replies back up for the client and lives as long as the
  // connection does.
  const long settled = idle + 1;
  const auto settling = Clock::now() + 10s;
  long threads = threadCount(bridge.pid());
  while (threads > settled && Clock::now() < settling) {
    std::this_thread::sleep_for(1ms);  // polling a process table: there is no event to wait on
    threads = threadCount(bridge.pid());
  }
  EXPECT_LE(threads, settled) << "command threads stayed behind";
}

// Commands to one plug-in beyond its bound wait their turn and start in the
// order they came, while the session's other commands go on. Every thread of
// the plug-in's lane is held by its hang: the request that hung it (10 s to
// its time-out) and "getState"s (30 s). The first to free is the hanging
// request's; it alone then answers the waiting commands (unknown ones, which
// never reach the host), one after the other, long before another frees.
TEST(Instances, CommandsBeyondTheBoundWaitAndStartInArrivalOrder) {
  Bridge bridge({fx::kHangOnRequestBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  const std::uint32_t id = hung["instance"];
  ASSERT_TRUE(hangPlugin(*peer, id));
  std::set<int> held;
  for (std::size_t i = 1; i < kMaxInstanceCommandThreads; ++i)
    held.insert(peer->send({{"cmd", "getState"}, {"instance", id}}));
  const int hangId = *held.begin() - 1;  // the client numbers its requests: hangPlugin's request came just before
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(peer->send({{"cmd", "noSuchCommand"}, {"instance", id}}));
  // Not for the plug-in: answered before anything of its lane.
  const int list = peer->send({{"cmd", "list"}});

  std::vector<int> order;  // ids of the replies, as they came
  const auto deadline = Clock::now() + 60s;
  while (order.size() < waiting.size() + held.size() + 2 && Clock::now() < deadline) {
    const Json r = peer->nextJson(40s);
    if (r.is_null()) break;
    if (r.value("type", "") != "reply") continue;
    const int replyId = r.value("id", 0);
    order.push_back(replyId);
    if (replyId == hangId) {
      EXPECT_EQ(r.value("error", ""), "The plugin took too long to answer.");
    } else if (replyId == list) {
      EXPECT_EQ(r.value("ok", false), true) << r;
    } else if (held.count(replyId) == 0) {
      EXPECT_EQ(r.value("error", ""), "Unknown command.") << r;
    }
  }
  std::vector<int> expected{list, hangId};
  expected.insert(expected.end(), waiting.begin(), waiting.end());
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(std::set<int>(order.begin() + static_cast<std::ptrdiff_t>(expected.size()), order.end()), held);
}

// A command's time-out counts from its arrival, its wait in line included.
// Every thread of the plug-in's lane is held: the request that hung it (10 s
// to its time-out) and seven "getState"s (30 s). Behind them wait a "params",
// a "getState" and another "params". The first thread to free takes the first
// "params" with less than a second of its time-out left, then the "getState",
// which holds it again; the second "params" is still in line when its time
// is up. Both fail within their 10 s of arrival, not 10 s after their turn
// came (once 20 s and more).
TEST(Instances, ACommandWaitingBehindAHungPluginFailsWithinItsTimeOutOfArrival) {
  Bridge bridge({fx::kHangOnRequestBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  const std::uint32_t id = hung["instance"];
  ASSERT_TRUE(hangPlugin(*peer, id));
  for (std::size_t i = 1; i < kMaxInstanceCommandThreads; ++i) peer->send({{"cmd", "getState"}, {"instance", id}});
  std::map<int, Clock::time_point> sent;  // the two "params", by id
  sent[peer->send({{"cmd", "params"}, {"instance", id}})] = Clock::now();
  peer->send({{"cmd", "getState"}, {"instance", id}});
  sent[peer->send({{"cmd", "params"}, {"instance", id}})] = Clock::now();

  constexpr auto kMargin = 3s;  // for a busy machine; the fault was 10 s and more
  for (const auto& [paramsId, at] : sent) {
    const Json r = peer->reply(paramsId, 40s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
    EXPECT_EQ(r.value("error", ""), "The plugin took too long to answer.") << r;
    EXPECT_EQ(r.value("code", ""), "timeout") << r;
    EXPECT_LE(took, std::chrono::milliseconds(kCommandTimeoutMs) + kMargin) << "request " << paramsId;
  }
}

// A hello after the one that opened the session is answered with a failed
// reply and changes nothing; commands sharing an id in flight are each
// answered with it.
TEST(Instances, ASecondHelloLeavesTheSessionAndSharedIdsAreEachAnswered) {
  Bridge bridge({fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = peer->call(loadRequest(fx::kPassThroughUid));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  const auto nextReply = [&] {
    for (;;) {
      Json r = peer->nextJson();
      if (!r.is_object() || r.value("type", "") == "reply") return r;
    }
  };

  peer->sendText(R"({"type":"hello","protocol":1,"token":"whatever","id":"again"})");
  peer->sendText(R"({"type":"hello","protocol":2,"id":"again"})");
  for (int i = 0; i < 2; ++i) {
    const Json r = nextReply();
    EXPECT_EQ(r, Json::parse(R"({"type":"reply","ok":false,"code":"bad-request","id":"again",)"
                             R"("error":"This connection has already said hello."})"));
  }
  const Json params = peer->call({{"cmd", "params"}, {"instance", id}});
  EXPECT_EQ(params.value("ok", false), true) << "the session lost its plug-in: " << params;

  const std::string shared = std::to_string(id);
  peer->sendText(R"({"cmd":"params","id":7,"instance":)" + shared + "}");
  peer->sendText(R"({"cmd":"list","id":7})");
  peer->sendText(R"({"cmd":"latency","id":7,"instance":)" + shared + "}");
  std::multiset<bool> hasParams;  // of the three replies: whether each holds a parameter list
  for (int i = 0; i < 3; ++i) {
    const Json r = nextReply();
    ASSERT_TRUE(r.is_object()) << "reply " << i << " never came";
    EXPECT_EQ(r.value("id", Json()), 7) << r;
    EXPECT_EQ(r.value("ok", false), true) << r;
    hasParams.insert(r.contains("params"));
  }
  EXPECT_EQ(hasParams.count(true), 1u);
}

// However many commands wait for a hung plug-in, those to another plug-in of
// the session are answered at once: before the first time-out of the hung
// one's.
TEST(Instances, CommandsWaitingForAHungPluginHoldUpNoOtherPlugin) {
  Bridge bridge({fx::kHangOnRequestBundle, fx::kEffectsBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  const Json other = peer->call(loadRequest(fx::kPassThroughUid));
  ASSERT_EQ(other.value("ok", false), true) << other;
  const std::uint32_t id = hung["instance"];
  ASSERT_TRUE(hangPlugin(*peer, id));
  const int firstStuck = peer->send({{"cmd", "params"}, {"instance", id}});
  const int hangId = firstStuck - 1;  // the client numbers its requests: hangPlugin's request came just before
  for (std::size_t i = 0; i < 2 * kMaxCommandThreads; ++i) peer->send({{"cmd", "params"}, {"instance", id}});
  const int params = peer->send({{"cmd", "params"}, {"instance", other["instance"]}});
  const int list = peer->send({{"cmd", "list"}});

  std::set<int> answered;
  while (answered.count(hangId) == 0) {
    const Json r = peer->nextJson(30s);
    ASSERT_FALSE(r.is_null()) << "the hung plug-in's request was never answered";
    if (r.value("type", "") != "reply") continue;
    const int replyId = r.value("id", 0);
    if (replyId == params || replyId == list) {
      EXPECT_EQ(r.value("ok", false), true) << r;
    }
    answered.insert(replyId);
  }
  EXPECT_EQ(answered.count(params), 1u) << "the other plug-in's command waited for the hung one";
  EXPECT_EQ(answered.count(list), 1u) << "the bridge's command waited for the hung plug-in";
}

// What one connection may have received and not yet had answered is capped,
// in bytes and in commands: beyond either, commands behind a plug-in that
// hangs are answered "busy" at once, so the broker's memory stays bounded
// (once 100 commands of 32 MiB queued behind one held 3.29 GB). The bridge's
// own commands are counted apart: "unload" still gets through, and what was
// held is then answered.
TEST(Instances, CommandsHeldBehindAHungPluginAreCappedAndUnloadStillGetsThrough) {
  Bridge bridge({fx::kHangOnRequestBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json hung = peer->call(loadRequest(fx::kHangOnRequestUid));
  ASSERT_EQ(hung.value("ok", false), true) << hung;
  const std::uint32_t id = hung["instance"];
  ASSERT_TRUE(hangPlugin(*peer, id));
  const long idle = testing::residentKiB(bridge.pid());
  ASSERT_GT(idle, 0);
  const std::string busy = "The bridge is too busy to run this command. Try again in a moment.";

  // Bytes: 16 MiB states, of which the cap holds three beside the request
  // that hung the plug-in; the broker's size is sampled all along.
  std::atomic<bool> sending{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak.load(), testing::residentKiB(bridge.pid()));
      std::this_thread::sleep_for(5ms);  // a sampling period, not a wait for an event
    }
  });
  constexpr std::size_t kStateBytes = std::size_t{16} << 20;
  constexpr std::size_t kFit = kMaxHeldCommandBytes / kStateBytes - 1;
  const Json setState = {{"cmd", "setState"}, {"instance", id}, {"state", std::string(kStateBytes, 'A')}};
  std::vector<int> states;
  for (int i = 0; i < 32; ++i) states.push_back(peer->send(setState));
  sending = false;
  sampler.join();
  peak = std::max(peak.load(), testing::residentKiB(bridge.pid()));
  EXPECT_LE(peak.load(), idle + 256L * 1024) << "idle " << idle << " KiB; 512 MiB were sent";
  const auto errorOf = [](const Json& reply) { return reply.is_object() ? reply.value("error", "") : "no reply"; };
  // Answered at once: the first may still be on its way, the rest are behind it.
  for (std::size_t i = kFit; i < states.size(); ++i)
    EXPECT_EQ(errorOf(peer->reply(states[i], i == kFit ? 5s : 1s)), busy) << i;

  // Commands: small ones up to the count, the four already held among them.
  std::vector<int> params;
  for (std::size_t i = 0; i < kMaxHeldCommands; ++i)
    params.push_back(peer->send({{"cmd", "params"}, {"instance", id}}));
  EXPECT_EQ(errorOf(peer->reply(params.back(), 5s)), busy);

  const Json unloaded = peer->call({{"cmd", "unload"}, {"instance", id}}, 10s);
  EXPECT_EQ(unloaded.value("ok", false), true) << unloaded;
  for (std::size_t i = 0; i < kFit; ++i) {
    const Json r = peer->reply(states[i], 10s);
    EXPECT_TRUE(r.is_object() && r.value("ok", true) == false) << r;
    EXPECT_NE(errorOf(r), busy) << i;
  }
  const Json last = peer->reply(params[kMaxHeldCommands - 5], 20s);
  EXPECT_EQ(errorOf(last), "Unknown plugin instance.") << last;
  EXPECT_EQ(peer->call({{"cmd", "list"}}).value("ok", false), true);
}

// A client that leaves in the middle of a burst: what still waits is dropped,
// what runs finishes, the instance is unloaded, and no command thread stays.
TEST(Instances, AClientThatLeavesDuringABurstLeavesNoThreadsBehind) {
  Bridge bridge({fx::kEffectsBundle});
  auto first = bridge.peer();
  ASSERT_TRUE(first);
  const Json loaded = first->call(loadRequest(fx::kPassThroughUid));
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  auto second = bridge.peer(false);  // stays, to show the broker is still fine
  ASSERT_TRUE(second);
  ASSERT_EQ(second->call({{"cmd", "list"}}).value("ok", false), true);
  // The broker's threads with the second client alone, once the first has
  // gone: without its connection thread and its host link's reader (the
  // link's outbox starts a writer only once the pipe is full).
  const int linkThreads = 1;
  long idle = threadCount(bridge.pid());
  for (int i = 0; i < 100; ++i) idle = std::min(idle, threadCount(bridge.pid()));
  idle -= 1 + linkThreads;

  for (int i = 0; i < 10000; ++i) first->send({{"cmd", "params"}, {"instance", id}});
  first->close();
  const auto deadline = Clock::now() + 20s;
  long threads = threadCount(bridge.pid());
  while ((threads > idle || !childrenOf(bridge.pid()).empty()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);  // polling a process table: there is no event to wait on
    threads = threadCount(bridge.pid());
  }
  EXPECT_LE(threads, idle) << "command threads stayed behind";
  EXPECT_TRUE(childrenOf(bridge.pid()).empty()) << "the host outlived its session";
  EXPECT_EQ(second->call({{"cmd", "list"}}).value("ok", false), true);
}

}  // namespace
}  // namespace kelp::bridge
