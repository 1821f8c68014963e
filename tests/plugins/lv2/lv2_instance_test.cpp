#include "plugins/lv2/lv2_instance.h"

#include "fixtures/lv2/lv2_fixture_ids.h"
#include "formats/state_blob.h"
#include "plugins/sine_frame.h"
#include "tone_wav.h"
#include "temp_folder.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

namespace fx = lv2fixtures;
namespace fs = std::filesystem;
using testing::sineFrame;
using testing::writeTone;

// The uid carries the plug-in's URI and the path its bundle folder. The URI doubles as the name.
PluginDescriptor lv2(const std::string& bundle, const std::string& uri) {
  PluginDescriptor d;
  d.format = "lv2";
  d.uid = uri;
  d.path = bundle;
  d.name = uri;
  return d;
}

PluginDescriptor fixture(const char* bundle, const char* uri) {
  return lv2(std::string(KELP_TEST_LV2_DIR) + "/" + bundle + ".lv2", uri);
}

const PluginDescriptor kGain = fixture(fx::kGainBundle, fx::kGainUri);
const PluginDescriptor kAmp = lv2("/usr/lib/lv2/eg-amp.lv2", "http://lv2plug.in/plugins/eg-amp");
const PluginDescriptor kSampler = lv2("/usr/lib/lv2/eg-sampler.lv2", "http://lv2plug.in/plugins/eg-sampler");
const PluginDescriptor kJx10 = lv2("/usr/lib/lv2/mda.lv2", "http://drobilla.net/plugins/mda/JX10");
const PluginDescriptor kDx10 = lv2("/usr/lib/lv2/mda.lv2", "http://drobilla.net/plugins/mda/DX10");
const PluginDescriptor kRoom = lv2("/usr/lib/lv2/DragonflyRoomReverb.lv2", "urn:dragonfly:room");

// stateFolders: the folders the user allowed its states to name.
std::unique_ptr<Lv2Instance> load(const PluginDescriptor& d, Callbacks cb = {},
                                  const std::vector<std::string>& stateFolders = {}) {
  std::string error;
  auto instance = Lv2Instance::create(d, std::move(cb), error, stateFolders);
  EXPECT_TRUE(instance) << d.uid << ": " << error;
  return instance;
}

std::unique_ptr<Lv2Instance> prepared(const PluginDescriptor& d, double rate = 48000, uint32_t maxBlock = 256,
                                      uint16_t channels = 2, const std::vector<std::string>& stateFolders = {}) {
  auto instance = load(d, {}, stateFolders);
  std::string error;
  if (instance) {
    EXPECT_TRUE(instance->prepare(liveSetup(rate, maxBlock, channels), error)) << error;
  }
  return instance;
}

// The 1 in the second field marks a note-on; the note-offs written out in the tests have 0 there.
NoteEvent noteOn(uint32_t offset, uint8_t note = 60, uint8_t velocity = 100) { return {offset, 1, 0, note, velocity}; }

// Processes `blocks` blocks of `frames` (notes, if any, in the first) and
// returns the first channel of all of them.
std::vector<float> render(Lv2Instance& plugin, uint32_t frames, int blocks, std::vector<NoteEvent> notes = {},
                          float level = 0.0f) {
  std::vector<float> out;
  for (int b = 0; b < blocks; ++b) {
    AudioFrame f = sineFrame(2, frames, level, int64_t{b} * frames);
    if (b == 0) f.events = notes;
    std::string error;
    EXPECT_TRUE(plugin.process(f, error)) << error;
    out.insert(out.end(), f.samples.begin(), f.samples.begin() + frames);
  }
  return out;
}

// Sum of squares over [from, to). The end is clamped to the vector, and a start beyond it gives 0.
double energy(const std::vector<float>& v, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) sum += double{v[i]} * v[i];
  return sum;
}

// Reads the list afresh on each call. Fetching the list also marks its values as heard by the
// client, so a call here empties what changedParameters() would report.
ParamInfo param(Lv2Instance& plugin, uint32_t id) {
  for (const ParamInfo& p : plugin.parameters())
    if (p.id == id) return p;
  ADD_FAILURE() << "no parameter " << id;
  return {};
}

struct TempDir : testing::TempFolder {
  TempDir() : TempFolder("kelp-lv2-test") {}
};

std::vector<uint8_t> stateOf(Lv2Instance& plugin) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(plugin.getState(bytes, error)) << error;
  return bytes;
}

std::string stateText(const std::vector<uint8_t>& bytes) {
  std::string error;
  const auto blob = decodeState(bytes, error);
  EXPECT_TRUE(blob) << error;
  if (!blob) return {};
  EXPECT_EQ(blob->tag, "lv2");
  return std::string(blob->component.begin(), blob->component.end());
}

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

std::vector<uint8_t> lv2State(const std::string& text) {
  StateBlob blob;
  blob.tag = "lv2";
  blob.component.assign(text.begin(), text.end());
  return encodeState(blob);
}

// The sampler's state with its sample replaced by another file.
std::vector<uint8_t> samplerStateWith(const fs::path& sample) {
  // A throwaway instance supplies the default state, which names the click sample by its full
  // path. If that path is not in the text, the failure is recorded and the state comes back
  // unedited.
  auto probe = load(kSampler);
  if (!probe) return {};
  std::string text = stateText(stateOf(*probe));
  const std::string click = "/usr/lib/lv2/eg-sampler.lv2/click.wav";
  const size_t at = text.find(click);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, click.size(), sample.string());
  return lv2State(text);
}

// ---------------------------------------------------------------- loading

TEST(Lv2Instance, RefusesWhatItCannotLoadWithASentence) {
  TempDir dir;
  // The gain's bundle without its program file.
  const fs::path copy = dir.path / "NoBinary.lv2";
  fs::create_directories(copy);
  for (const char* f : {"manifest.ttl", "gain.ttl"}) fs::copy_file(fs::path(kGain.path) / f, copy / f);
  // The gain's bundle whose data names a plug-in its library does not make,
  // as a package may list more than its build holds.
  const fs::path renamed = dir.path / "Renamed.lv2";
  const std::string absentUri = "https://fixtures.kelp.invalid/lv2/not-in-its-library";
  fs::create_directories(renamed);
  fs::copy(kGain.path, renamed, fs::copy_options::recursive);
  for (const char* f : {"manifest.ttl", "gain.ttl"}) {
    std::ifstream in(renamed / f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; (at = text.find(fx::kGainUri, at)) != std::string::npos; at += absentUri.size())
      text.replace(at, std::strlen(fx::kGainUri), absentUri);
    std::ofstream(renamed / f, std::ios::trunc) << text;
  }
  // The gain's bundle with a FIFO for its data, which would block lilv's read
  // for good.
  const fs::path fifo = dir.path / "FifoData.lv2";
  fs::create_directories(fifo);
  fs::copy_file(fs::path(kGain.path) / "manifest.ttl", fifo / "manifest.ttl");
  ASSERT_EQ(::mkfifo((fifo / "gain.ttl").c_str(), 0600), 0);
  struct Row {
    PluginDescriptor plugin;
    std::string error;
  } rows[] = {
      {fixture(fx::kNeedsFeatureBundle, fx::kNeedsFeatureUri),
       std::string("This plugin needs a host feature the bridge does not offer: ") + fx::kUnknownFeature + "."},
      {fixture(fx::kGainBundle, "https://fixtures.kelp.invalid/lv2/no-such-plugin"),
       "This plugin is not in its bundle any more. Scan again to see what is installed."},
      {lv2((dir.path / "Missing.lv2").string(), fx::kGainUri),
       "This plugin is not in its bundle any more. Scan again to see what is installed."},
      {lv2("", fx::kGainUri), "This plugin is not in its bundle any more. Scan again to see what is installed."},
      {lv2(copy.string(), fx::kGainUri), "This plugin's program file is missing. It may need to be installed again."},
      {lv2(renamed.string(), absentUri), "This plugin is not in its program file. It may need to be installed again."},
      {lv2(fifo.string(), fx::kGainUri), "This plugin's bundle holds a file the bridge will not read (" +
                                             (fifo / "gain.ttl").string() + ": not a regular file)."},
  };
  for (const Row& r : rows) {
    std::string error;
    EXPECT_FALSE(Lv2Instance::create(r.plugin, {}, error)) << r.plugin.path;
    EXPECT_EQ(error, r.error) << r.plugin.path;
  }
}

TEST(Lv2Instance, RefusesBlockLengthRulesTheBridgeCannotKeep) {
  // The client chooses each block's length, so a plug-in that needs them
  // fixed, powers of two or whole multiples of a size is refused by name.
  for (const char* feature :
       {"http://lv2plug.in/ns/ext/buf-size#fixedBlockLength", "http://lv2plug.in/ns/ext/buf-size#powerOf2BlockLength",
        "http://lv2plug.in/ns/ext/buf-size#coarseBlockLength"}) {
    TempDir dir;
    // The gain's bundle, its data asking for the feature besides urid:map.
    const fs::path bundle = dir.path / "Strict.lv2";
    fs::create_directories(bundle);
    fs::copy_file(fs::path(kGain.path) / "manifest.ttl", bundle / "manifest.ttl");
    // A link to the real program file keeps the bundle complete, so the added requirement is the
    // one thing left to refuse.
    fs::create_symlink(fs::path(kGain.path) / (std::string(fx::kGainBundle) + ".so"),
                       bundle / (std::string(fx::kGainBundle) + ".so"));
    std::ifstream in(fs::path(kGain.path) / "gain.ttl");
    std::string ttl((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string required = "lv2:requiredFeature urid:map ;";
    // The edit depends on this exact text in the fixture's data. If it is reworded, the test stops
    // here instead of loading an unmodified plug-in.
    const size_t at = ttl.find(required);
    ASSERT_NE(at, std::string::npos);
    ttl.replace(at, required.size(), "lv2:requiredFeature urid:map , <" + std::string(feature) + "> ;");
    // The temporary stream closes at the end of this statement, so the data is on disk before
    // create() reads it.
    std::ofstream(bundle / "gain.ttl") << ttl;

    std::string error;
    EXPECT_FALSE(Lv2Instance::create(lv2(bundle.string(), fx::kGainUri), {}, error)) << feature;
    EXPECT_EQ(error, std::string("This plugin needs a host feature the bridge does not offer: ") + feature + ".");
  }
}

// ---------------------------------------------------------------- parameters

TEST(Lv2Instance, EgAmpScalesByItsDecibels) {
  auto amp = prepared(kAmp, 48000, 128, 1);
  ASSERT_TRUE(amp);
  const ParamInfo gain = param(*amp, 0);
  EXPECT_EQ(gain.name, "Gain");
  EXPECT_NEAR(gain.defaultValue, 90.0 / 114.0, 1e-6);  // 0 dB in -90..24
  for (double db : {0.0, -6.0, 12.0}) {
    ASSERT_TRUE(amp->setParameter(0, (db + 90.0) / 114.0));
    AudioFrame f = sineFrame(1, 128, 0.25f);
    const AudioFrame in = f;
    std::string error;
    ASSERT_TRUE(amp->process(f, error)) << error;
    const double factor = std::pow(10.0, db / 20.0);
    for (uint32_t i = 0; i < 128; ++i) ASSERT_NEAR(f.samples[i], in.samples[i] * factor, 1e-4) << db << " dB";
  }
}

TEST(Lv2Instance, ASideChainInputHearsSilence) {
  // ZamGate keyed from its side-chain stays shut when that input is silent,
  // though the frame's second channel is as loud as its first; keyed from
  // its main input it opens.
  const PluginDescriptor gate = lv2("/usr/lib/lv2/ZamGate.lv2", "urn:zamaudio:ZamGate");
  // Filled once per setting, so the two runs can be compared after both instances are gone.
  std::map<bool, double> level;
  for (bool keyed : {false, true}) {
    auto plugin = prepared(gate, 48000, 256);
    ASSERT_TRUE(plugin);
    uint32_t sidechain = 0;
    bool found = false;
    // Finds the switch by name, so the test does not depend on the port's number.
    for (const ParamInfo& p : plugin->parameters()) {
      if (p.name == "Sidechain") {
        sidechain = p.id;
        found = true;
      }
    }
    ASSERT_TRUE(found);
    ASSERT_TRUE(plugin->setParameter(sidechain, keyed ? 1.0 : 0.0));
    // 200 blocks are 51200 frames. Measuring just the last 4800 leaves the gate time to settle.
    const std::vector<float> out = render(*plugin, 256, 200, {}, 0.5f);
    level[keyed] = energy(out, out.size() - 4800, out.size());
  }
  // An open gate should pass far more than this: a sine of amplitude 0.5 has a mean square of
  // 0.125, so 4800 frames hold about 600.
  EXPECT_GT(level[false], 100.0);
  EXPECT_LT(level[true], level[false] / 100);
}

TEST(Lv2Instance, ControlPortsAreParametersWithTheirKinds) {
  auto gain = load(kGain);
  ASSERT_TRUE(gain);
  // `steps` counts the intervals between values: 0 for a continuous port, 1 for a switch, 2 for a
  // mode with three choices. Defaults are fractions of the range, so 0.25 of 8 steps reads "2".
  struct Row {
    uint32_t id;
    const char* name;
    const char* units;
    int32_t steps;
    double defaultValue;
    const char* text;
  } rows[] = {
      {fx::kGainPortGain, "Gain", "dB", 0, 0.5, "0.00 dB"},
      {fx::kGainPortSteps, "Steps", "", 8, 0.25, "2"},
      {fx::kGainPortBypass, "Bypass", "", 1, 0.0, "Off"},
      {fx::kGainPortMode, "Mode", "", 2, 0.5, "Warm"},
  };
  const std::vector<ParamInfo> params = gain->parameters();
  // Fatal, because the loop uses the same index in both lists.
  ASSERT_EQ(params.size(), std::size(rows));  // the outputs (latency, notes) are not settable
  for (size_t i = 0; i < params.size(); ++i) {
    const Row& r = rows[i];
    const ParamInfo& p = params[i];
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.name, r.name);
    EXPECT_EQ(p.units, r.units) << r.name;
    EXPECT_EQ(p.steps, r.steps) << r.name;
    EXPECT_NEAR(p.defaultValue, r.defaultValue, 1e-6) << r.name;
    EXPECT_NEAR(p.value, r.defaultValue, 1e-6) << r.name;
    EXPECT_EQ(p.text, r.text) << r.name;
  }

  // Values are clamped to 0..1, then scaled and, for stepped ports, rounded. For the gain, 0.25
  // gives -24 + 0.25 * 48 = -12 dB and -3.0 ends at -24. For the steps, 0.3 * 8 = 2.4 lands on 2;
  // for the mode, 0.2 * 2 = 0.4 lands on 0, "Clean".
  struct Set {
    uint32_t id;
    double value;
    float port;  // in the port's own range
    const char* text;
  } sets[] = {
      {fx::kGainPortGain, 1.0, 24.0f, "24.0 dB"},    {fx::kGainPortGain, 0.25, -12.0f, "-12.0 dB"},
      {fx::kGainPortGain, -3.0, -24.0f, "-24.0 dB"}, {fx::kGainPortSteps, 0.5, 4.0f, "4"},
      {fx::kGainPortSteps, 0.3, 2.0f, "2"},          {fx::kGainPortBypass, 0.7, 1.0f, "On"},
      {fx::kGainPortMode, 1.0, 2.0f, "Hot"},         {fx::kGainPortMode, 0.2, 0.0f, "Clean"},
  };
  for (const Set& s : sets) {
    ASSERT_TRUE(gain->setParameter(s.id, s.value));
    EXPECT_EQ(gain->controlValue(s.id), s.port) << s.id << " " << s.value;
    EXPECT_EQ(param(*gain, s.id).text, s.text) << s.id << " " << s.value;
  }
  // Audio, MIDI and output ports have numbers too, but setting one must be refused.
  for (uint32_t notSettable : {fx::kGainPortInL, fx::kGainPortLatency, fx::kGainPortMidi, fx::kGainPortCount})
    EXPECT_FALSE(gain->setParameter(notSettable, 0.5)) << notSettable;
}

TEST(Lv2Instance, ChangedParametersReportWhatTheClientHasNotHeard) {
  auto gain = load(kGain);
  ASSERT_TRUE(gain);
  EXPECT_TRUE(gain->changedParameters().empty());  // the defaults are what the client was shown
  ASSERT_TRUE(gain->setParameter(fx::kGainPortMode, 1.0));
  EXPECT_TRUE(gain->changedParameters().empty());  // the client set it itself
  // Saved while the mode alone is away from its default. The two changes that follow prepare a
  // different state for the end of the test.
  const std::vector<uint8_t> hot = stateOf(*gain);
  ASSERT_TRUE(gain->setParameter(fx::kGainPortMode, 0.0));
  ASSERT_TRUE(gain->setParameter(fx::kGainPortSteps, 1.0));

  std::atomic<int> told{0};
  Callbacks cb;
  cb.paramsChanged = [&]() { ++told; };
  auto other = load(kGain, cb);
  ASSERT_TRUE(other);
  std::string error;
  ASSERT_TRUE(other->setState(hot, error)) << error;
  // One call for the whole restore, however many values it brings; the client then asks which ones
  // changed.
  EXPECT_EQ(told.load(), 1);
  const auto changed = other->changedParameters();
  // The steps in the saved state equal the new instance's default, so only the mode is reported.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, fx::kGainPortMode);
  EXPECT_EQ(changed[0].second, 1.0);
  // Reading the changes also clears them.
  EXPECT_TRUE(other->changedParameters().empty());
  // Values the client was shown in a list count as heard too.
  ASSERT_TRUE(other->setState(stateOf(*gain), error)) << error;
  other->parameters();
  EXPECT_TRUE(other->changedParameters().empty());
}

// ---------------------------------------------------------------- controls in fractions of the rate

const PluginDescriptor kRate = fixture(fx::kRateBundle, fx::kRateUri);
const PluginDescriptor kSinglePara =
    lv2("/usr/lib/lv2/single_para-swh.lv2", "http://plugin.org.uk/swh-plugins/singlePara");

// A control's range as the plug-in receives it: its value at 0 and at 1.
std::pair<float, float> rangeOf(Lv2Instance& plugin, uint32_t port) {
  EXPECT_TRUE(plugin.setParameter(port, 0.0));
  const float low = plugin.controlValue(port);
  EXPECT_TRUE(plugin.setParameter(port, 1.0));
  return {low, plugin.controlValue(port)};
}

// The normalised value that puts a linear control at value.
double positionOf(Lv2Instance& plugin, uint32_t port, float value) {
  const auto [low, high] = rangeOf(plugin, port);
  return (double{value} - low) / (double{high} - low);
}

TEST(Lv2Instance, SampleRateControlsHaveTheirBoundsInHz) {
  // Bounds in fractions of the rate become Hz; a default inside the
  // fractions' range is a fraction too, one outside it (440 beside 0.4) is
  // already in Hz. A new instance starts at its defaults, for 48 kHz.
  auto plugin = load(kRate);
  ASSERT_TRUE(plugin);
  EXPECT_FLOAT_EQ(plugin->controlValue(fx::kRatePortCutoff), fx::kRateCutoffDefault * 48000.0f);
  EXPECT_FLOAT_EQ(plugin->controlValue(fx::kRatePortFreq), fx::kRateFreqDefaultHz);
  EXPECT_EQ(param(*plugin, fx::kRatePortFreq).text, "440 Hz");
  for (const double rate : {48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    std::string error;
    ASSERT_TRUE(plugin->prepare(liveSetup(rate, 64, 2), error)) << error;
    EXPECT_NEAR(param(*plugin, fx::kRatePortCutoff).defaultValue,
                (fx::kRateCutoffDefault - fx::kRateCutoffMin) / (fx::kRateCutoffMax - fx::kRateCutoffMin), 1e-6);
    EXPECT_NEAR(param(*plugin, fx::kRatePortFreq).defaultValue, fx::kRateFreqDefaultHz / (fx::kRateFreqMax * rate),
                1e-6);
    // What run() hears is the value in Hz.
    render(*plugin, 64, 1);
    EXPECT_FLOAT_EQ(plugin->controlValue(fx::kRatePortHeard), fx::kRateFreqDefaultHz);

    const auto [cutoffLow, cutoffHigh] = rangeOf(*plugin, fx::kRatePortCutoff);
    EXPECT_FLOAT_EQ(cutoffLow, static_cast<float>(fx::kRateCutoffMin * rate));
    EXPECT_FLOAT_EQ(cutoffHigh, static_cast<float>(fx::kRateCutoffMax * rate));
    const auto [freqLow, freqHigh] = rangeOf(*plugin, fx::kRatePortFreq);
    EXPECT_EQ(freqLow, 0.0f);
    EXPECT_FLOAT_EQ(freqHigh, static_cast<float>(fx::kRateFreqMax * rate));
    ASSERT_TRUE(plugin->setParameter(fx::kRatePortFreq, positionOf(*plugin, fx::kRatePortFreq, 440.0f)));
  }
}

TEST(Lv2Instance, ANewRateKeepsEachControlInHzAndReportsItsNewPosition) {
  // A control keeps its value in Hz across a new rate, clamped into its new
  // range; its normalised position moves, and the client hears of it.
  std::atomic<int> told{0};
  Callbacks cb;
  cb.paramsChanged = [&]() { ++told; };
  auto plugin = load(kRate, cb);
  ASSERT_TRUE(plugin);
  std::string error;
  ASSERT_TRUE(plugin->prepare(liveSetup(48000, 64, 2), error)) << error;
  ASSERT_TRUE(plugin->setParameter(fx::kRatePortFreq, positionOf(*plugin, fx::kRatePortFreq, 1000.0f)));
  const float freq = plugin->controlValue(fx::kRatePortFreq);
  EXPECT_NEAR(freq, 1000.0f, 1e-2);
  const float cutoff = plugin->controlValue(fx::kRatePortCutoff);
  EXPECT_TRUE(plugin->changedParameters().empty());

  struct Step {
    double rate;
    float freq, cutoff;  // in Hz, after the step
  } steps[] = {
      {96000, freq, cutoff},
      // Beyond the new maximum (0.4 x 22050 = 8820 Hz; 0.45 x 22050 = 9922.5 Hz): clamped.
      {22050, freq, static_cast<float>(fx::kRateCutoffMax * 22050.0)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rate);
    const int before = told.load();
    ASSERT_TRUE(plugin->prepare(liveSetup(step.rate, 64, 2), error)) << error;
    EXPECT_FLOAT_EQ(plugin->controlValue(fx::kRatePortFreq), step.freq);
    EXPECT_FLOAT_EQ(plugin->controlValue(fx::kRatePortCutoff), step.cutoff);
    EXPECT_EQ(told.load(), before + 1);
    std::map<uint32_t, double> moved;
    for (const auto& [id, value] : plugin->changedParameters()) moved[id] = value;
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_NEAR(moved[fx::kRatePortFreq], step.freq / (fx::kRateFreqMax * step.rate), 1e-6);
    const double low = fx::kRateCutoffMin * step.rate, high = fx::kRateCutoffMax * step.rate;
    EXPECT_NEAR(moved[fx::kRatePortCutoff], (step.cutoff - low) / (high - low), 1e-6);
    render(*plugin, 64, 1);
    EXPECT_FLOAT_EQ(plugin->controlValue(fx::kRatePortHeard), step.freq);
  }
  // The same rate again moves nothing.
  const int before = told.load();
  ASSERT_TRUE(plugin->prepare(liveSetup(22050, 32, 2), error)) << error;
  EXPECT_EQ(told.load(), before);
  EXPECT_TRUE(plugin->changedParameters().empty());
}

// A mono 32-bit float WAV.
void writeFloatWav(const fs::path& file, const std::vector<float>& samples, uint32_t rate) {
  auto le32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
  std::ofstream o(file, std::ios::binary);
  o.write("RIFF", 4);
  le32(o, 36 + bytes);
  o.write("WAVEfmt ", 8);
  le32(o, 16);
  le16(o, 3);  // IEEE float
  le16(o, 1);
  le32(o, rate);
  le32(o, rate * 4);
  le16(o, 4);
  le16(o, 32);
  o.write("data", 4);
  le32(o, bytes);
  o.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The samples of a mono 32-bit float WAV, whatever chunks precede its data.
std::vector<float> readFloatWav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<float> samples(std::min<size_t>(size, bytes.size() - at - 8) / sizeof(float));
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * sizeof(float));
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

TEST(Lv2Instance, SwhSingleParaMatchesLv2ApplyWithTheSameControlValues) {
  // lv2apply (lilv-utils) runs the plug-in one frame at a time: so does the
  // bridge here, at the same rate and control values, on the same noisy tone.
  constexpr uint32_t kRateHz = 48000, kFrames = 4800;
  std::vector<float> input(kFrames);
  uint32_t noise = 12345;
  for (uint32_t i = 0; i < kFrames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    input[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kRateHz)) +
               0.2f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  TempDir dir;
  writeFloatWav(dir.path / "in.wav", input, kRateHz);

  // NaN leaves a control at its default (for fc 440 Hz) in both.
  struct Case {
    float gain, fc, bw;
  } cases[] = {{-45.0f, NAN, NAN}, {-45.0f, 440.0f, 1.0f}, {12.0f, 2000.0f, 2.0f}, {0.0f, 15000.0f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gain " << c.gain << " fc " << c.fc << " bw " << c.bw);
    const fs::path out = dir.path / "out.wav";
    std::vector<std::string> command{"/usr/bin/lv2apply", "-i", (dir.path / "in.wav").string(), "-o", out.string()};
    const std::pair<uint32_t, float> controls[] = {{0, c.gain}, {1, c.fc}, {2, c.bw}};
    const char* const symbols[] = {"gain", "fc", "bw"};
    for (const auto& [port, value] : controls)
      if (!std::isnan(value)) command.insert(command.end(), {"-c", symbols[port], std::to_string(value)});
    command.push_back(kSinglePara.uid);
    testing::SpawnOptions options;
    options.err = testing::Stream::IntoStdout;
    const testing::Finished applied = testing::runToEnd(command, options, std::chrono::seconds(30));
    ASSERT_EQ(applied.status, 0) << applied.out;
    const std::vector<float> expected = readFloatWav(out);
    ASSERT_EQ(expected.size(), kFrames);

    auto plugin = prepared(kSinglePara, kRateHz, 1, 1);
    ASSERT_TRUE(plugin);
    for (const auto& [port, value] : controls) {
      if (std::isnan(value)) continue;
      ASSERT_TRUE(plugin->setParameter(port, positionOf(*plugin, port, value)));
      ASSERT_EQ(plugin->controlValue(port), value) << "port " << port;
    }
    std::string error;
    size_t differing = 0;
    double worst = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
      AudioFrame f = sineFrame(1, 1, 0.0f, i);
      f.samples[0] = input[i];
      ASSERT_TRUE(plugin->process(f, error)) << error;
      const double d = std::fabs(double{f.samples[0]} - expected[i]);
      if (d > 0) ++differing;
      worst = std::max(worst, d);
    }
    EXPECT_EQ(differing, 0u) << "largest difference " << worst;
  }
}

// ---------------------------------------------------------------- notes, latency, reset

TEST(Lv2Instance, FixtureReportsItsLatencyAndPlaysNotesAtTheirFrames) {
  auto gain = prepared(kGain, 48000, 256);
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->latencySamples(), fx::kGainLatency);
  AudioFrame f = sineFrame(2, 256);
  // Out of order, as a client may send them; a note-off makes no click.
  f.events = {noteOn(200), noteOn(3), NoteEvent{150, 0, 0, 60, 0}, noteOn(100), noteOn(400)};
  std::string error;
  ASSERT_TRUE(gain->process(f, error)) << error;
  for (uint16_t c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < 256; ++i) {
      // An offset past the block's end is played on its last frame.
      const bool click = i == 3 || i == 100 || i == 200 || i == 255;
      EXPECT_EQ(f.samples[c * 256 + i], click ? fx::kGainClick : 0.0f) << "channel " << c << " frame " << i;
    }
  }
  EXPECT_EQ(gain->controlValue(fx::kGainPortNotes), 4.0f);

  // reset() and a block flagged for it both switch the plug-in off and on,
  // which forgets the notes it counted.
  gain->reset();
  AudioFrame silent = sineFrame(2, 64);
  ASSERT_TRUE(gain->process(silent, error)) << error;
  EXPECT_EQ(gain->controlValue(fx::kGainPortNotes), 0.0f);
  AudioFrame one = sineFrame(2, 64);
  one.events = {noteOn(1)};
  ASSERT_TRUE(gain->process(one, error)) << error;
  AudioFrame flagged = sineFrame(2, 64);
  flagged.flags = kFrameReset;
  flagged.events = {noteOn(2)};
  ASSERT_TRUE(gain->process(flagged, error)) << error;
  EXPECT_EQ(gain->controlValue(fx::kGainPortNotes), 1.0f);
}

// What a reset leaves is what a fresh instance with the same settings has:
// plug-ins with history (a pitch shifter's buffers, a reverb's tail), made to
// sound, then reset by the command or by a block's flag, play a fixed input
// as a fresh instance does.
TEST(Lv2Instance, AfterAResetAPluginWithHistorySoundsAsAFreshOne) {
  const PluginDescriptor detune = lv2("/usr/lib/lv2/mda.lv2", "http://drobilla.net/plugins/mda/Detune");
  const PluginDescriptor reverb = lv2("/usr/lib/lv2/fomp.lv2", "http://drobilla.net/plugins/fomp/reverb_amb");
  // Fresh, or made to sound and then reset one way or the other, or kept
  // as it is. Of the fixed input that follows, the first two blocks sound,
  // the rest is what their history leaves.
  enum class Reset { Fresh, Command, Flag, Kept };
  auto afterwards = [](const PluginDescriptor& d, Reset how) {
    auto plugin = prepared(d, 48000, 256);
    if (!plugin) return std::vector<float>{};
    if (how != Reset::Fresh) render(*plugin, 256, 30, {noteOn(3), noteOn(9, 64)}, 0.8f);
    if (how == Reset::Command) plugin->reset();
    std::vector<float> out;
    for (int b = 0; b < 30; ++b) {
      AudioFrame f = sineFrame(2, 256, b < 2 ? 0.5f : 0.0f, int64_t{b} * 256);
      if (b == 0) f.events = {noteOn(0)};
      if (b == 0 && how == Reset::Flag) f.flags = kFrameReset;
      std::string error;
      EXPECT_TRUE(plugin->process(f, error)) << error;
      out.insert(out.end(), f.samples.begin(), f.samples.end());
    }
    return out;
  };
  for (const PluginDescriptor& d : {detune, reverb}) {
    const std::vector<float> fresh = afterwards(d, Reset::Fresh);
    ASSERT_FALSE(fresh.empty()) << d.uid;
    EXPECT_EQ(afterwards(d, Reset::Command), fresh) << d.uid << " after reset()";
    EXPECT_EQ(afterwards(d, Reset::Flag), fresh) << d.uid << " after a flagged block";
    EXPECT_NE(afterwards(d, Reset::Kept), fresh) << d.uid << " has no history to forget";
  }
}

TEST(Lv2Instance, AFixedLatencyIsKnownFromPrepareOnAndNeverReportedAsAChange) {
  std::atomic<int> told{0};
  Callbacks cb;
  cb.latencyChanged = [&]() { ++told; };
  auto gain = load(kGain, cb);
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->latencySamples(), 0u);  // not known before the plug-in has run
  std::string error;
  ASSERT_TRUE(gain->prepare(liveSetup(48000, 128, 2), error)) << error;
  EXPECT_EQ(gain->latencySamples(), fx::kGainLatency);
  render(*gain, 128, 3);
  EXPECT_EQ(told.load(), 0);  // prepare's reply carries it; blocks saw no change
}

TEST(Lv2Instance, ADebianLimitersLatencyFollowsTheRate) {
  // x42's look-ahead limiter reports a delay of a fixed time, so twice the
  // frames at twice the rate.
  const PluginDescriptor dpl = lv2("/usr/lib/lv2/dpl.lv2", "http://gareus.org/oss/lv2/dpl#stereo");
  auto limiter = prepared(dpl, 48000, 256);
  ASSERT_TRUE(limiter);
  const uint32_t at48 = limiter->latencySamples();
  EXPECT_GT(at48, 0u);
  std::string error;
  ASSERT_TRUE(limiter->prepare(liveSetup(96000, 256, 2), error)) << error;
  EXPECT_EQ(limiter->latencySamples(), 2 * at48);
}

TEST(Lv2Instance, ALatencyThatChangesWhileRunningIsReported) {
  // x42's MIDI strummer delays by the time it collects notes for: 300 ms at
  // most, 14400 frames at 48 kHz plus the one it always adds.
  std::atomic<int> told{0};
  Callbacks cb;
  cb.latencyChanged = [&]() { ++told; };
  auto strum = load(lv2("/usr/lib/lv2/midifilter.lv2", "http://gareus.org/oss/lv2/midifilter#midistrum"), cb);
  ASSERT_TRUE(strum);
  std::string error;
  ASSERT_TRUE(strum->prepare(liveSetup(48000, 256, 2), error)) << error;
  const uint32_t before = strum->latencySamples();
  EXPECT_GT(before, 0u);
  uint32_t collect = 0;
  for (const ParamInfo& p : strum->parameters())
    if (p.name.rfind("Note Collect Timeout", 0) == 0) collect = p.id;
  ASSERT_NE(collect, 0u);
  ASSERT_TRUE(strum->setParameter(collect, 1.0));
  render(*strum, 256, 3);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(strum->latencySamples(), 14401u);
}

struct SynthCase {
  const char* name;
  PluginDescriptor plugin;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in place of the
// struct's raw bytes.
void PrintTo(const SynthCase& c, std::ostream* os) { *os << c.name; }

class Lv2Synths : public ::testing::TestWithParam<SynthCase> {};

TEST_P(Lv2Synths, SoundStartsAtTheNotesFrame) {
  auto synth = prepared(GetParam().plugin, 48000, 512);
  ASSERT_TRUE(synth);
  const std::vector<float> out = render(*synth, 512, 4, {noteOn(300, 60, 120)});
  // Exactly zero, so even a faint sound ahead of the note fails.
  EXPECT_EQ(energy(out, 0, 300), 0.0) << "sound before the note";
  EXPECT_GT(energy(out, 300, out.size()), 1e-3) << "no sound after the note";
}

// The case name becomes part of the test's name, so it may hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Mda, Lv2Synths, ::testing::Values(SynthCase{"JX10", kJx10}, SynthCase{"DX10", kDx10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- worker, options

// Its default state (state:loadDefaultState) names the sample it plays.
TEST(Lv2Instance, SamplerPlaysItsDefaultSampleFromTheNotesFrame) {
  auto sampler = prepared(kSampler, 48000, 256);
  ASSERT_TRUE(sampler);
  const std::vector<float> out = render(*sampler, 256, 8, {noteOn(40)});
  // The frames before the note must be exactly silent, so the sample cannot start at the block's
  // edge.
  EXPECT_EQ(energy(out, 0, 40), 0.0);
  EXPECT_GT(energy(out, 40, out.size()), 1e-3);
}

TEST(Lv2Instance, DragonflyWithOptionsAndWorkerChangesTheSound) {
  auto room = prepared(kRoom, 48000, 512);
  ASSERT_TRUE(room);
  // Blocks of several sizes up to the prepared one: only the bound is promised.
  double difference = 0, output = 0;
  int64_t position = 0;
  for (int b = 0; b < 40; ++b) {
    const uint32_t frames = b % 3 == 0 ? 512 : b % 3 == 1 ? 128 : 37;
    AudioFrame f = sineFrame(2, frames, 0.5f, position);
    const AudioFrame in = f;
    position += frames;
    std::string error;
    ASSERT_TRUE(room->process(f, error)) << error;
    for (size_t i = 0; i < f.samples.size(); ++i) {
      difference += std::fabs(f.samples[i] - in.samples[i]);
      output += std::fabs(f.samples[i]);
    }
  }
  EXPECT_GT(output, 1.0);
  EXPECT_GT(difference, 1.0);
}

// LV2 forbids activate() and deactivate() while work() runs. The fixture's
// run() returns with its work() under way, so whichever activation change
// comes next meets it; each must wait for it instead.
TEST(Lv2Instance, NoActivationChangeWhileTheWorkerWorks) {
  const PluginDescriptor slow = fixture(fx::kSlowWorkerBundle, fx::kSlowWorkerUri);
  const struct {
    const char* what;
    std::function<void(Lv2Instance&)> change;
  } cases[] = {{"reset()", [](Lv2Instance& p) { p.reset(); }},
               {"a block's reset flag",
                [](Lv2Instance& p) {
                  AudioFrame f = sineFrame(2, 64);
                  f.flags = kFrameReset;
                  std::string error;
                  EXPECT_TRUE(p.process(f, error)) << error;
                }},
               // Deactivates, then probes the latency and switches off and on again.
               {"prepare", [](Lv2Instance& p) {
                  std::string error;
                  EXPECT_TRUE(p.prepare(liveSetup(48000, 256, 2), error)) << error;
                }}};
  for (const auto& c : cases) {
    auto plugin = prepared(slow, 48000, 256);
    ASSERT_TRUE(plugin);
    for (int round = 0; round < 3; ++round) {
      render(*plugin, 64, 1);  // leaves work() running
      c.change(*plugin);
    }
    render(*plugin, 64, 1);
    EXPECT_EQ(plugin->controlValue(fx::kSlowWorkerPortOverlaps), 0.0f) << c.what;
  }
}

// Some plug-ins rebuild their state in their worker when the block length
// changes, and cannot bear a run() meanwhile. A stream whose blocks all have
// the prepared length must never cause that: the blocks prepare runs itself
// have that length too, and what they cause ends before the stream begins.
TEST(Lv2Instance, AStreamOfPreparedLengthBlocksNeverRunsBesideWorkItsLengthCaused) {
  const PluginDescriptor resizing = fixture(fx::kResizingWorkerBundle, fx::kResizingWorkerUri);
  const struct {
    const char* what;
    uint32_t prepareFrames;  // 0: only the load's prepare
  } cases[] = {{"the load's block", 0}, {"a smaller block, the same instantiation", 128}};
  for (const auto& c : cases) {
    auto plugin = prepared(resizing, 48000, 256);
    ASSERT_TRUE(plugin);
    uint32_t frames = 256;
    render(*plugin, frames, 4);
    if (c.prepareFrames != 0) {
      const uint32_t madeFor = plugin->instantiatedMaxBlock();
      std::string error;
      ASSERT_TRUE(plugin->prepare(liveSetup(48000, c.prepareFrames, 2), error)) << error;
      ASSERT_EQ(plugin->instantiatedMaxBlock(), madeFor) << c.what;
      frames = c.prepareFrames;
    }
    render(*plugin, frames, 4);
    EXPECT_EQ(plugin->controlValue(fx::kResizingWorkerPortOverlaps), 0.0f) << c.what;
  }
}

// Guitarix's detune rebuilds its state in its worker whenever the block
// length changes, and its guard against a run() meanwhile fails now and then;
// loaded, run, reset and prepared again many times, it must not crash.
TEST(Lv2Instance, GuitarixDetuneSurvivesResetsBesideItsWorker) {
  const PluginDescriptor detune =
      lv2("/usr/lib/lv2/gx_detune.lv2", "http://guitarix.sourceforge.net/plugins/gx_detune_#_detune_");
  if (!fs::exists(detune.path)) GTEST_SKIP() << "guitarix-lv2 is not installed";
  for (int round = 0; round < 20; ++round) {
    auto plugin = prepared(detune, 48000, 256);
    ASSERT_TRUE(plugin);
    for (int b = 0; b < 8; ++b) {
      AudioFrame f = sineFrame(2, 256, 0.5f, int64_t{b} * 256);
      if (b % 3 == 1) f.flags = kFrameReset;
      std::string error;
      ASSERT_TRUE(plugin->process(f, error)) << error;
      if (b == 4) plugin->reset();
    }
    std::string error;
    ASSERT_TRUE(plugin->prepare(liveSetup(48000, 128, 2), error)) << error;
  }
}

// ---------------------------------------------------------------- state

TEST(Lv2Instance, StateRoundTripIntoAFreshInstanceSoundsTheSame) {
  auto gain = prepared(kGain, 48000, 128);
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->setParameter(fx::kGainPortGain, 0.75));  // +12 dB
  ASSERT_TRUE(gain->setParameter(fx::kGainPortMode, 0.0));
  const std::vector<uint8_t> saved = stateOf(*gain);
  // Rendered after saving, with a note and a quiet input, so both the clicks and the gain count in
  // the comparison.
  const std::vector<float> expected = render(*gain, 128, 2, {noteOn(5)}, 0.1f);

  auto fresh = prepared(kGain, 48000, 128);
  ASSERT_TRUE(fresh);
  std::string error;
  ASSERT_TRUE(fresh->setState(saved, error)) << error;
  // Compares whole entries, the displayed text as well as the values.
  EXPECT_EQ(fresh->parameters(), gain->parameters());
  EXPECT_EQ(render(*fresh, 128, 2, {noteOn(5)}, 0.1f), expected);
  // A control with default settings. Its output must differ, or the equality above could hold with
  // the state ignored.
  auto plain = prepared(kGain, 48000, 128);
  ASSERT_TRUE(plain);
  EXPECT_NE(render(*plain, 128, 2, {noteOn(5)}, 0.1f), expected);
}

// Restored while active, the sampler loads the file through its worker.
TEST(Lv2Instance, SamplerStateCarriesItsOwnSampleIntoAFreshInstance) {
  TempDir dir;
  writeTone(dir.path / "tone.wav");
  const std::vector<uint8_t> toneState = samplerStateWith(dir.path / "tone.wav");
  auto first = prepared(kSampler, 48000, 256, 2, {dir.path});
  ASSERT_TRUE(first);
  std::string error;
  ASSERT_TRUE(first->setState(toneState, error)) << error;
  const std::vector<float> tone = render(*first, 256, 8, {noteOn(10)});
  EXPECT_GT(energy(tone, 10, tone.size()), 1e-3);

  // What the first instance saves (the sample it now plays) brings the same
  // sound to a fresh one.
  const std::vector<uint8_t> saved = stateOf(*first);
  EXPECT_NE(stateText(saved).find("tone.wav"), std::string::npos);
  auto second = prepared(kSampler, 48000, 256, 2, {dir.path});
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->setState(saved, error)) << error;
  EXPECT_EQ(render(*second, 256, 8, {noteOn(10)}), tone);
  auto click = prepared(kSampler, 48000, 256);
  ASSERT_TRUE(click);
  EXPECT_NE(render(*click, 256, 8, {noteOn(10)}), tone);
}

// A state names files only in the plug-in's bundle, its scratch folder and
// the folders the user allowed, however the path is written; one naming
// anything else is refused before the plug-in sees it, and the sound stays.
TEST(Lv2Instance, AStateNamesFilesOnlyInsideTheAllowedFolders) {
  TempDir home, allowed;
  writeTone(home.path / "tone.wav");
  writeTone(allowed.path / "tone.wav");
  std::ofstream(home.path / "notes.au") << "a text file that is no sound";
  fs::create_directory_symlink(home.path, allowed.path / "home");
  fs::create_symlink(home.path / "tone.wav", allowed.path / "link.wav");
  auto reference = prepared(kSampler, 48000, 256, 2, {allowed.path});
  ASSERT_TRUE(reference);
  const std::vector<float> click = render(*reference, 256, 8, {noteOn(10)});
  std::string error;
  ASSERT_TRUE(reference->setState(samplerStateWith(allowed.path / "tone.wav"), error)) << error;
  const std::vector<float> tone = render(*reference, 256, 8, {noteOn(10)});
  ASSERT_NE(tone, click);

  const std::string outside = "These settings name a file outside the folders the bridge may read.";
  const fs::path scratch = reference->scratchFolder();
  struct Row {
    const char* what;
    std::string path;
    bool admitted;
  } rows[] = {
      {"a file in the user's home", (home.path / "tone.wav").string(), false},
      {"a text file in the home", (home.path / "notes.au").string(), false},
      {"a file that is not there", (home.path / "none.wav").string(), false},
      {"\"..\" out of an allowed folder", (allowed.path / ".." / home.path.filename() / "tone.wav").string(), false},
      {"a linked folder out of it", (allowed.path / "home" / "tone.wav").string(), false},
      {"a linked file out of it", (allowed.path / "link.wav").string(), false},
      {"relative, out of the scratch folder", "../../" + (home.path / "tone.wav").relative_path().string(), false},
      {"the bundle's own sample", "/usr/lib/lv2/eg-sampler.lv2/click.wav", true},
      {"a file in an allowed folder", (allowed.path / "tone.wav").string(), true},
  };
  for (const Row& r : rows) {
    auto sampler = prepared(kSampler, 48000, 256, 2, {allowed.path});
    ASSERT_TRUE(sampler);
    std::string why;
    EXPECT_EQ(sampler->setState(samplerStateWith(r.path), why), r.admitted) << r.what << ": " << why;
    EXPECT_EQ(why, r.admitted ? "" : outside) << r.what;
    const std::vector<float> heard = render(*sampler, 256, 8, {noteOn(10)});
    EXPECT_EQ(heard, r.admitted && r.path.find("tone") != std::string::npos ? tone : click) << r.what;
  }
  // Without the user's folder its files are outside too.
  auto plain = prepared(kSampler, 48000, 256);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->setState(samplerStateWith(allowed.path / "tone.wav"), error));
  EXPECT_EQ(error, outside);
}

// A sample in the scratch folder travels inside the state, which names no
// folder of this computer, into another instance's own scratch folder.
TEST(Lv2Instance, AStatesScratchFilesTravelWithItIntoAnotherInstancesFolder) {
  auto first = prepared(kSampler, 48000, 256);
  ASSERT_TRUE(first);
  const fs::path scratch = first->scratchFolder();
  ASSERT_FALSE(scratch.empty());
  writeTone(scratch / "take.wav");
  std::string error;
  ASSERT_TRUE(first->setState(samplerStateWith(scratch / "take.wav"), error)) << error;
  const std::vector<float> tone = render(*first, 256, 8, {noteOn(10)});
  const std::vector<uint8_t> saved = stateOf(*first);
  std::ifstream in(scratch / "take.wav", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  first.reset();  // its folder goes with it
  ASSERT_FALSE(fs::exists(scratch));

  const auto blob = decodeState(saved, error);
  ASSERT_TRUE(blob) << error;
  const std::string text = stateText(saved);
  EXPECT_EQ(text.find(scratch.string()), std::string::npos) << text;
  EXPECT_NE(text.find("take.wav"), std::string::npos) << text;
  EXPECT_EQ(blob->files, (std::vector<StateFile>{{"take.wav", bytes}}));

  auto second = prepared(kSampler, 48000, 256);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->setState(saved, error)) << error;
  EXPECT_EQ(render(*second, 256, 8, {noteOn(10)}), tone);
  EXPECT_NE(second->scratchFolder(), scratch);
  EXPECT_TRUE(fs::is_regular_file(second->scratchFolder() / "take.wav"));
  EXPECT_EQ(stateOf(*second), saved);

  // A carried file is the state's alone: a path out of the folder beside it
  // is refused all the same.
  StateBlob escaping = *blob;
  std::string escapingText = text;
  escapingText.replace(escapingText.find("take.wav"), 8, "../take.wav");
  escaping.component.assign(escapingText.begin(), escapingText.end());
  auto third = prepared(kSampler, 48000, 256);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->setState(encodeState(escaping), error));
  EXPECT_EQ(error, "These settings name a file outside the folders the bridge may read.");

  // A sample too large to travel in a state is said so, not left behind.
  writeTone(third->scratchFolder() / "long.wav", kMaxStateFileBytes / 2);
  ASSERT_TRUE(third->setState(samplerStateWith(third->scratchFolder() / "long.wav"), error)) << error;
  render(*third, 256, 1);  // the block that takes the loaded sample in
  std::vector<uint8_t> unsaved;
  EXPECT_FALSE(third->getState(unsaved, error));
  EXPECT_EQ(error, "The plugin's files for these settings are too large to save.");
}

// States of other formats and damaged containers every format refuses
// alike (the contract suite); these are LV2's own refusals.
TEST(Lv2Instance, RefusesStatesOfOtherPluginsAndTextThatIsNoState) {
  auto gain = load(kGain);
  ASSERT_TRUE(gain);
  const std::vector<uint8_t> lv2Saved = stateOf(*gain);

  auto amp = load(kAmp);
  ASSERT_TRUE(amp);
  struct Row {
    const char* what;
    PluginInstance* into;
    std::vector<uint8_t> state;
    std::string error;
  } rows[] = {
      {"another LV2 plug-in's", amp.get(), lv2Saved, "These settings belong to another plugin."},
      // Text the reader would recurse into until the stack ends.
      {"text nested 20,000 levels", gain.get(), lv2State("<> <urn:x> " + repeated("[ <urn:p> ", 20000)),
       "The plugin rejected the saved settings."},
      {"text ending inside an IRI", gain.get(), lv2State("<> <urn:x> <urn:y> .\n<> <urn:x> <file:///open"),
       "The plugin rejected the saved settings."},
  };
  for (const Row& r : rows) {
    std::string why;
    EXPECT_FALSE(r.into->setState(r.state, why)) << r.what;
    EXPECT_EQ(why, r.error) << r.what;
  }
}

TEST(Lv2Instance, PrepareAtAnotherRateCarriesTheSettings) {
  auto gain = prepared(kGain, 48000, 256);
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->setParameter(fx::kGainPortGain, 0.75));  // +12 dB
  ASSERT_TRUE(gain->setParameter(fx::kGainPortMode, 1.0));
  const std::vector<ParamInfo> before = gain->parameters();
  std::string error;
  ASSERT_TRUE(gain->prepare(liveSetup(44100, 128, 2), error)) << error;
  EXPECT_EQ(gain->instantiatedRate(), 44100.0);
  EXPECT_EQ(gain->instantiatedMaxBlock(), 128u);
  EXPECT_EQ(gain->parameters(), before);
  AudioFrame f = sineFrame(2, 128, 0.1f);
  const AudioFrame in = f;
  ASSERT_TRUE(gain->process(f, error)) << error;
  for (size_t i = 0; i < f.samples.size(); ++i) ASSERT_NEAR(f.samples[i], in.samples[i] * std::pow(10.0, 0.6), 1e-4);

  // The plug-in's own state too: the sampler keeps the sample it was given.
  TempDir dir;
  writeTone(dir.path / "tone.wav");
  auto sampler = prepared(kSampler, 48000, 256, 2, {dir.path});
  ASSERT_TRUE(sampler);
  ASSERT_TRUE(sampler->setState(samplerStateWith(dir.path / "tone.wav"), error)) << error;
  const std::vector<float> tone = render(*sampler, 256, 4, {noteOn(0)});
  ASSERT_TRUE(sampler->prepare(liveSetup(96000, 256, 2), error)) << error;
  EXPECT_EQ(sampler->instantiatedRate(), 96000.0);
  EXPECT_EQ(render(*sampler, 256, 4, {noteOn(0)}), tone);
}

// Some plug-ins die when instantiated again the naive way: freed without
// having been activated, or loaded into the process a second time. The
// fixture dies of both, so each case runs in a process of its own, which
// exits with 0 when every step held and 10 + the step's index otherwise.
TEST(Lv2Instance, InstantiatesForTheLoadAndAgainOnlyInAWayPluginsSurvive) {
  const PluginDescriptor once = fixture(fx::kOnceBundle, fx::kOnceUri);
  struct Step {
    double rate;
    uint32_t maxBlock;
    float instances;  // instantiations since the library loaded, after this prepare
  };
  struct Case {
    const char* what;
    ProcessSetup load;
    std::vector<Step> prepares;
  };
  const std::vector<Case> cases = {
      {"prepared as loaded, then a smaller and the same block",
       liveSetup(44100, 128, 2),
       {{44100, 128, 1}, {44100, 64, 1}, {44100, 128, 1}}},
      {"a new rate, a larger block, then the first rate again",
       liveSetup(44100, 128, 2),
       {{44100, 128, 1}, {96000, 128, 2}, {96000, 512, 3}, {44100, 128, 4}}},
      {"the defaults, then another rate", {}, {{48000, 4096, 1}, {22050, 4096, 2}}},
      {"freed without ever being prepared", liveSetup(48000, 4096, 2), {}},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    const auto run = [&]() -> int {
      std::string error;
      auto plugin = Lv2Instance::create(once, {}, error, {}, c.load);
      if (!plugin) return 9;
      // A setting of the client's, which every new instantiation carries.
      if (!plugin->setParameter(fx::kOncePortLevel, 0.5)) return 9;
      for (size_t i = 0; i < c.prepares.size(); ++i) {
        const Step& step = c.prepares[i];
        const int failed = 10 + static_cast<int>(i);
        if (!plugin->prepare(liveSetup(step.rate, step.maxBlock, 2), error)) return failed;
        AudioFrame f = sineFrame(2, std::min<uint32_t>(step.maxBlock, 64), 0.25f, 0);
        const std::vector<float> in = f.samples;
        if (!plugin->process(f, error)) return failed;
        for (size_t k = 0; k < in.size(); ++k)
          if (f.samples[k] != in[k] * 0.5f) return failed;
        if (plugin->controlValue(fx::kOncePortRate) != static_cast<float>(step.rate) ||
            plugin->controlValue(fx::kOncePortInstances) != step.instances)
          return failed;
      }
      plugin.reset();
      return 0;
    };
    EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "") << c.what;
  }
}

}  // namespace
}  // namespace kelp::bridge
