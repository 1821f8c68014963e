// What every PluginInstance does whatever its format, run over the format
// table: each format the build hosts brings test plug-ins of the roles
// below, and its instances are made through its table entry as the host
// child makes them. What only one format does is tested in its own folder.
#include "fixtures/fixture_ids.h"
#include "formats/state_blob.h"
#include "kelp_build_config.h"
#include "plugins/allocation_count.h"
#include "plugins/block_check.h"
#include "plugins/plugin_formats.h"
#include "plugins/plugin_instance.h"
#include "plugins/sine_frame.h"
#if KELP_BUILD_LV2
#include "fixtures/lv2/lv2_fixture_ids.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Allocations of the thread that asked for them to be counted, so that a
// test can show the audio path allocates nothing. Every other allocation
// passes straight through.
namespace kelp::bridge::testing {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
}  // namespace kelp::bridge::testing

void* operator new(std::size_t n) {
  if (kelp::bridge::testing::tCounting) ++kelp::bridge::testing::tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelp::bridge {
namespace {

using testing::sineFrame;
using testing::tAllocations;
using testing::tCounting;

// A format's test plug-ins, one for each role the contract needs.
struct FormatKit {
  std::string format;
  PluginDescriptor unity;     // stereo in and out; at its defaults the output is the input
  PluginDescriptor monoOut;   // audio inputs, one audio output that hears them
  PluginDescriptor noOutput;  // audio inputs, no audio output
  // With silent input: silent but for a note-on's frame and, maybe, after
  // it; silent from a note-off's frame on.
  PluginDescriptor notes;
  PluginDescriptor timeAware;  // a plug-in heardTempo can read
  // The tempo the prepared timeAware instance hears in its next blocks, at
  // 48 kHz.
  double (*heardTempo)(PluginInstance& plugin);
  std::vector<uint8_t> rejectedState;  // a container of the format that unity's plug-in rejects
  // Plug-ins whose own process and activation allocate nothing, with
  // notes, transport and a reset among them.
  std::vector<PluginDescriptor> quiet;
};

std::string recordValue(PluginInstance& probe, const std::string& key) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(probe.getState(bytes, error)) << error;
  const std::optional<StateBlob> blob = decodeState(bytes, error);
  if (!blob) return {};
  // The probe's record (see fixture_ids.h): its magic, then key=value lines.
  const std::string text(blob->component.begin(), blob->component.end());
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

PluginDescriptor vst3Fixture(const char* uid, const char* name) {
  PluginDescriptor d;
  d.format = "vst3";
  d.uid = uid;
  d.name = name;
  d.path = std::string(KELP_TEST_VST3_DIR) + "/" + fixtures::kEffectsBundle + ".vst3";
  return d;
}

FormatKit vst3Kit() {
  namespace fx = fixtures;
  FormatKit kit;
  kit.format = "vst3";
  kit.unity = vst3Fixture(fx::kGainUid, fx::kGainName);
  kit.monoOut = vst3Fixture(fx::kMonoOutUid, fx::kMonoOutName);
  kit.noOutput = vst3Fixture(fx::kNoOutputUid, fx::kNoOutputName);
  kit.notes = vst3Fixture(fx::kSineSynthUid, fx::kSineSynthName);
  kit.timeAware = vst3Fixture(fx::kProbeUid, "Kelp Probe");
  // The probe records the transport of the last block it processed.
  kit.heardTempo = [](PluginInstance& probe) {
    AudioFrame frame;
    frame.channels = 2;
    frame.frames = 64;
    frame.samples.assign(128, 0.0f);
    std::string error;
    EXPECT_TRUE(probe.process(frame, error)) << error;
    const std::string tempo = recordValue(probe, "contextTempo");
    return tempo.empty() ? -1.0 : std::stod(tempo);
  };
  kit.rejectedState = encodeState(StateBlob{{'N', 'O', 'P', 'E'}, {}});
  kit.quiet = {kit.unity, kit.notes, kit.monoOut, vst3Fixture(fx::kPassThroughUid, fx::kPassThroughName)};
  return kit;
}

#if KELP_BUILD_LV2
PluginDescriptor lv2Plugin(const std::string& bundle, const std::string& uri) {
  PluginDescriptor d;
  d.format = "lv2";
  d.uid = uri;
  d.path = bundle;
  d.name = uri;
  return d;
}

FormatKit lv2Kit() {
  namespace fx = lv2fixtures;
  FormatKit kit;
  kit.format = "lv2";
  kit.unity = lv2Plugin(std::string(KELP_TEST_LV2_DIR) + "/" + fx::kGainBundle + ".lv2", fx::kGainUri);
  kit.monoOut = lv2Plugin("/usr/lib/lv2/eg-amp.lv2", "http://lv2plug.in/plugins/eg-amp");
  kit.noOutput = lv2Plugin("/usr/lib/lv2/midifilter.lv2", "http://gareus.org/oss/lv2/midifilter#nodup");
  kit.notes = kit.unity;  // its clicks mark the frames of note-ons
  kit.timeAware = lv2Plugin("/usr/lib/lv2/eg-metro.lv2", "http://lv2plug.in/plugins/eg-metro");
  // The metronome clicks on every beat it is told of: from a reset at the
  // timeline's start, its first two clicks lie one beat apart.
  kit.heardTempo = [](PluginInstance& metro) {
    metro.reset();
    std::vector<size_t> onsets;
    size_t quiet = 1000;  // frames since the last loud one
    std::string error;
    for (int b = 0; b < 400 && onsets.size() < 2; ++b) {
      AudioFrame frame;
      frame.channels = 2;
      frame.frames = 512;
      frame.samplePosition = int64_t{b} * 512;
      frame.samples.assign(1024, 0.0f);
      EXPECT_TRUE(metro.process(frame, error)) << error;
      for (size_t i = 0; i < 512 && onsets.size() < 2; ++i) {
        if (std::fabs(frame.samples[i]) > 1e-3) {
          if (quiet >= 1000) onsets.push_back(static_cast<size_t>(b) * 512 + i);
          quiet = 0;
        } else {
          ++quiet;
        }
      }
    }
    return onsets.size() == 2 ? 48000.0 * 60 / static_cast<double>(onsets[1] - onsets[0]) : -1.0;
  };
  StateBlob notTurtle;
  notTurtle.tag = "lv2";
  const std::string text = "not turtle {";
  notTurtle.component.assign(text.begin(), text.end());
  kit.rejectedState = encodeState(notTurtle);
  kit.quiet = {kit.unity, lv2Plugin("/usr/lib/lv2/eg-sampler.lv2", "http://lv2plug.in/plugins/eg-sampler"),
               lv2Plugin("/usr/lib/lv2/mda.lv2", "http://drobilla.net/plugins/mda/JX10"), kit.timeAware};
  return kit;
}
#endif

const std::vector<FormatKit>& kits() {
  static const std::vector<FormatKit> all = {
    vst3Kit(),
#if KELP_BUILD_LV2
    lv2Kit(),
#endif
  };
  return all;
}

const FormatKit* kitOf(std::string_view format) {
  for (const FormatKit& kit : kits())
    if (kit.format == format) return &kit;
  return nullptr;
}

std::vector<std::string> formatNames() {
  std::vector<std::string> names;
  for (const PluginFormat* format : pluginFormats()) names.emplace_back(format->facts->name);
  return names;
}

TEST(PluginInstanceContract, EveryFormatOfTheTableHasItsTestPlugins) {
  for (const std::string& name : formatNames()) EXPECT_NE(kitOf(name), nullptr) << name;
}

class PluginInstanceContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    kit_ = kitOf(GetParam());
    if (!kit_) GTEST_SKIP() << "no test plug-ins for " << GetParam();
  }

  const FormatKit& kit() const { return *kit_; }

  // An instance made through the format table, as the host child makes it.
  PluginInstancePtr make(const PluginDescriptor& d, const ProcessSetup& load = {}) const {
    const PluginFormat* format = findPluginFormat(d.format);
    std::string error;
    PluginInstancePtr instance = format && format->create ? format->create(d, {}, error, load) : nullptr;
    EXPECT_TRUE(instance) << d.uid << ": " << error;
    return instance;
  }

  PluginInstancePtr prepared(const PluginDescriptor& d, const ProcessSetup& setup) const {
    PluginInstancePtr instance = make(d, setup);
    std::string error;
    if (instance && !instance->prepare(setup, error)) {
      ADD_FAILURE() << d.uid << ": " << error;
      return nullptr;
    }
    return instance;
  }

 private:
  const FormatKit* kit_ = nullptr;
};

TEST_P(PluginInstanceContract, RefusesBlocksBeforePrepareAndBeyondThePreparedSize) {
  PluginInstancePtr plugin = make(kit().unity);
  ASSERT_TRUE(plugin);
  std::string error;
  AudioFrame frame = sineFrame(2, 64, 0.5f);
  const AudioFrame untouched = frame;
  EXPECT_FALSE(plugin->process(frame, error));
  EXPECT_EQ(error, kNotPreparedText);
  EXPECT_EQ(frame, untouched);

  // A second prepare replaces the first, its size and channels with it.
  struct Prepare {
    ProcessSetup setup;
  } prepares[] = {{liveSetup(44100, 64, 2)}, {liveSetup(96000, 128, 1)}, {liveSetup(48000, 32, 2)}};
  for (const Prepare& p : prepares) {
    SCOPED_TRACE(::testing::Message() << p.setup.sampleRate << " Hz, " << p.setup.maxBlock << " frames");
    ASSERT_TRUE(plugin->prepare(p.setup, error)) << error;
    AudioFrame largest = sineFrame(p.setup.channels, p.setup.maxBlock, 0.5f);
    EXPECT_TRUE(plugin->process(largest, error)) << error;
    AudioFrame beyond = sineFrame(p.setup.channels, p.setup.maxBlock + 1, 0.5f);
    const AudioFrame before = beyond;
    EXPECT_FALSE(plugin->process(beyond, error));
    EXPECT_EQ(error, kBlockTooLargeText);
    EXPECT_EQ(beyond, before);
  }

  // Samples that disagree with the block's own header are not read.
  AudioFrame frame32 = sineFrame(2, 32, 0.5f);
  ProcessBlock block = blockOf(frame32);
  block.samples = block.samples.first(63);
  EXPECT_FALSE(plugin->process(block, error));
  EXPECT_EQ(error, kBlockMismatchText);
}

TEST_P(PluginInstanceContract, BlockChannelsMeetTheAudioPortsByIndex) {
  // The block's channels feed the plug-in's inputs by index, the last one
  // standing in for missing ones; its outputs fill the block's channels the
  // same way; a plug-in without outputs gives silence.
  enum class Expect { Input, SameInEveryChannel, Silence };
  struct Row {
    const char* what;
    PluginDescriptor plugin;
    uint16_t channels;
    Expect expect;
  } rows[] = {
      {"stereo plug-in, stereo block", kit().unity, 2, Expect::Input},
      {"stereo plug-in, mono block", kit().unity, 1, Expect::Input},
      {"one output, stereo block", kit().monoOut, 2, Expect::SameInEveryChannel},
      {"no outputs", kit().noOutput, 2, Expect::Silence},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    PluginInstancePtr plugin = prepared(r.plugin, liveSetup(48000, 64, r.channels));
    ASSERT_TRUE(plugin);
    AudioFrame frame = sineFrame(r.channels, 64, 0.3f);
    const AudioFrame in = frame;
    std::string error;
    ASSERT_TRUE(plugin->process(frame, error)) << error;
    ASSERT_EQ(frame.samples.size(), in.samples.size());
    switch (r.expect) {
      case Expect::Input:
        for (size_t i = 0; i < in.samples.size(); ++i) ASSERT_FLOAT_EQ(frame.samples[i], in.samples[i]) << i;
        break;
      case Expect::SameInEveryChannel: {
        const std::vector<float> first(frame.samples.begin(), frame.samples.begin() + 64);
        EXPECT_EQ(std::vector<float>(frame.samples.begin() + 64, frame.samples.end()), first);
        EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](float s) { return std::fabs(s) > 1e-3f; }))
            << "the output is silent";
        break;
      }
      case Expect::Silence:
        EXPECT_EQ(frame.samples, std::vector<float>(in.samples.size(), 0.0f));
        break;
    }
  }
}

TEST_P(PluginInstanceContract, StatesItCannotRestoreAreRefusedWithASentence) {
  PluginInstancePtr plugin = prepared(kit().unity, liveSetup(48000, 64, 2));
  ASSERT_TRUE(plugin);
  struct Row {
    std::string what;
    std::vector<uint8_t> state;
    std::string error;
  };
  std::vector<Row> rows = {
      {"a damaged container", {1, 2, 3}, "plugin state is not a KELP Plugin Bridge state"},
      {"settings the plug-in rejects", kit().rejectedState, "The plugin rejected the saved settings."},
  };
  for (const FormatKit& other : kits()) {
    if (other.format == kit().format) continue;
    PluginInstancePtr foreign = make(other.unity);
    ASSERT_TRUE(foreign);
    std::vector<uint8_t> saved;
    std::string error;
    ASSERT_TRUE(foreign->getState(saved, error)) << error;
    rows.push_back({"the settings of a " + other.format + " plug-in", saved, kStateOfAnotherFormat});
  }
  for (const Row& r : rows) {
    std::string error;
    EXPECT_FALSE(plugin->setState(r.state, error)) << r.what;
    EXPECT_EQ(error, r.error) << r.what;
  }
  // Refused, they changed nothing: the plug-in still plays as it did.
  AudioFrame frame = sineFrame(2, 64, 0.3f);
  const AudioFrame in = frame;
  std::string error;
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  for (size_t i = 0; i < in.samples.size(); ++i) ASSERT_FLOAT_EQ(frame.samples[i], in.samples[i]) << i;

  // What it saves, a fresh instance takes and saves alike.
  std::vector<uint8_t> saved;
  ASSERT_TRUE(plugin->getState(saved, error)) << error;
  PluginInstancePtr fresh = make(kit().unity);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->setState(saved, error)) << error;
  std::vector<uint8_t> again;
  ASSERT_TRUE(fresh->getState(again, error)) << error;
  EXPECT_EQ(again, saved);
}

TEST_P(PluginInstanceContract, NotesSoundFromTheirFrames) {
  PluginInstancePtr synth = prepared(kit().notes, liveSetup(48000, 256, 2));
  ASSERT_TRUE(synth);
  AudioFrame frame = sineFrame(2, 256);
  frame.events = {{100, kEventNoteOn, 0, 69, 127}, {200, kEventNoteOff, 0, 69, 0}};
  std::string error;
  ASSERT_TRUE(synth->process(frame, error)) << error;
  for (uint16_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(::testing::Message() << "channel " << c);
    const float* out = frame.samples.data() + size_t{c} * 256;
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f) << "sound before the note, at " << i;
    EXPECT_GT(std::fabs(out[100]), 0.1f) << "no sound at the note's frame";
    for (uint32_t i = 200; i < 256; ++i) ASSERT_EQ(out[i], 0.0f) << "sound after the note-off, at " << i;
  }
}

TEST_P(PluginInstanceContract, TheTempoOfTheSetupAndOfSetTempoIsHeard) {
  ProcessSetup setup = liveSetup(48000, 512, 2);
  setup.tempo = 90;
  PluginInstancePtr plugin = prepared(kit().timeAware, setup);
  ASSERT_TRUE(plugin);
  const auto heard = [&] { return kit().heardTempo(*plugin); };
  EXPECT_NEAR(heard(), 90, 0.5) << "the setup's tempo";
  plugin->setTempo(150);
  EXPECT_NEAR(heard(), 150, 0.5) << "setTempo's";
  for (double ignored : {0.0, -5.0, std::nan("")}) {
    plugin->setTempo(ignored);
    EXPECT_NEAR(heard(), 150, 0.5) << ignored << " is no tempo";
  }
  std::string error;
  ASSERT_TRUE(plugin->prepare(liveSetup(48000, 512, 2), error)) << error;
  EXPECT_NEAR(heard(), 120, 0.5) << "a new setup brings its own tempo";
}

// Counted on the calling thread, the plug-in's own code included: so the
// plug-ins are ones that allocate nothing in their processing or activation
// themselves, with notes, transport, a jump and a reset.
TEST_P(PluginInstanceContract, TheAudioPathAllocatesNothing) {
  for (const PluginDescriptor& d : kit().quiet) {
    PluginInstancePtr plugin = prepared(d, liveSetup(48000, 256, 2));
    ASSERT_TRUE(plugin);
    plugin->setTempo(100);
    std::vector<AudioFrame> frames;
    for (int b = 0; b < 50; ++b) {
      frames.push_back(sineFrame(2, 256, 0.2f, int64_t{b} * 256 + (b == 20 ? 1000 : 0)));
      if (b % 5 == 0)
        frames.back().events = {{static_cast<uint32_t>(b % 256), kEventNoteOn, 0, 60, 100},
                                {200, kEventNoteOff, 0, 60, 0},
                                {7, 1, 0, 64, 90}};
      if (b == 30) frames.back().flags = kFrameReset;
    }
    std::string error;
    bool all = true;
    tAllocations = 0;
    tCounting = true;
    for (AudioFrame& f : frames) all = plugin->process(f, error) && all;
    tCounting = false;
    EXPECT_TRUE(all) << d.uid << ": " << error;
    EXPECT_EQ(tAllocations, 0) << d.uid;
  }
}

INSTANTIATE_TEST_SUITE_P(FormatTable, PluginInstanceContract, ::testing::ValuesIn(formatNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelp::bridge
