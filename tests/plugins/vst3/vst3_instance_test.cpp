/*
 * Runs whole plug-ins through the host's instance class: installed zam-plugins as real ones, and
 * fixture bundles whose sound or saved state reveals what the host did. Helpers build descriptors,
 * create and prepare instances, feed them sine or constant blocks and decode their state. A
 * parameter change waits in the instance until a block, or a getState on a prepared instance,
 * carries it to the processor, so the order of these calls decides what a test sees. Callbacks
 * passed at creation collect what the plug-in reports, under a mutex where its own thread may call
 * them.
 */
#include "plugins/vst3/vst3_instance.h"

#include "formats/state_blob.h"
#include "plugins/vst3/vst3_discovery.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

// Gets the descriptor by scanning an installed bundle, which must hold exactly one plug-in. If the
// scan finds none, the expectation fails and an empty descriptor is returned, so found[0] is not
// read from an empty list.
PluginDescriptor zam(const std::string& bundle) {
  std::string error;
  const auto found = scanVst3Module("/usr/lib/vst3/" + bundle + ".vst3", error);
  EXPECT_EQ(found.size(), 1u) << bundle << ": " << error;
  return found.empty() ? PluginDescriptor{} : found[0];
}

// A failure is recorded here but does not end the test, so callers still have to assert the
// pointer before they use it.
std::unique_ptr<Vst3Instance> create(const PluginDescriptor& d, Callbacks cb = {}) {
  std::string error;
  auto instance = Vst3Instance::create(d, std::move(cb), error);
  EXPECT_TRUE(instance) << d.path << ": " << error;
  return instance;
}

// The current value of a parameter as the client's list shows it; none for
// an id the list leaves out.
std::optional<double> listedValue(PluginInstance& plugin, uint32_t id) {
  for (const ParamInfo& p : plugin.parameters())
    if (p.id == id) return p.value;
  return std::nullopt;
}

// Channel c carries 220 + 110 * c Hz at amplitude 0.3, so two channels hold 220 and 330 Hz and can
// be told apart. Time runs from `position`, at a fixed 48 kHz: blocks of 512 at positions 0, 512
// and 1024 join into one unbroken wave.
AudioFrame sine(uint16_t channels, uint32_t frames, int64_t position = 0) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  f.samplePosition = position;
  f.samples.resize(size_t{channels} * frames);
  for (uint16_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(position + i) / 48000.0;
      // Samples lie channel after channel, not interleaved: with 512 frames the second channel
      // starts at index 512.
      f.samples[c * frames + i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t));
    }
  }
  return f;
}

// Sums in double, so long buffers lose little precision. An empty buffer counts as silence instead
// of dividing 0 by 0.
double rms(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double{x} * x;
  return v.empty() ? 0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// Compares sample by sample, so a signal that is merely delayed differs too, even at equal
// loudness. `b` must be at least as long as `a`.
double rmsDifference(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> d(a.size());
  for (size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return rms(d);
}

// One installed plug-in and one change to it. The value has to differ from the plug-in's default,
// since the test expects the saved state to change with it.
struct ZamCase {
  const char* bundle;
  uint32_t param;  // a setting that makes the effect audible
  double value;
};

class ZamPlugins : public ::testing::TestWithParam<ZamCase> {};

TEST_P(ZamPlugins, ProcessesChangesTheSignalAndRestoresItsSettings) {
  const ZamCase c = GetParam();
  auto plugin = create(zam(c.bundle));
  ASSERT_TRUE(plugin);
  std::string error;
  ASSERT_TRUE(plugin->prepare(liveSetup(48000, 512, 2), error)) << error;
  const auto params = plugin->parameters();
  ASSERT_FALSE(params.empty());
  EXPECT_TRUE(std::any_of(params.begin(), params.end(), [&](const ParamInfo& p) { return p.id == c.param; }));

  // Taken before the change: it is both the state to return to and the proof that the change shows
  // up in the saved bytes.
  std::vector<uint8_t> before;
  ASSERT_TRUE(plugin->getState(before, error)) << error;
  ASSERT_TRUE(decodeState(before, error)) << error;

  EXPECT_TRUE(plugin->setParameter(c.param, c.value));
  double outRms = 0, diff = 0;
  for (int block = 0; block < 40; ++block) {
    AudioFrame frame = sine(2, 512, int64_t{block} * 512);
    // process writes its output over the input, so the input is copied for the comparison.
    const std::vector<float> input = frame.samples;
    ASSERT_TRUE(plugin->process(frame, error)) << error;
    ASSERT_EQ(frame.samples.size(), input.size());
    // Only blocks 20 to 39 count. The first 20 blocks, 10240 samples or about 0.21 s, are left for
    // delays to fill and gains to settle; the sums are then divided by the 20 blocks counted.
    if (block >= 20) {
      outRms += rms(frame.samples);
      diff += rmsDifference(frame.samples, input);
    }
  }
  EXPECT_GT(outRms / 20, 0.01) << "no signal out";
  EXPECT_GT(diff / 20, 0.01) << "the effect left the signal unchanged";

  std::vector<uint8_t> changed;
  ASSERT_TRUE(plugin->getState(changed, error)) << error;
  EXPECT_NE(changed, before) << "the saved settings do not show the change";
  ASSERT_TRUE(plugin->setState(before, error)) << error;
  std::vector<uint8_t> restored;
  ASSERT_TRUE(plugin->getState(restored, error)) << error;
  // Byte for byte: restoring and saving again must give back the very same container.
  EXPECT_EQ(restored, before);

  // And into a fresh instance of the same plug-in.
  auto other = create(zam(c.bundle));
  ASSERT_TRUE(other);
  // This instance was never prepared, so loading and saving settings must work without a
  // processing setup.
  ASSERT_TRUE(other->setState(changed, error)) << error;
  std::vector<uint8_t> copied;
  ASSERT_TRUE(other->getState(copied, error));
  EXPECT_EQ(copied, changed);
}

// Values are normalized, so 1.0 is the top of a parameter's range. The bundle name also becomes
// the test's name, which GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Debian, ZamPlugins,
                         ::testing::Values(ZamCase{"ZamComp", 8, 1.0},   // makeup gain up
                                           ZamCase{"ZamEQ2", 13, 1.0},   // master gain up
                                           ZamCase{"ZamDelay", 9, 1.0},  // all wet
                                           ZamCase{"ZamVerb", 4, 1.0}),  // all wet
                         [](const auto& info) { return std::string(info.param.bundle); });

TEST(Vst3Instance, CreateRefusals) {
  const PluginDescriptor comp = zam("ZamComp");
  struct Case {
    std::string path, uid, error;
  };
  // An id one character short or one too long is refused as invalid. An id of the right length
  // passes that check even with a G in it, and fails later with the other sentence because no such
  // plug-in starts.
  const std::vector<Case> cases = {
      {comp.path, comp.uid.substr(1), "The plugin id is not valid."},
      {comp.path, comp.uid + "0", "The plugin id is not valid."},
      {comp.path, std::string(32, '0'),
       "This plugin did not start. It may need its own installer or an authorization step."},
      {comp.path, std::string(31, '0') + "G",
       "This plugin did not start. It may need its own installer or an authorization step."},
  };
  for (const Case& c : cases) {
    PluginDescriptor d = comp;
    d.path = c.path;
    d.uid = c.uid;
    std::string error;
    EXPECT_EQ(Vst3Instance::create(d, {}, error), nullptr);
    EXPECT_EQ(error, c.error) << c.uid;
  }
  PluginDescriptor missing = comp;
  missing.path = "/nonexistent/Nothing.vst3";
  std::string error;
  EXPECT_EQ(Vst3Instance::create(missing, {}, error), nullptr);
  // For a missing bundle some reason must be given, but its wording is not fixed here.
  EXPECT_FALSE(error.empty());

  PluginDescriptor lower = comp;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.uid.begin(), lower.uid.end(), lower.uid.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  auto plugin = create(lower);
  ASSERT_TRUE(plugin);
  // The lower-case id finds the same plug-in, and the descriptor keeps the spelling it was given.
  EXPECT_EQ(plugin->descriptor().uid, lower.uid);
}

TEST(Vst3Instance, ZamCompOffersNoEditorWindowWhereThereIsNone) {
  auto plugin = create(zam("ZamComp"));
  ASSERT_TRUE(plugin);
  std::string error;
  // A mono setup at 96 kHz must be accepted as well; the missing window is no obstacle to
  // processing.
  ASSERT_TRUE(plugin->prepare(liveSetup(96000, 128, 1), error)) << error;
  EXPECT_FALSE(plugin->openEditor("ZamComp", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(plugin->editorOpen());
}

namespace fx = fixtures;

// Builds the descriptor by hand, without a scan, since the fixture ids are known. The bundle is
// looked for in the directory the build passes in.
PluginDescriptor fixture(const char* uid, const char* bundle = fx::kEffectsBundle) {
  PluginDescriptor d;
  d.format = "vst3";
  d.uid = uid;
  d.path = std::string(KELP_TEST_VST3_DIR) + "/" + bundle + ".vst3";
  return d;
}

// Creates and prepares at 48 kHz. Either failure is recorded and gives null, so tests assert the
// result. maxBlock is the largest block a test may then send.
std::unique_ptr<Vst3Instance> prepared(const char* uid, uint16_t channels = 2, uint32_t maxBlock = 256,
                                       Callbacks cb = {}) {
  auto plugin = create(fixture(uid), std::move(cb));
  std::string error;
  if (plugin && !plugin->prepare(liveSetup(48000, maxBlock, channels), error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return plugin;
}

// Fills each channel with one value, channel after channel, so index `frames` is the first sample
// of the second channel. perChannel needs a value for each channel, as at() throws otherwise.
AudioFrame constant(uint16_t channels, uint32_t frames, std::vector<float> perChannel) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  for (uint16_t c = 0; c < channels; ++c) f.samples.insert(f.samples.end(), frames, perChannel.at(c));
  return f;
}

// Reading the state is not passive: on a prepared instance getState first hands waiting parameter
// changes to the processor. If decoding fails, the failure is recorded and an empty blob is
// returned.
StateBlob stateOf(Vst3Instance& plugin) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(plugin.getState(bytes, error)) << error;
  auto blob = decodeState(bytes, error);
  EXPECT_TRUE(blob) << error;
  return blob ? *blob : StateBlob{};
}

// The gain is an 8-byte double behind 4 leading bytes, so at least 12 bytes are needed. It is
// copied with memcpy because offset 4 need not be aligned for a double. -1 lies outside the
// normalized range and so marks a state that is too short.
double gainInState(const StateBlob& blob) {
  double gain = -1;
  if (blob.component.size() >= 12) std::memcpy(&gain, blob.component.data() + 4, sizeof gain);
  return gain;
}

// The probe's record of what the host did to it (see fixture_ids.h).
std::map<std::string, std::string> probeRecord(Vst3Instance& probe) {
  std::map<std::string, std::string> record;
  const StateBlob blob = stateOf(probe);
  // A state that does not begin with the probe's mark gives an empty record, and the lookups in
  // the tests then compare against empty strings.
  if (blob.component.size() < 4 ||
      std::string(blob.component.begin(), blob.component.begin() + 4) != fx::kProbeStateMagic)
    return record;
  const std::string text(blob.component.begin() + 4, blob.component.end());
  size_t start = 0;
  // Each entry is one key=value line closed by a newline; text after the last newline is ignored.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    // Cuts at the first '=' only, so a value may contain more of them. If a key comes twice, the
    // later line wins.
    if (eq != std::string::npos) record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return record;
}

// Empty text gives no parts rather than one empty part, so a probe without calls counts 0.
// Otherwise empty parts are kept: "a,b," gives "a", "b" and "".
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The probe's calls since the `skip` first ones.
std::vector<std::string> callsAfter(Vst3Instance& probe, size_t skip) {
  std::vector<std::string> calls = split(probeRecord(probe)["calls"]);
  // The clamp keeps the range valid if fewer calls than `skip` were recorded; the result is then
  // empty.
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(skip, calls.size())));
  return calls;
}

// The Many Params fixture's state: gain, then its further values.
std::vector<double> manyParamsState(Vst3Instance& plugin) {
  const StateBlob blob = stateOf(plugin);
  // Behind 4 leading bytes stand doubles only, so 4 + 8 * n bytes hold n values.
  std::vector<double> values((blob.component.size() - 4) / sizeof(double));
  if (!values.empty()) std::memcpy(values.data(), blob.component.data() + 4, values.size() * sizeof(double));
  return values;
}

// Runs f on a thread of its own, as the host's pipe reader runs process().
template <typename F>
void onOtherThread(F f) {
  std::thread t(f);
  // Joining here keeps whatever f captured by reference alive while it runs, and lets the caller
  // read the results without a lock.
  t.join();
}

TEST(Vst3InstanceFixtures, GainParametersAreListedInOrderWithoutReadOnlyOnes) {
  auto gain = create(fixture(fx::kGainUid));
  ASSERT_TRUE(gain);
  const auto params = gain->parameters();
  std::vector<uint32_t> ids;
  for (const auto& p : params) ids.push_back(p.id);
  // The order is the plug-in's own. The meter is absent because it is read-only.
  EXPECT_EQ(ids, (std::vector<uint32_t>{fx::kGainParamGain, fx::kGainParamBypass, fx::kGainParamFailControllerState,
                                        fx::kGainParamHiddenTrim}));
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params[0].name, "Gain");
  EXPECT_EQ(params[0].units, fx::kGainUnitsUtf8);
  EXPECT_DOUBLE_EQ(params[0].defaultValue, 0.5);
  // One step means two positions, that is, a switch.
  EXPECT_EQ(params[1].steps, 1);
}

// Each listed parameter carries its current value and the plug-in's text for
// it: the gain's own wording (outside ASCII, from UTF-16), the SDK's for the
// switches, none for the trim, whose plug-in gives no text.
TEST(Vst3InstanceFixtures, ParametersCarryTheirCurrentValueAndThePluginsText) {
  auto gain = create(fixture(fx::kGainUid));
  ASSERT_TRUE(gain);
  struct Shown {
    double value;
    std::string text;
    // Lets EXPECT_EQ compare whole maps of these.
    bool operator==(const Shown&) const = default;
  };
  // Asks for the list anew on each call, so it shows the values of that moment.
  const auto shown = [&] {
    std::map<uint32_t, Shown> out;
    for (const ParamInfo& p : gain->parameters()) out[p.id] = {p.value, p.text};
    return out;
  };
  // The gain's text shows the factor, twice the normalized value: 0.5 reads 1.00 and, further
  // down, 0.125 reads 0.25.
  EXPECT_EQ(shown(), (std::map<uint32_t, Shown>{{fx::kGainParamGain, {0.5, "1.00 \u00D7"}},
                                                {fx::kGainParamBypass, {0.0, "Off"}},
                                                {fx::kGainParamFailControllerState, {0.0, "Off"}},
                                                {fx::kGainParamHiddenTrim, {0.5, ""}}}));
  // The instance is not prepared and no block runs: the list has to follow setParameter at once.
  ASSERT_TRUE(gain->setParameter(fx::kGainParamGain, 0.125));
  ASSERT_TRUE(gain->setParameter(fx::kGainParamBypass, 1.0));
  ASSERT_TRUE(gain->setParameter(fx::kGainParamHiddenTrim, 0.75));
  EXPECT_EQ(shown(), (std::map<uint32_t, Shown>{{fx::kGainParamGain, {0.125, "0.25 \u00D7"}},
                                                {fx::kGainParamBypass, {1.0, "On"}},
                                                {fx::kGainParamFailControllerState, {0.0, "Off"}},
                                                {fx::kGainParamHiddenTrim, {0.75, ""}}}));
}

// A real plug-in's own texts: every ZamComp parameter has one, and the
// makeup gain's follows its value.
TEST(Vst3Instance, ZamCompParametersCarryTheirValuesAndTexts) {
  constexpr uint32_t kMakeup = 8;
  auto comp = create(zam("ZamComp"));
  ASSERT_TRUE(comp);
  const auto makeup = [&] {
    for (const ParamInfo& p : comp->parameters())
      if (p.id == kMakeup) return std::make_pair(p.value, p.text);
    // -1 is no normalized value, so a missing parameter cannot be mistaken for a real one.
    return std::make_pair(-1.0, std::string("not listed"));
  };
  for (const ParamInfo& p : comp->parameters()) {
    EXPECT_FALSE(p.text.empty()) << p.name;
    // Nothing has been set yet, so each value still has to equal its default, within the rounding
    // of a float.
    EXPECT_NEAR(p.value, p.defaultValue, 1e-6) << p.name;  // the plug-in keeps floats
  }
  const auto before = makeup();
  ASSERT_TRUE(comp->setParameter(kMakeup, 0.75));
  const auto after = makeup();
  EXPECT_NEAR(after.first, 0.75, 1e-6);
  EXPECT_FALSE(after.second.empty());
  EXPECT_NE(after.second, before.second);
}

TEST(Vst3InstanceFixtures, ParameterValuesAreClampedAndTheLastOneWins) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
  struct Case {
    std::vector<double> values;  // set before one block
    float factor;                // output / input = 2 x gain
  };
  // 1.7 is clamped to 1 and gives factor 2; -0.2 is clamped to 0 and gives silence. Of 0.9, 0.1
  // and 0.25 the last counts: 2 * 0.25 = 0.5. The final case sets nothing and must keep that 0.5,
  // so the cases depend on their order on this one instance.
  const std::vector<Case> cases = {{{1.7}, 2.0f}, {{-0.2}, 0.0f}, {{0.9, 0.1, 0.25}, 0.5f}, {{}, 0.5f}};
  std::string error;
  for (const Case& c : cases) {
    for (double v : c.values) EXPECT_TRUE(gain->setParameter(fx::kGainParamGain, v));
    AudioFrame frame = constant(2, 64, {0.5f, -0.25f});
    ASSERT_TRUE(gain->process(frame, error)) << error;
    EXPECT_FLOAT_EQ(frame.samples[0], 0.5f * c.factor);
    // The last sample of the second channel: the new value must hold for the whole block and for
    // both channels.
    EXPECT_FLOAT_EQ(frame.samples[64 + 63], -0.25f * c.factor);
  }
}

TEST(Vst3InstanceFixtures, OnlyTheListedParametersCanBeSet) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
  struct Case {
    uint32_t id;
    bool known;
  };
  // The read-only meter is the plug-in's to set; the hidden trim is listed.
  const std::vector<Case> cases = {{fx::kGainParamGain, true},
                                   {fx::kGainParamBypass, true},
                                   {fx::kGainParamHiddenTrim, true},
                                   {fx::kGainParamMeter, false},
                                   {12345, false},
                                   {0, false}};
  // setParameter answers whether the id may be set; a refusal leaves the plug-in as it was.
  for (const Case& c : cases) EXPECT_EQ(gain->setParameter(c.id, 0.5), c.known) << c.id;
  AudioFrame frame = constant(2, 16, {1.0f, 1.0f});
  std::string error;
  ASSERT_TRUE(gain->process(frame, error)) << error;
  // The gain was set to 0.5, which is factor 1, so the input comes back unchanged.
  EXPECT_FLOAT_EQ(frame.samples[0], 1.0f);

  // ZamDelay's hidden read-only internals (buffer size, sample rate) and its
  // output parameter are not the client's to set.
  auto delay = create(zam("ZamDelay"));
  ASSERT_TRUE(delay);
  for (uint32_t id : {0u, 1u, 11u, 99u}) EXPECT_FALSE(delay->setParameter(id, 1.0)) << id;
  EXPECT_TRUE(delay->setParameter(9, 1.0));

  // Without a controller the instance cannot know its ids: any is passed on.
  auto probe = prepared(fx::kProbeUid);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->setParameter(12345, 0.5));
  AudioFrame block = constant(2, 16, {0, 0});
  ASSERT_TRUE(probe->process(block, error)) << error;
  // The probe writes each point as id@offset:value. The change arrives at the first sample of the
  // block.
  EXPECT_EQ(probeRecord(*probe)["points"], "12345@0:0.5");
}

// Runs twice, because waiting changes have two ways to the processor: with the next block, or
// through getState when no block comes.
TEST(Vst3InstanceFixtures, HundredsOfDistinctChangesBeforeOneBlockAllArrive) {
  constexpr uint32_t kSet = 600;
  for (const bool viaState : {false, true}) {
    SCOPED_TRACE(viaState ? "flushed by getState" : "carried by a block");
    auto plugin = prepared(fx::kManyParamsUid);
    ASSERT_TRUE(plugin);
    // Each id gets a value of its own, from 0.001 to 0.600, so a change that lands on the wrong id
    // shows.
    for (uint32_t i = 0; i < kSet; ++i) ASSERT_TRUE(plugin->setParameter(fx::kManyParamsFirstId + i, (i + 1) / 1000.0));
    // The same ids again: only the latest value of each counts.
    for (uint32_t i = 0; i < kSet; i += 7) plugin->setParameter(fx::kManyParamsFirstId + i, (i + 2) / 1000.0);
    // Set last, behind 600 other ids, so it is the first to go missing if the changes had room for
    // only so many.
    ASSERT_TRUE(plugin->setParameter(fx::kManyParamsGain, 0.25));
    if (!viaState) {
      AudioFrame frame = constant(2, 32, {1.0f, 1.0f});
      std::string error;
      ASSERT_TRUE(plugin->process(frame, error)) << error;
      EXPECT_FLOAT_EQ(frame.samples[31], 0.5f) << "the gain set after 600 other changes was lost";
    }
    const std::vector<double> state = manyParamsState(*plugin);
    // The gain comes first, then one value for each further parameter.
    ASSERT_EQ(state.size(), 1 + fx::kManyParamsCount);
    EXPECT_DOUBLE_EQ(state[0], 0.25);
    for (uint32_t i = 0; i < fx::kManyParamsCount; ++i) {
      // Ids from 600 on were not set and stay 0. Multiples of 7 were set twice and must show the
      // second value: 14 holds 0.016, while 13 holds 0.014.
      const double expected = i >= kSet ? 0.0 : (i % 7 == 0 ? (i + 2) / 1000.0 : (i + 1) / 1000.0);
      ASSERT_DOUBLE_EQ(state[1 + i], expected) << "value " << i;
    }
  }
}

TEST(Vst3InstanceFixtures, GetStateFlushesPendingChangesFirst) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
  EXPECT_DOUBLE_EQ(gainInState(stateOf(*gain)), 0.5);
  gain->setParameter(fx::kGainParamGain, 0.75);
  // No block ran since setParameter, so getState itself must have delivered the change.
  EXPECT_DOUBLE_EQ(gainInState(stateOf(*gain)), 0.75);

  // Unprepared, the value cannot reach the processor yet; it waits for the
  // first block instead of being lost.
  auto idle = create(fixture(fx::kGainUid));
  ASSERT_TRUE(idle);
  idle->setParameter(fx::kGainParamGain, 0.75);
  // The saved state shows the processor's value, still the default, and not the edit that is
  // waiting.
  EXPECT_DOUBLE_EQ(gainInState(stateOf(*idle)), 0.5);
  std::string error;
  ASSERT_TRUE(idle->prepare(liveSetup(48000, 64, 2), error)) << error;
  AudioFrame frame = constant(2, 16, {1.0f, 1.0f});
  ASSERT_TRUE(idle->process(frame, error)) << error;
  // The edit made before prepare arrives with the first block: 2 * 0.75 = 1.5.
  EXPECT_FLOAT_EQ(frame.samples[0], 1.5f);
}

// zam-plugins take parameters only from process calls with samples in them:
// a saved state holds a change only if such a call has carried it.
TEST(Vst3Instance, ZamCompSavesAChangeMadeJustBefore) {
  constexpr uint32_t kMakeup = 8;
  for (const bool emptyBlockFirst : {false, true}) {
    SCOPED_TRACE(emptyBlockFirst ? "after a block without samples" : "right after setParameter");
    auto comp = create(zam("ZamComp"));
    ASSERT_TRUE(comp);
    std::string error;
    ASSERT_TRUE(comp->prepare(liveSetup(48000, 512, 2), error)) << error;
    ASSERT_TRUE(comp->setParameter(kMakeup, 0.75));
    // A block of 0 frames must not use up the waiting change: the plug-in would ignore it there,
    // and getState would have nothing left to deliver.
    if (emptyBlockFirst) {
      AudioFrame empty = sine(2, 0);
      ASSERT_TRUE(comp->process(empty, error)) << error;
    }
    std::vector<uint8_t> saved;
    ASSERT_TRUE(comp->getState(saved, error)) << error;

    // The state is judged by a second instance, because the first one's list shows the new value
    // whether or not it was saved.
    auto fresh = create(zam("ZamComp"));
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->setState(saved, error)) << error;
    const std::optional<double> makeup = listedValue(*fresh, kMakeup);
    ASSERT_TRUE(makeup);
    EXPECT_NEAR(*makeup, 0.75, 1e-6) << "the saved settings miss the change";
  }
}

TEST(Vst3InstanceFixtures, RestoredSettingsWinOverEarlierEdits) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
  gain->setParameter(fx::kGainParamGain, 0.3);
  std::vector<uint8_t> saved;
  std::string error;
  ASSERT_TRUE(gain->getState(saved, error)) << error;
  // A block of ones comes out as the factor itself, twice the gain. Running it also delivers any
  // change that is still waiting.
  auto factor = [&] {
    AudioFrame frame = constant(2, 16, {1.0f, 1.0f});
    EXPECT_TRUE(gain->process(frame, error)) << error;
    return frame.samples[0];
  };

  gain->setParameter(fx::kGainParamGain, 0.9);  // older than the restore
  // The 0.9 has not reached the processor yet when the settings are restored. It must be dropped,
  // or the next block would apply it over them: 2 * 0.3 = 0.6 is expected, not 1.8.
  ASSERT_TRUE(gain->setState(saved, error)) << error;
  EXPECT_FLOAT_EQ(factor(), 0.6f);

  // A restore that fails restores nothing, so the edit before it stands.
  gain->setParameter(fx::kGainParamGain, 0.9);
  // The container is well formed, made by encodeState; what is refused is the component data
  // inside it. The waiting 0.9 may be dropped only once a restore has succeeded.
  EXPECT_FALSE(gain->setState(encodeState(StateBlob{{'N', 'O', 'P', 'E'}, {}}), error));
  EXPECT_FLOAT_EQ(factor(), 1.8f);

  // An edit after the restore is newer and stands too.
  ASSERT_TRUE(gain->setState(saved, error)) << error;
  gain->setParameter(fx::kGainParamGain, 0.1);
  EXPECT_FLOAT_EQ(factor(), 0.2f);
}

TEST(Vst3InstanceFixtures, StateRoundTripCarriesComponentAndController) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
  // Left waiting on purpose of the check below: the second instance can only sound at 0.6 if
  // saving carried this edit along.
  gain->setParameter(fx::kGainParamGain, 0.3);
  std::vector<uint8_t> saved;
  std::string error;
  ASSERT_TRUE(gain->getState(saved, error));
  const StateBlob blob = *decodeState(saved, error);
  EXPECT_EQ(blob.component.size(), 16u);
  EXPECT_FALSE(blob.controller.empty());

  auto other = prepared(fx::kGainUid);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->setState(saved, error)) << error;
  AudioFrame frame = constant(2, 16, {1.0f, 1.0f});
  ASSERT_TRUE(other->process(frame, error));
  EXPECT_FLOAT_EQ(frame.samples[0], 0.6f);

  // A controller that cannot save still leaves a usable container.
  gain->setParameter(fx::kGainParamFailControllerState, 1.0);
  // getState still succeeds: the component's part is complete, and only the controller's part is
  // left empty.
  const StateBlob partial = stateOf(*gain);
  EXPECT_EQ(partial.component.size(), 16u);
  EXPECT_TRUE(partial.controller.empty());
}

TEST(Vst3InstanceFixtures, PrepareRefusals) {
  std::string error;
  auto only64 = create(fixture(fx::kOnly64Uid));
  ASSERT_TRUE(only64);
  EXPECT_FALSE(only64->prepare(liveSetup(48000, 256, 2), error));
  EXPECT_EQ(error, "This plugin only supports 64-bit audio, which the bridge does not send yet.");

  auto gain = create(fixture(fx::kGainUid));
  ASSERT_TRUE(gain);
  // Twice the highest rate the fixture accepts, so the refusal comes from the plug-in's own
  // answer.
  EXPECT_FALSE(gain->prepare(liveSetup(fx::kGainMaxSampleRate * 2, 256, 2), error));
  EXPECT_EQ(error, "The plugin refused the sample rate or block size.");
  AudioFrame frame = constant(2, 16, {0.1f, 0.1f});
  // The refused prepare must not leave the instance half prepared; process answers with a sentence
  // of its own.
  EXPECT_FALSE(gain->process(frame, error));
  EXPECT_EQ(error, "The plugin is not prepared.");
  // A failed prepare leaves it usable for a good one.
  ASSERT_TRUE(gain->prepare(liveSetup(48000, 256, 1), error)) << error;
  AudioFrame mono = constant(1, 16, {0.1f});
  EXPECT_TRUE(gain->process(mono, error)) << error;
}

// Where its notes sound every format shows alike (the contract suite); what
// VST3 adds is a cap on the events one block hands the plug-in.
TEST(Vst3InstanceFixtures, AnInstrumentGetsAtMost1024EventsABlock) {
  std::string error;
  auto synth = prepared(fx::kSineSynthUid, 2, 512);
  ASSERT_TRUE(synth);
  AudioFrame crowded = constant(2, 512, {0, 0});
  // 1500 events exceed the cap of 1024. The offset wraps at 512 to stay inside the block, so many
  // events share an offset.
  for (uint32_t i = 0; i < 1500; ++i) crowded.events.push_back({i % 512, 1, 0, 60, 10});
  ASSERT_TRUE(synth->process(crowded, error)) << error;
  const StateBlob state = stateOf(*synth);
  // The synth's state is 4 leading bytes and a 32-bit count of the events it was given.
  ASSERT_EQ(state.component.size(), 8u);
  uint32_t received = 0;
  std::memcpy(&received, state.component.data() + 4, 4);
  // The block succeeds although 476 events are left out: the surplus is dropped and not reported
  // as an error.
  EXPECT_EQ(received, 1024u);
}

TEST(Vst3InstanceFixtures, ResetFlagAndResetClearHeldNotes) {
  auto synth = create(fixture(fx::kSineSynthUid));
  ASSERT_TRUE(synth);
  synth->reset();  // not prepared: nothing to clear, nothing breaks
  std::string error;
  ASSERT_TRUE(synth->prepare(liveSetup(48000, 128, 2), error)) << error;
  // Sends a silent block without events and tells whether anything still sounds. Whatever is heard
  // must come from a note that an earlier block started.
  auto held = [&](uint16_t flags) {
    AudioFrame frame = constant(2, 128, {0, 0});
    frame.flags = flags;
    EXPECT_TRUE(synth->process(frame, error)) << error;
    return rms(frame.samples) > 0.01;
  };
  AudioFrame on = constant(2, 128, {0, 0});
  on.events.push_back({0, 1, 0, 69, 127});
  ASSERT_TRUE(synth->process(on, error));
  EXPECT_TRUE(held(0));
  // The flag takes effect before its own block is processed, so that very block is already silent.
  EXPECT_FALSE(held(kFrameReset));
  ASSERT_TRUE(synth->process(on, error));
  EXPECT_TRUE(held(0));
  // reset needs no block to carry it; the next ordinary one must already be silent.
  synth->reset();
  EXPECT_FALSE(held(0));
}

// The tempo itself every format hears alike (the contract suite); VST3
// hands the position in quarter notes and bars with flags saying so.
TEST(Vst3InstanceFixtures, MusicalPositionAndItsFlags) {
  auto plugin = create(fixture(fx::kPassThroughUid));
  ASSERT_TRUE(plugin);
  std::string error;
  ASSERT_TRUE(plugin->prepare(liveSetup(48000, 256, 2), error)) << error;
  using Context = Steinberg::Vst::ProcessContext;
  // Checked right after prepare, before a block has run: the flags are part of the setup and not
  // of the first block.
  EXPECT_EQ(plugin->processContext().state, Context::kPlaying | Context::kTempoValid | Context::kTimeSigValid |
                                                Context::kProjectTimeMusicValid | Context::kBarPositionValid |
                                                Context::kContTimeValid);
  plugin->setTempo(140);
  AudioFrame frame = constant(2, 64, {0, 0});
  frame.samplePosition = 96000;  // two seconds
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  EXPECT_EQ(plugin->processContext().projectTimeSamples, 96000);
  EXPECT_EQ(plugin->processContext().continousTimeSamples, 96000);
  // 96000 samples at 48 kHz are 2 s; at 140 per minute that makes 2 * 140 / 60 = 4.67 quarter
  // notes.
  EXPECT_DOUBLE_EQ(plugin->processContext().projectTimeMusic, 2.0 * 140 / 60);
  EXPECT_DOUBLE_EQ(plugin->processContext().barPositionMusic, 4.0) << "4.67 quarter notes lie in the second 4/4 bar";
}

// The setup's mode and time signature reach the plug-in as its processing
// setup, every block and the bar position say.
TEST(Vst3InstanceFixtures, TheSetupsModeAndTimeSignatureAsTheProbeSawThem) {
  // Bars are measured in quarter notes: 4/4 is 4 long, 6/8 is 6 * 4 / 8 = 3 and 3/4 is 3. At 7
  // quarter notes the current bar therefore began at 4 in the first row and at 6 in the other two.
  struct Row {
    ProcessMode mode;
    TimeSignature signature;
    int32_t vstMode;
    const char* timeSig;
    const char* barStart;  // of the block at 3.5 s, 120 per minute: 7 quarter notes in
  } rows[] = {
      {ProcessMode::Realtime, {4, 4}, Steinberg::Vst::kRealtime, "4/4", "4"},
      {ProcessMode::Offline, {6, 8}, Steinberg::Vst::kOffline, "6/8", "6"},
      {ProcessMode::Offline, {3, 4}, Steinberg::Vst::kOffline, "3/4", "6"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.timeSig);
    auto probe = create(fixture(fx::kProbeUid));
    ASSERT_TRUE(probe);
    ProcessSetup setup = liveSetup(48000, 256, 2);
    setup.mode = r.mode;
    setup.timeSignature = r.signature;
    std::string error;
    ASSERT_TRUE(probe->prepare(setup, error)) << error;
    AudioFrame frame = constant(2, 64, {0, 0});
    // 168000 / 48000 = 3.5 s, and 120 per minute are 2 quarter notes a second, hence the 7.
    frame.samplePosition = 168000;
    ASSERT_TRUE(probe->process(frame, error)) << error;
    auto record = probeRecord(*probe);
    // The mode is told twice, once in the setup and again with each block, and the two must agree.
    EXPECT_EQ(record["setupMode"], std::to_string(r.vstMode));
    EXPECT_EQ(record["processMode"], std::to_string(r.vstMode));
    EXPECT_EQ(record["contextTimeSig"], r.timeSig);
    EXPECT_EQ(record["contextProjectMusic"], "7");
    // The expected values are small whole numbers, which a double holds exactly, so plain equality
    // is enough.
    EXPECT_EQ(probe->processContext().barPositionMusic, std::stod(r.barStart));
  }
}

// The number behind @ tells the calling threads apart: 1 is the thread that created the probe, and
// later tests see 2 for another. Commas separate the recorded calls.
TEST(Vst3InstanceFixtures, SetupOrderModeAndTransportAsTheProbeSawThem) {
  auto probe = prepared(fx::kProbeUid);
  ASSERT_TRUE(probe);
  // Buses are switched on once the processing setup is known.
  EXPECT_EQ(callsAfter(*probe, 0), (std::vector<std::string>{"initialize@1", "arrangements@1", "setup@1",
                                                             "bus.audio.in.0.on@1", "bus.audio.out.0.on@1",
                                                             "bus.event.in.0.on@1", "active.on@1", "processing.on@1"}));
  AudioFrame frame = constant(2, 64, {0, 0});
  // One second in, which at the 120 per minute in force without setTempo is 2 quarter notes.
  frame.samplePosition = 48000;
  std::string error;
  ASSERT_TRUE(probe->process(frame, error)) << error;
  auto record = probeRecord(*probe);
  // Live streaming: announced as realtime, processed as realtime.
  EXPECT_EQ(record["setupMode"], std::to_string(Steinberg::Vst::kRealtime));
  EXPECT_EQ(record["processMode"], std::to_string(Steinberg::Vst::kRealtime));
  using Context = Steinberg::Vst::ProcessContext;
  // Only these bits are required; the mask lets the probe report further flags without failing the
  // test.
  const uint32_t carried =
      Context::kProjectTimeMusicValid | Context::kContTimeValid | Context::kTempoValid | Context::kTimeSigValid;
  EXPECT_EQ(std::stoul(record["contextState"]) & carried, carried) << record["contextState"];
  EXPECT_EQ(record["contextProjectMusic"], "2");
  EXPECT_EQ(record["contextContinuousSamples"], "48000");
}

TEST(Vst3InstanceFixtures, TheResetFlagAndResetBothReactivateInFull) {
  auto probe = prepared(fx::kProbeUid);
  ASSERT_TRUE(probe);
  // Counts the calls that prepare made, so the comparisons below see only newer ones. Reading the
  // record adds no call, since no change is waiting to be flushed.
  const size_t preparedCalls = split(probeRecord(*probe)["calls"]).size();
  std::string error;
  onOtherThread([&] {
    AudioFrame frame = constant(2, 64, {0.5f, 0.5f});
    frame.flags = kFrameReset;
    EXPECT_TRUE(probe->process(frame, error)) << error;
    // The flagged block is still processed: its input comes through unchanged.
    EXPECT_FLOAT_EQ(frame.samples[0], 0.5f);
  });
  // Before the flagged block, on its thread: setProcessing alone leaves
  // many plug-ins' history in place.
  EXPECT_EQ(
      callsAfter(*probe, preparedCalls),
      (std::vector<std::string>{"processing.off@2", "active.off@2", "active.on@2", "processing.on@2", "process@2"}));

  probe->reset();
  // The 5 more to skip are the calls of the flagged block above. reset makes the same four
  // switches on the calling thread, but processes nothing.
  EXPECT_EQ(callsAfter(*probe, preparedCalls + 5),
            (std::vector<std::string>{"processing.off@1", "active.off@1", "active.on@1", "processing.on@1"}));
}

// A delay that still holds earlier input starts a reset block from silence.
TEST(Vst3Instance, ZamDelayForgetsItsTailOnTheResetFlag) {
  constexpr uint32_t kWet = 9;
  // Plays 10 blocks of sine, then 20 of silence, and returns the loudest silent block. What is
  // heard there is the tail of the sine.
  auto loudest = [](bool resetFlag) {
    auto delay = create(zam("ZamDelay"));
    std::string error;
    EXPECT_TRUE(delay && delay->prepare(liveSetup(48000, 512, 2), error)) << error;
    if (!delay) return -1.0;
    delay->setParameter(kWet, 1.0);
    for (int block = 0; block < 10; ++block) {
      AudioFrame frame = sine(2, 512, int64_t{block} * 512);
      EXPECT_TRUE(delay->process(frame, error)) << error;
    }
    double peak = 0;
    for (int block = 10; block < 30; ++block) {
      AudioFrame silence = constant(2, 512, {0, 0});
      // Only the first silent block carries the flag, so the delay has to stay empty for the 19
      // after it as well.
      if (block == 10 && resetFlag) silence.flags = kFrameReset;
      EXPECT_TRUE(delay->process(silence, error)) << error;
      peak = std::max(peak, rms(silence.samples));
    }
    return peak;
  };
  // Without this half, the check below would also pass for a delay that has no tail at all.
  EXPECT_GT(loudest(false), 0.05) << "no tail to forget";
  EXPECT_LT(loudest(true), 1e-6);
}

TEST(Vst3InstanceFixtures, ComponentHandlerAnswersOnlyItsOwnInterfaces) {
  int latencyReports = 0;
  std::vector<std::pair<uint32_t, double>> edits;
  Callbacks cb;
  cb.latencyChanged = [&] { ++latencyReports; };
  cb.paramChanged = [&](uint32_t id, double v) { edits.emplace_back(id, v); };
  auto plugin = prepared(fx::kGainUid, 2, 64, cb);
  ASSERT_TRUE(plugin);
  Vst3ComponentHandler& handler = plugin->componentHandler();
  void* obj = nullptr;
  EXPECT_EQ(handler.queryInterface(Steinberg::Vst::IComponentHandler::iid, &obj), Steinberg::kResultOk);
  EXPECT_EQ(obj, static_cast<Steinberg::Vst::IComponentHandler*>(&handler));
  EXPECT_EQ(handler.queryInterface(Steinberg::Vst::IEditController::iid, &obj), Steinberg::kNoInterface);
  // The successful query before left a pointer here, so null shows that the refusal cleared it.
  EXPECT_EQ(obj, nullptr);

  // The flags arrive as a mask. Neither of these is the latency flag, so no latency report may
  // follow; with that flag among others, one must.
  handler.restartComponent(Steinberg::Vst::kParamValuesChanged | Steinberg::Vst::kIoChanged);
  EXPECT_EQ(latencyReports, 0);
  handler.restartComponent(Steinberg::Vst::kLatencyChanged | Steinberg::Vst::kIoChanged);
  EXPECT_EQ(latencyReports, 1);

  // An edit from the plug-in is reported as sent and reaches the processor.
  EXPECT_EQ(handler.performEdit(fx::kGainParamGain, 0.25), Steinberg::kResultOk);
  // Read straight after performEdit: the callback runs inside that call.
  EXPECT_EQ(edits, (std::vector<std::pair<uint32_t, double>>{{fx::kGainParamGain, 0.25}}));
  AudioFrame frame = constant(2, 64, {1.0f, 1.0f});
  std::string error;
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  EXPECT_FLOAT_EQ(frame.samples[0], 0.5f);
}

TEST(Vst3InstanceFixtures, ANewLatencyCountsAfterTheRestartItAskedFor) {
  std::mutex m;
  std::vector<std::string> reports;  // guarded by m
  Callbacks cb;
  cb.restartRequested = [&] {
    std::lock_guard<std::mutex> lock(m);
    reports.push_back("restart");
  };
  cb.latencyChanged = [&] {
    std::lock_guard<std::mutex> lock(m);
    reports.push_back("latency");
  };
  auto plugin = prepared(fx::kLatencyUid, 2, 256, cb);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->latencySamples(), fx::kLatencyDefaultSamples);
  // The plug-in learns of the new latency only with the next block, and asks for its restart from
  // inside that process call.
  plugin->setParameter(fx::kLatencyParamLatency, 0.5);
  std::string error;
  onOtherThread([&] {
    AudioFrame frame = constant(2, 64, {0.1f, 0.1f});
    EXPECT_TRUE(plugin->process(frame, error)) << error;
  });
  // Asked for from inside process; the switching off and on is the main
  // thread's, so nothing has happened yet.
  EXPECT_EQ(reports, (std::vector<std::string>{"restart", "latency"}));
  // The old value stands until the restart is done, so the latency reported matches what is still
  // being processed.
  EXPECT_EQ(plugin->latencySamples(), fx::kLatencyDefaultSamples);
  // The processing thread has been joined, so no block can run while the plug-in is switched off
  // and on. Afterwards the setting of 0.5 reads as 500 samples.
  plugin->applyRestart();
  EXPECT_EQ(plugin->latencySamples(), 500u);
  AudioFrame frame = constant(2, 64, {0.1f, 0.1f});
  EXPECT_TRUE(plugin->process(frame, error)) << error;
  EXPECT_FLOAT_EQ(frame.samples[0], 0.1f);
}

TEST(Vst3InstanceFixtures, RestartRequestsAsTheProbeSawThem) {
  int restarts = 0;
  Callbacks cb;
  cb.restartRequested = [&] { ++restarts; };
  auto probe = prepared(fx::kProbeUid, 2, 256, cb);
  ASSERT_TRUE(probe);
  Vst3ComponentHandler& handler = probe->componentHandler();
  // Marks where the calls already looked at end, starting behind those of prepare.
  size_t seen = split(probeRecord(*probe)["calls"]).size();
  // Returns the calls since the last look and moves the mark, so each call is handed out once.
  auto newCalls = [&] {
    std::vector<std::string> calls = callsAfter(*probe, seen);
    seen += calls.size();
    return calls;
  };
  using namespace Steinberg::Vst;
  // Set before the restarts so that the check on the tempo further down can show that the bus
  // change, which prepares the plug-in again, keeps it.
  probe->setTempo(90);

  // Latency: switched off and on, on the main thread.
  EXPECT_EQ(handler.restartComponent(kLatencyChanged), Steinberg::kResultOk);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(newCalls().empty()) << "carried out only when the host asks";
  probe->applyRestart();
  EXPECT_EQ(newCalls(),
            (std::vector<std::string>{"processing.off@1", "active.off@1", "active.on@1", "processing.on@1"}));
  // The first applyRestart used up the request; without a new one there is nothing to do.
  probe->applyRestart();
  EXPECT_TRUE(newCalls().empty()) << "one request, one restart";

  // Buses: arranged, set up and sized again, the tempo kept.
  handler.restartComponent(kIoChanged);
  EXPECT_EQ(restarts, 2);
  probe->applyRestart();
  EXPECT_EQ(newCalls(), (std::vector<std::string>{"processing.off@1", "active.off@1", "arrangements@1", "setup@1",
                                                  "bus.audio.in.0.on@1", "bus.audio.out.0.on@1", "bus.event.in.0.on@1",
                                                  "active.on@1", "processing.on@1"}));
  EXPECT_EQ(probe->processContext().tempo, 90.0);
  AudioFrame frame = constant(2, 64, {0.25f, 0.5f});
  std::string error;
  ASSERT_TRUE(probe->process(frame, error)) << error;
  // Index 64 is the first sample of the second channel, so both channels pass through after the
  // new arrangement.
  EXPECT_FLOAT_EQ(frame.samples[64], 0.5f);

  // A reload is not carried out: the plug-in goes on as it is.
  EXPECT_EQ(handler.restartComponent(kReloadComponent), Steinberg::kResultOk);
  // The request is answered with kResultOk all the same, but the host is not asked to restart.
  EXPECT_EQ(restarts, 2);
  probe->applyRestart();
  // The one call is the block processed above; applyRestart added none.
  EXPECT_EQ(newCalls(), (std::vector<std::string>{"process@1"}));

  // Not prepared: nothing to switch; the next prepare starts afresh.
  auto idle = create(fixture(fx::kProbeUid), cb);
  ASSERT_TRUE(idle);
  idle->componentHandler().restartComponent(kLatencyChanged);
  idle->applyRestart();
  // Only creation shows: an unprepared instance was never switched on, so it is not switched off
  // either.
  EXPECT_EQ(callsAfter(*idle, 0), (std::vector<std::string>{"initialize@1"}));
}

// A program picked inside the plug-in changes many values and asks the host
// to reread them: the client hears of each that changed, once.
TEST(Vst3Instance, ZamCompReportsTheValuesAProgramChanged) {
  constexpr uint32_t kProgram = 2;  // "Current Program"
  int asked = 0;
  Callbacks cb;
  cb.paramsChanged = [&] { ++asked; };
  auto comp = create(zam("ZamComp"), cb);
  ASSERT_TRUE(comp);
  std::string error;
  ASSERT_TRUE(comp->prepare(liveSetup(48000, 512, 2), error)) << error;
  // The values found at loading are the starting point, so a fresh instance has nothing to report.
  EXPECT_TRUE(comp->changedParameters().empty()) << "nothing changed since loading";

  ASSERT_TRUE(comp->setParameter(kProgram, 1.0));
  // The callback comes once, from within setParameter, however many values the program changed.
  EXPECT_EQ(asked, 1);
  const auto changed = comp->changedParameters();
  ASSERT_FALSE(changed.empty());
  for (const auto& [id, value] : changed) {
    EXPECT_NE(id, kProgram) << "set by the client itself";
    // Exact equality holds because the report and the list must give the same value.
    EXPECT_EQ(listedValue(*comp, id), value) << id;
  }
  EXPECT_TRUE(comp->changedParameters().empty()) << "reported once";

  // A value the client set and then was changed back by a program counts.
  constexpr uint32_t kMakeup = 8;
  ASSERT_TRUE(comp->setParameter(kMakeup, 0.9));
  // The report compares with the last value the client knew, here its own 0.9, and not with the
  // defaults. Otherwise a program that returns the makeup gain to its default would go unnoticed.
  ASSERT_TRUE(comp->setParameter(kProgram, 0.0));
  bool makeupReported = false;
  for (const auto& [id, value] : comp->changedParameters())
    if (id == kMakeup) makeupReported = value != 0.9;
  EXPECT_TRUE(makeupReported);
}

// The same sine through an instance, block after block.
std::vector<float> render(Vst3Instance& plugin, int blocks = 40) {
  // Positions start at 0 on each call, so two instances get identical input and their output can
  // be compared sample by sample.
  std::vector<float> out;
  std::string error;
  for (int block = 0; block < blocks; ++block) {
    AudioFrame frame = sine(2, 512, int64_t{block} * 512);
    EXPECT_TRUE(plugin.process(frame, error)) << error;
    out.insert(out.end(), frame.samples.begin(), frame.samples.end());
  }
  return out;
}

// The program's values reach the processor too: it sounds as the preset set
// by hand does, and saves it, not as a default instance does.
TEST(Vst3Instance, ZamCompPlaysAndSavesTheProgramItWasSetTo) {
  constexpr uint32_t kProgram = 2;  // "Current Program"
  std::string error;
  // A refused prepare is recorded, but the instance is returned all the same; null comes back only
  // when creation failed.
  auto load = [&] {
    auto comp = create(zam("ZamComp"));
    if (comp && !comp->prepare(liveSetup(48000, 512, 2), error)) ADD_FAILURE() << error;
    return comp;
  };
  // Three instances with one history: one gets the program, one the same values set singly, and
  // one stays at its defaults.
  auto comp = load();
  auto byHand = load();
  auto plain = load();
  ASSERT_TRUE(comp && byHand && plain);
  ASSERT_TRUE(comp->setParameter(kProgram, 1.0));
  // The program parameter itself is not among these, since the client set it. That lets the second
  // instance reach the same sound without choosing a program.
  const auto preset = comp->changedParameters();
  ASSERT_EQ(preset.size(), 6u);
  for (const auto& [id, value] : preset) ASSERT_TRUE(byHand->setParameter(id, value));

  const std::vector<float> heard = render(*comp);
  EXPECT_GT(rmsDifference(heard, render(*plain)), 0.01) << "the program is not heard";
  // Exact equality is possible because both instances were loaded alike and have processed the
  // same blocks.
  EXPECT_EQ(heard, render(*byHand));

  std::vector<uint8_t> saved;
  ASSERT_TRUE(comp->getState(saved, error)) << error;
  // Both are new, so neither brings an envelope or filter history from earlier blocks into the
  // comparison.
  auto restored = load();
  auto again = load();
  ASSERT_TRUE(restored && again);
  ASSERT_TRUE(restored->setState(saved, error)) << error;
  // The tolerance allows for the rounding to float on the way through the saved settings.
  for (const auto& [id, value] : preset) EXPECT_NEAR(*listedValue(*restored, id), value, 1e-6) << id;
  for (const auto& [id, value] : preset) ASSERT_TRUE(again->setParameter(id, value));
  EXPECT_EQ(render(*restored), render(*again));
}

// One way for a program to be chosen, with the program's index in the fixture's table of levels.
struct ProgramCase {
  const char* name;
  bool byThePlugin;  // picked on the controller's own thread, else set by the client
  int program;
};

class Vst3Programs : public ::testing::TestWithParam<ProgramCase> {};

// Values the controller changes itself reach the processor and the saved
// state as the client's own edits do, and win over an edit made before.
TEST_P(Vst3Programs, ValuesAProgramChangedAreHeardAndSaved) {
  const ProgramCase c = GetParam();
  const double level = fx::kProgramsLevels[c.program];
  std::mutex m;
  std::condition_variable cv;
  int asked = 0;  // guarded by m
  Callbacks cb;
  // May run on the controller's own thread, hence the lock. What it captures is declared before
  // the instance and so outlives it.
  cb.paramsChanged = [&] {
    std::lock_guard<std::mutex> lock(m);
    ++asked;
    cv.notify_all();
  };
  auto load = [&](Callbacks callbacks) {
    auto plugin = create(fixture(fx::kProgramsUid, fx::kProgramsBundle), std::move(callbacks));
    std::string error;
    if (plugin && !plugin->prepare(liveSetup(48000, 64, 2), error)) ADD_FAILURE() << error;
    return plugin;
  };
  // Returns the last sample of the second channel, index 31 of 2 * 16, for an input of ones: twice
  // the level.
  auto factor = [](Vst3Instance& plugin) {
    AudioFrame frame = constant(2, 16, {1.0f, 1.0f});
    std::string error;
    EXPECT_TRUE(plugin.process(frame, error)) << error;
    return frame.samples[31];
  };
  auto plugin = load(cb);
  ASSERT_TRUE(plugin);
  // This edit is still waiting when the program changes the level. The program is newer and must
  // win, or the factor would be 1.8.
  ASSERT_TRUE(plugin->setParameter(fx::kProgramsParamLevel, 0.9));
  if (c.byThePlugin) {
    ASSERT_TRUE(plugin->setParameter(fx::kProgramsParamPickLater, 1.0));
    std::unique_lock<std::mutex> lock(m);
    // The condition is tested before waiting, so a report that came in earlier is not missed. The
    // 10 s only limit a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked > 0; }));
    // Released before the next calls into the plug-in, since a callback from within them would
    // wait for the same mutex.
    lock.unlock();
    // What the host does on that request, later, on its main thread.
    const auto changed = plugin->changedParameters();
    EXPECT_NE(std::find(changed.begin(), changed.end(), std::make_pair(fx::kProgramsParamLevel, level)), changed.end());
  } else {
    // The program index is normalized over count - 1 steps: with three programs, index 1 would be
    // 0.5. Braces make the divisor a double, so the division is not cut to a whole number.
    ASSERT_TRUE(plugin->setParameter(fx::kProgramsParamProgram, c.program / double{fx::kProgramsCount - 1}));
  }
  EXPECT_FLOAT_EQ(factor(*plugin), static_cast<float>(2 * level));

  std::vector<uint8_t> saved;
  std::string error;
  ASSERT_TRUE(plugin->getState(saved, error)) << error;
  // This fixture stores its level where the gain fixture stores its gain, so the same helper reads
  // it.
  EXPECT_DOUBLE_EQ(gainInState(*decodeState(saved, error)), level);
  auto restored = load({});
  ASSERT_TRUE(restored);
  ASSERT_TRUE(restored->setState(saved, error)) << error;
  EXPECT_EQ(listedValue(*restored, fx::kProgramsParamLevel), level);
  EXPECT_FLOAT_EQ(factor(*restored), static_cast<float>(2 * level));
}

// The two cases choose different programs, the second and the last, so each also checks a level of
// its own.
INSTANTIATE_TEST_SUITE_P(Fixture, Vst3Programs,
                         ::testing::Values(ProgramCase{"SetByTheClient", false, 1},
                                           ProgramCase{"PickedByThePluginItself", true, fx::kProgramsCount - 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Vst3InstanceFixtures, ChangesToIdsNoControllerListsStillArrive) {
  std::string error;
  // Without a controller every id is unlisted; far more than the pool of
  // unlisted slots are set between two blocks, and each arrives once.
  auto probe = prepared(fx::kProbeUid);
  ASSERT_TRUE(probe);
  // Three times the pool and 5 more, so the slots cannot hold all ids at once and the total is no
  // multiple of the pool.
  constexpr uint32_t kIds = 3 * Vst3ParameterSlots::kUnlistedSlots + 5;
  for (uint32_t id = 1; id <= kIds; ++id) ASSERT_TRUE(probe->setParameter(id, 0.5));
  AudioFrame frame = constant(2, 16, {0, 0});
  ASSERT_TRUE(probe->process(frame, error)) << error;
  // The probe counts the parameters that came with the block: one for each id, none lost and none
  // twice.
  EXPECT_EQ(probeRecord(*probe)["queues"], std::to_string(kIds));

  // The plug-in's own edits of unlisted ids reach the processor as well.
  EXPECT_EQ(probe->componentHandler().performEdit(4242, 0.125), Steinberg::kResultOk);
  EXPECT_EQ(probe->componentHandler().performEdit(4242, 0.25), Steinberg::kResultOk);
  ASSERT_TRUE(probe->process(frame, error)) << error;
  // Two edits of one id between two blocks arrive as a single point with the later value.
  EXPECT_EQ(probeRecord(*probe)["points"], "4242@0:0.25");
}

TEST(Vst3InstanceFixtures, EditsFromThePluginsOwnThreadReachCallbackAndProcessor) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, double>> seen;  // guarded by m
  Callbacks cb;
  // Runs on the plug-in's own thread while the test thread waits, so `seen` is touched only under
  // the lock.
  cb.paramChanged = [&](uint32_t id, double v) {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(id, v);
    cv.notify_all();
  };
  auto plugin = prepared(fx::kEditThreadUid, 2, 256, cb);
  ASSERT_TRUE(plugin);
  // Sets off the burst of edits from the plug-in's thread; the call itself does not wait for them.
  plugin->setParameter(fx::kEditThreadParamTrigger, 1.0);
  {
    std::unique_lock<std::mutex> lock(m);
    // Waits for the complete burst, so that the last entry really is the final edit. The lock ends
    // with this scope, before process is called.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= fx::kEditThreadBurst; }));
    EXPECT_EQ(seen.back(), (std::pair<uint32_t, double>{fx::kEditThreadParamLevel, fx::kEditThreadFinalLevel}));
  }
  AudioFrame frame = constant(2, 64, {1.0f, 1.0f});
  std::string error;
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  // The processor must hold the last value of the burst. This fixture multiplies by its level
  // directly, without the factor 2 of the gain.
  EXPECT_FLOAT_EQ(frame.samples[0], static_cast<float>(fx::kEditThreadFinalLevel));
}

// An endless tail is reported as 10 s at the current rate: 480000 samples at 48 kHz and 441000 at
// 44.1 kHz. The fixture with a long tail comes out at 1440000 samples, 30 s at 48 kHz.
TEST(Vst3InstanceFixtures, TailsAreBounded) {
  auto infinite = create(fixture(fx::kInfiniteTailUid));
  ASSERT_TRUE(infinite);
  EXPECT_EQ(infinite->tailSamples(), 480000u);  // before prepare: 48 kHz
  std::string error;
  ASSERT_TRUE(infinite->prepare(liveSetup(44100, 256, 2), error));
  EXPECT_EQ(infinite->tailSamples(), 441000u);
  auto longTail = prepared(fx::kLongTailUid);
  ASSERT_TRUE(longTail);
  EXPECT_EQ(longTail->tailSamples(), 1440000u);
}

}  // namespace
}  // namespace kelp::bridge
