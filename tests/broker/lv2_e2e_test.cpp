// LV2 plug-ins through the whole bridge: a real broker executable that scans
// a folder of our LV2 test bundles, real host children that load them, and
// the transport's own client.

#include "bridge_client.h"
#include "broker_process.h"

#include <gtest/gtest.h>

// Only a build that hosts LV2 has the bundles (and these tests).
#ifdef KELP_TEST_LV2_DIR

#include "fixtures/lv2/lv2_fixture_ids.h"
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/state_blob.h"
#include "net/base64.h"
#include "plugins/lv2/tone_wav.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
using testing::RunningBroker;
using testing::TempDir;
namespace fx = lv2fixtures;

// A broker over a folder of links to our LV2 bundles, scanned once.
class Lv2Bridge {
 public:
  // bundles: our test bundle names, or absolute paths of other bundles;
  // options: more of the broker's command line.
  explicit Lv2Bridge(const std::vector<std::string>& bundles, const std::vector<std::string>& options = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string folder = dir_ / "lv2";
    std::filesystem::create_directories(folder);
    for (const std::string& b : bundles) {
      const std::filesystem::path target =
          b.front() == '/' ? std::filesystem::path(b) : std::filesystem::path(KELP_TEST_LV2_DIR) / (b + ".lv2");
      std::filesystem::create_directory_symlink(target, std::filesystem::path(folder) / target.filename());
    }
    std::vector<std::string> args{"--lv2-path", folder};
    args.insert(args.end(), options.begin(), options.end());
    broker_ = std::make_unique<RunningBroker>(dir_ / "cache", args);
  }

  // A connected client, past its hello, that has scanned the catalogue.
  std::unique_ptr<BridgeClient> peer() {
    auto p = std::make_unique<BridgeClient>();
    // Null stands for a failed connection or a failed scan, so tests assert on the pointer before
    // using it. A reply without "ok" counts as a failure too.
    if (!broker_->connect(*p)) return nullptr;
    const Json scanned = p->call({{"cmd", "scan"}}, 60s);
    if (scanned.value("ok", false) != true) return nullptr;
    return p;
  }

 private:
  // Declared before broker_, so it is destroyed after it: the broker goes away before the
  // directory that holds its cache and plug-in links.
  TempDir dir_;
  std::unique_ptr<RunningBroker> broker_;
};

// Returns the reply unchecked, so a test can also expect a load to fail.
Json load(BridgeClient& peer, const char* uri, Json extra = Json::object()) {
  Json request = {{"cmd", "load"}, {"plugin", {{"format", "lv2"}, {"uid", uri}}}, {"maxBlock", 256}};
  // Extra members are added last and replace defaults of the same name; a "maxBlock" given here
  // would win over 256.
  for (auto& [k, v] : extra.items()) request[k] = v;
  return peer.call(request, 20s);
}

AudioFrame block(std::uint32_t instance, std::uint32_t seq, std::uint32_t frames, std::int64_t position) {
  AudioFrame f;
  f.instanceId = instance;
  f.seq = seq;
  f.channels = 2;
  f.frames = frames;
  f.samplePosition = position;
  f.samples.resize(std::size_t{2} * frames);
  // The channels lie one after the other, and the sine runs on across both. With 256 frames the
  // second channel starts at index 256 in mid-wave, so it differs from the first and swapped
  // channels would show.
  for (std::uint32_t i = 0; i < 2 * frames; ++i) f.samples[i] = 0.2f * static_cast<float>(std::sin(0.03 * i));
  return f;
}

// Takes whichever frame arrives next without matching its sequence number, so keep just one block
// in flight. An empty result means no frame came.
std::optional<AudioFrame> roundTrip(BridgeClient& peer, const AudioFrame& in) {
  peer.sendFrame(in);
  return peer.nextFrame();
}

// A plug-in whose data reads but whose library the system refuses is listed,
// and its load answers why the library could not be loaded.
TEST(Lv2Bridge, ALibraryTheSystemWillNotLoadIsAnsweredWithTheReason) {
  Lv2Bridge bridge({fx::kUndefinedSymbolBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json reply = load(*peer, fx::kUndefinedSymbolUri);
  EXPECT_EQ(reply.value("ok", true), false) << reply;
  EXPECT_EQ(reply.value("code", ""), kCodePluginError) << reply;
  const std::string error = reply.value("error", "");
  const std::string prefix = "The plugin's program file could not be loaded: ";
  const std::string reason =
      std::string(fx::kUndefinedSymbolBundle) + ".so: undefined symbol: " + fx::kUndefinedSymbolVariable + ".";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_TRUE(error.size() > reason.size() && error.substr(error.size() - reason.size()) == reason) << error;
}

TEST(Lv2Bridge, ScansLoadsPlaysAutomatesAndRestoresTheGain) {
  Lv2Bridge bridge({fx::kGainBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json list = peer->call({{"cmd", "list"}});
  const Json& plugins = list["plugins"];
  const auto listed = std::find_if(plugins.begin(), plugins.end(), [](const Json& p) {
    return p.value("format", "") == "lv2" && p.value("uid", "") == fx::kGainUri;
  });
  ASSERT_NE(listed, plugins.end()) << list;

  const Json loaded = load(*peer, fx::kGainUri, {{"sampleRate", 44100}});
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  EXPECT_EQ(loaded["latency"], fx::kGainLatency);
  EXPECT_EQ(loaded["params"].size(), 4u) << loaded["params"];
  const std::uint32_t id = loaded["instance"];

  // Notes at their frames over silence, then the gain as set.
  AudioFrame notes = block(id, 1, 256, 0);
  std::fill(notes.samples.begin(), notes.samples.end(), 0.0f);
  notes.events = {NoteEvent{17, 1, 0, 60, 100}, NoteEvent{130, 1, 0, 64, 90}};
  auto clicked = roundTrip(*peer, notes);
  ASSERT_TRUE(clicked);
  ASSERT_EQ(clicked->kind, kFrameProcessed);
  for (std::uint32_t i = 0; i < 256; ++i)
    EXPECT_EQ(clicked->samples[i], (i == 17 || i == 130) ? fx::kGainClick : 0.0f) << i;

  const Json set = peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kGainPortGain}, {"value", 0.25}});
  ASSERT_EQ(set.value("ok", false), true) << set;
  const AudioFrame in = block(id, 2, 256, 256);
  auto quieter = roundTrip(*peer, in);
  ASSERT_TRUE(quieter);
  for (std::size_t i = 0; i < in.samples.size(); ++i)
    ASSERT_NEAR(quieter->samples[i], in.samples[i] * std::pow(10.0, -12.0 / 20.0), 1e-5) << i;

  const Json params = peer->call({{"cmd", "params"}, {"instance", id}});
  const auto shown = std::find_if(params["params"].begin(), params["params"].end(),
                                  [](const Json& p) { return p["id"] == fx::kGainPortGain; });
  ASSERT_NE(shown, params["params"].end()) << params;
  EXPECT_EQ((*shown)["text"], "-12.0 dB");
  EXPECT_EQ((*shown)["units"], "dB");

  // A new rate makes the host instantiate the plug-in again; the gain stays.
  const Json prepared =
      peer->call({{"cmd", "prepare"}, {"instance", id}, {"sampleRate", 96000}, {"maxBlock", 128}, {"channels", 2}});
  ASSERT_EQ(prepared.value("ok", false), true) << prepared;
  EXPECT_EQ(prepared["latency"], fx::kGainLatency);
  const AudioFrame small = block(id, 3, 128, 0);
  auto stillQuieter = roundTrip(*peer, small);
  ASSERT_TRUE(stillQuieter);
  for (std::size_t i = 0; i < small.samples.size(); ++i)
    ASSERT_NEAR(stillQuieter->samples[i], small.samples[i] * std::pow(10.0, -12.0 / 20.0), 1e-5) << i;

  // Saved, then restored into a second instance that sounds the same.
  const Json saved = peer->call({{"cmd", "getState"}, {"instance", id}});
  ASSERT_EQ(saved.value("ok", false), true) << saved;
  const auto bytes = base64Decode(saved["state"].get<std::string>());
  ASSERT_TRUE(bytes);
  std::string error;
  const auto blob = decodeState(*bytes, error);
  ASSERT_TRUE(blob) << error;
  EXPECT_EQ(blob->tag, "lv2");
  const Json second = load(*peer, fx::kGainUri, {{"sampleRate", 44100}, {"state", saved["state"]}});
  ASSERT_EQ(second.value("ok", false), true) << second;
  const std::uint32_t other = second["instance"];
  AudioFrame again = in;
  again.instanceId = other;
  auto same = roundTrip(*peer, again);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->samples, quieter->samples);
  const Json restored = peer->call({{"cmd", "setState"}, {"instance", id}, {"state", saved["state"]}});
  EXPECT_EQ(restored.value("ok", false), true) << restored;
}

TEST(Lv2Bridge, AControlInFractionsOfTheRateKeepsItsHzAcrossRatesAndStates) {
  Lv2Bridge bridge({fx::kRateBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = load(*peer, fx::kRateUri, {{"sampleRate", 48000}});
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  const auto freqOf = [](const Json& params) {
    for (const Json& p : params)
      if (p["id"] == fx::kRatePortFreq) return p;
    return Json();
  };
  EXPECT_EQ(freqOf(loaded["params"])["text"], "440 Hz") << loaded["params"];

  // 1000 Hz of 0..19200 Hz at 48 kHz; the same 1000 Hz of 0..38400 Hz at 96 kHz.
  const double at48 = 1000.0 / (fx::kRateFreqMax * 48000.0), at96 = 1000.0 / (fx::kRateFreqMax * 96000.0);
  const Json set = peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kRatePortFreq}, {"value", at48}});
  ASSERT_EQ(set.value("ok", false), true) << set;
  const Json prepared =
      peer->call({{"cmd", "prepare"}, {"instance", id}, {"sampleRate", 96000}, {"maxBlock", 128}, {"channels", 2}});
  ASSERT_EQ(prepared.value("ok", false), true) << prepared;
  const auto moved = peer->event([&](const Json& e) {
    return e.value("event", "") == "paramChanged" && e.value("instance", 0u) == id && e["param"] == fx::kRatePortFreq;
  });
  ASSERT_TRUE(moved);
  EXPECT_NEAR((*moved)["value"].get<double>(), at96, 1e-6) << *moved;
  const Json params = peer->call({{"cmd", "params"}, {"instance", id}});
  EXPECT_EQ(freqOf(params["params"])["text"], "1000 Hz") << params;
  EXPECT_NEAR(freqOf(params["params"])["value"].get<double>(), at96, 1e-6) << params;

  // A state saved at 96 kHz holds Hz: an instance loaded with it at 44.1 kHz
  // has the same 1000 Hz.
  const Json saved = peer->call({{"cmd", "getState"}, {"instance", id}});
  ASSERT_EQ(saved.value("ok", false), true) << saved;
  const Json second = load(*peer, fx::kRateUri, {{"sampleRate", 44100}, {"state", saved["state"]}});
  ASSERT_EQ(second.value("ok", false), true) << second;
  const Json listed = peer->call({{"cmd", "params"}, {"instance", second["instance"]}});
  EXPECT_EQ(freqOf(listed["params"])["text"], "1000 Hz") << listed;
  EXPECT_NEAR(freqOf(listed["params"])["value"].get<double>(), 1000.0 / (fx::kRateFreqMax * 44100.0), 1e-6) << listed;
}

TEST(Lv2Bridge, ADebianSynthPlaysTheNotesItIsSent) {
  Lv2Bridge bridge({"/usr/lib/lv2/mda.lv2"});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json loaded = load(*peer, "http://drobilla.net/plugins/mda/JX10");
  ASSERT_EQ(loaded.value("ok", false), true) << loaded;
  const std::uint32_t id = loaded["instance"];
  double before = 0, after = 0;
  for (std::uint32_t b = 0; b < 4; ++b) {
    AudioFrame f = block(id, b + 1, 256, std::int64_t{b} * 256);
    std::fill(f.samples.begin(), f.samples.end(), 0.0f);
    // Only the first block carries a note, at frame 200; the later blocks show that it goes on
    // sounding.
    if (b == 0) f.events = {NoteEvent{200, 1, 0, 57, 110}};
    auto out = roundTrip(*peer, f);
    ASSERT_TRUE(out) << b;
    ASSERT_EQ(out->kind, kFrameProcessed);
    // Sums the first channel only. The first 200 samples go to before, which must stay exactly
    // zero; the remaining 56 and the next three blocks, 824 samples in all, go to after.
    for (std::uint32_t i = 0; i < 256; ++i) (b == 0 && i < 200 ? before : after) += std::fabs(out->samples[i]);
  }
  EXPECT_EQ(before, 0.0);
  EXPECT_GT(after, 1.0);
}

TEST(Lv2Bridge, CrashingPluginIsReportedWhileAnotherGoesOn) {
  Lv2Bridge bridge({fx::kCrashBundle, fx::kGainBundle});
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const Json crashy = load(*peer, fx::kCrashOnRunUri);
  ASSERT_EQ(crashy.value("ok", false), true) << crashy;
  const Json gain = load(*peer, fx::kGainUri);
  ASSERT_EQ(gain.value("ok", false), true) << gain;
  const std::uint32_t id = crashy["instance"];
  const std::uint32_t other = gain["instance"];

  ASSERT_EQ(peer->call({{"cmd", "setParam"}, {"instance", id}, {"param", fx::kCrashPortCrash}, {"value", 1.0}})
                .value("ok", false),
            true);
  peer->sendFrame(block(id, 1, 128, 0));
  auto crashed = peer->event([](const Json& e) { return e.value("event", "") == "crashed"; });
  ASSERT_TRUE(crashed);
  EXPECT_EQ(*crashed, (Json{{"type", "event"},
                            {"event", "crashed"},
                            {"instance", id},
                            {"error", "The plugin crashed (signal 11)."},
                            {"code", "stopped"}}));
  auto lost = peer->nextFrame();
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, errorFrame(id, 1, kBlockHostDied));

  // One that dies as it is instantiated fails its load alone.
  const Json dead = load(*peer, fx::kCrashOnInstantiateUri);
  EXPECT_EQ(dead.value("ok", true), false) << dead;
  EXPECT_EQ(dead.value("error", ""), "The plugin crashed (signal 11).") << dead;

  const AudioFrame in = block(other, 2, 128, 0);
  auto fine = roundTrip(*peer, in);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->kind, kFrameProcessed);
  EXPECT_EQ(fine->samples, in.samples);  // unity gain
}

// Fixtures of one fault each: cleanup() of an instance never activated, and
// a library that cannot be loaded twice. Each frees an instantiation when it
// is prepared at another rate than its load's; each plays unchanged after.
TEST(Lv2Bridge, PluginsWithOneReinstantiationFaultLoadPrepareAndUnload) {
  struct Row {
    const char* bundle;
    const char* uri;
  } rows[] = {{fx::kNeedsActivateBundle, fx::kNeedsActivateUri}, {fx::kLoadOnceBundle, fx::kLoadOnceUri}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uri);
    Lv2Bridge bridge({r.bundle});
    auto peer = bridge.peer();
    ASSERT_TRUE(peer);
    const Json loaded = load(*peer, r.uri, {{"sampleRate", 48000}});
    ASSERT_EQ(loaded.value("ok", false), true) << loaded;
    const std::uint32_t id = loaded["instance"];
    const Json prepared =
        peer->call({{"cmd", "prepare"}, {"instance", id}, {"sampleRate", 96000}, {"maxBlock", 128}, {"channels", 2}});
    ASSERT_EQ(prepared.value("ok", false), true) << prepared;
    const AudioFrame in = block(id, 1, 128, 0);
    auto out = roundTrip(*peer, in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, kFrameProcessed);
    EXPECT_EQ(out->samples, in.samples);
    EXPECT_EQ(peer->call({{"cmd", "unload"}, {"instance", id}}).value("ok", false), true);
  }
}

// Plug-ins that die when instantiated again the naive way (our fixture of
// both faults, and real ones): each is loaded at 48 kHz / 128 frames, plays,
// is prepared at another rate, a smaller block and a larger one, plays after
// each, and its host never crashes nor stops answering.
TEST(Lv2Bridge, PluginsThatDieOfASecondInstantiationLoadAndChangeRate) {
  struct Row {
    std::string bundle;
    const char* uri;
  };
  const std::vector<Row> rows = {
      {fx::kOnceBundle, fx::kOnceUri},
      {"/usr/lib/lv2/comb-swh.lv2", "http://plugin.org.uk/swh-plugins/comb_n"},
      {"/usr/lib/lv2/lowpass_iir-swh.lv2", "http://plugin.org.uk/swh-plugins/lowpass_iir"},
      {"/usr/lib/lv2/ir.lv2", "http://tomszilagyi.github.io/plugins/lv2/ir"},
      {"/usr/lib/lv2/a-fluidsynth.lv2", "urn:ardour:a-fluidsynth"},
  };
  std::vector<std::string> bundles;
  for (const Row& r : rows) bundles.push_back(r.bundle);
  Lv2Bridge bridge(bundles);
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.uri);
    std::vector<Json> events;
    const Json loaded = peer->call(
        {{"cmd", "load"}, {"plugin", {{"format", "lv2"}, {"uid", r.uri}}}, {"sampleRate", 48000}, {"maxBlock", 128}},
        &events, 20s);
    ASSERT_EQ(loaded.value("ok", false), true) << loaded;
    const std::uint32_t id = loaded["instance"];
    std::uint32_t seq = 0;
    const struct {
      double rate;
      std::uint32_t maxBlock;
    } prepares[] = {{48000, 128}, {96000, 128}, {96000, 64}, {44100, 512}};
    for (const auto& p : prepares) {
      const Json prepared = peer->call(
          {{"cmd", "prepare"}, {"instance", id}, {"sampleRate", p.rate}, {"maxBlock", p.maxBlock}, {"channels", 2}},
          &events, 20s);
      ASSERT_EQ(prepared.value("ok", false), true) << prepared << " at " << p.rate;
      auto out = roundTrip(*peer, block(id, ++seq, std::min<std::uint32_t>(p.maxBlock, 64), 0));
      ASSERT_TRUE(out) << p.rate;
      EXPECT_EQ(out->kind, kFrameProcessed) << p.rate;
    }
    const Json unloaded = peer->call({{"cmd", "unload"}, {"instance", id}}, &events, 20s);
    EXPECT_EQ(unloaded.value("ok", false), true) << unloaded;
    for (const Json& e : events) EXPECT_NE(e.value("event", ""), "crashed") << e;
  }
}

// The sampler's state, with its sample named by `sample` instead, as Base64.
std::string samplerStateNaming(BridgeClient& peer, std::uint32_t id, const std::string& sample) {
  const Json saved = peer.call({{"cmd", "getState"}, {"instance", id}});
  const auto bytes = base64Decode(saved.value("state", ""));
  std::string error;
  std::optional<StateBlob> blob = bytes ? decodeState(*bytes, error) : std::nullopt;
  if (!blob) return {};
  // The bundle's click, by the path of the link the bridge scanned.
  std::string text(blob->component.begin(), blob->component.end());
  const std::size_t from = text.find("<file://");
  const std::size_t to = text.find("click.wav>", from);
  if (to == std::string::npos) return {};
  text.replace(from, to + 10 - from, "<file://" + sample + ">");
  blob->component.assign(text.begin(), text.end());
  const std::vector<std::uint8_t> made = encodeState(*blob);
  return base64Encode(made.data(), made.size());
}

// What a note makes the sampler play, over the next blocks.
std::vector<float> noteHeard(BridgeClient& peer, std::uint32_t id, std::uint32_t& seq) {
  std::vector<float> heard;
  for (int b = 0; b < 4; ++b) {
    AudioFrame f = block(id, ++seq, 256, std::int64_t{b} * 256);
    std::fill(f.samples.begin(), f.samples.end(), 0.0f);
    if (b == 0) f.events = {NoteEvent{0, 1, 0, 60, 100}};
    const auto out = roundTrip(peer, f);
    if (!out) return {};
    heard.insert(heard.end(), out->samples.begin(), out->samples.begin() + 256);
  }
  return heard;
}

// A page's state names a file in the user's home: refused, and the sampler
// plays on what it had; with that folder given to the bridge it plays it.
TEST(Lv2Bridge, ASamplerStateReadsOnlyFoldersTheUserGaveTheBridge) {
  TempDir home;
  testing::writeTone(home / "tone.wav");
  const char* const sampler = "http://lv2plug.in/plugins/eg-sampler";
  struct Row {
    const char* what;
    std::vector<std::string> options;
    bool admitted;
  } rows[] = {{"no folder", {}, false}, {"the home given", {"--state-folder", home.path()}, true}};
  for (const Row& r : rows) {
    Lv2Bridge bridge({"/usr/lib/lv2/eg-sampler.lv2"}, r.options);
    auto peer = bridge.peer();
    ASSERT_TRUE(peer) << r.what;
    const Json loaded = load(*peer, sampler);
    ASSERT_EQ(loaded.value("ok", false), true) << loaded;
    const std::uint32_t id = loaded["instance"];
    std::uint32_t seq = 0;
    const std::vector<float> click = noteHeard(*peer, id, seq);
    const std::string state = samplerStateNaming(*peer, id, home / "tone.wav");
    ASSERT_FALSE(state.empty()) << r.what;
    const Json restored = peer->call({{"cmd", "setState"}, {"instance", id}, {"state", state}});
    if (r.admitted) {
      EXPECT_EQ(restored.value("ok", false), true) << restored;
      EXPECT_NE(noteHeard(*peer, id, seq), click) << r.what;
    } else {
      EXPECT_EQ(restored.value("code", ""), "bad-state") << restored;
      EXPECT_EQ(restored.value("error", ""), "These settings name a file outside the folders the bridge may read.");
      EXPECT_EQ(noteHeard(*peer, id, seq), click) << r.what;
      // The same state given at load is refused as well: the sampler loads
      // with its defaults, and the file is not read.
      const Json again = load(*peer, sampler, {{"state", state}});
      ASSERT_EQ(again.value("ok", false), true) << again;
      EXPECT_EQ(again.value("stateRefused", false), true) << again;
      EXPECT_EQ(again.value("stateError", ""), "These settings name a file outside the folders the bridge may read.");
      std::uint32_t againSeq = 0;
      EXPECT_EQ(noteHeard(*peer, again["instance"], againSeq), click) << r.what;
    }
  }
}

}  // namespace
}  // namespace kelp::bridge

#endif  // KELP_TEST_LV2_DIR
