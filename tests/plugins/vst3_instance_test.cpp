/*
 * Drives Vst3Instance through creation, prepare, process, saved state and callbacks, first with
 * the Zam effects installed under /usr/lib/vst3 and then with fixture plug-ins built for the
 * tests. Helpers find or describe a plug-in, create it and, for most fixture tests, prepare it at
 * 48 kHz. Audio travels in AudioFrame objects that hold one channel after the other and are
 * processed in place, so a test that needs the input afterwards copies it first. Parameter changes
 * are checked through the next processed block or through the decoded state.
 */
#include "plugins/vst3_instance.h"

#include "formats/state_blob.h"
#include "plugins/vst3_discovery.h"
#include "fixtures/fixture_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

// Scans one installed bundle and expects exactly one plug-in in it. On failure the test is marked
// failed but goes on with an empty descriptor, because gtest's ASSERT macros cannot be used in a
// function that returns a value.
PluginDescriptor zam(const std::string& bundle) {
  std::string error;
  const auto found = scanVst3Module("/usr/lib/vst3/" + bundle + ".vst3", error);
  EXPECT_EQ(found.size(), 1u) << bundle << ": " << error;
  return found.empty() ? PluginDescriptor{} : found[0];
}

// May return null after recording the failure, so callers assert on the result before using it.
std::unique_ptr<Vst3Instance> create(const PluginDescriptor& d, Callbacks cb = {}) {
  std::string error;
  auto instance = Vst3Instance::create(d, std::move(cb), error);
  EXPECT_TRUE(instance) << d.path << ": " << error;
  return instance;
}

// Each channel gets its own pitch, 220 Hz for the first and 330 Hz for the second, so mixed-up
// channels would differ. The time base is 48 kHz whatever rate the plug-in was prepared with.
// Passing the running sample position keeps the wave continuous from block to block.
AudioFrame sine(uint16_t channels, uint32_t frames, int64_t position = 0) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  f.samplePosition = position;
  f.samples.resize(size_t{channels} * frames);
  for (uint16_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(position + i) / 48000.0;
      // Channel c starts at c * frames: with 512 frames, the second channel fills samples 512 to
      // 1023.
      f.samples[c * frames + i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t));
    }
  }
  return f;
}

double rms(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double{x} * x;
  return v.empty() ? 0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// Needs b to be at least as long as a; the caller asserts equal sizes first.
double rmsDifference(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> d(a.size());
  for (size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return rms(d);
}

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
  ASSERT_TRUE(plugin->prepare(48000, 512, 2, error)) << error;
  const auto params = plugin->parameters();
  ASSERT_FALSE(params.empty());
  EXPECT_TRUE(std::any_of(params.begin(), params.end(), [&](const ParamInfo& p) { return p.id == c.param; }));

  // Taken before any change, as the settings to return to later.
  std::vector<uint8_t> before;
  ASSERT_TRUE(plugin->getState(before, error)) << error;
  ASSERT_TRUE(decodeState(before, error)) << error;

  EXPECT_TRUE(plugin->setParameter(c.param, c.value));
  double outRms = 0, diff = 0;
  // 40 blocks of 512 frames are about 0.43 s at 48 kHz. Only the second half is measured, which
  // gives smoothed gains and delayed or reverberated sound time to arrive.
  for (int block = 0; block < 40; ++block) {
    AudioFrame frame = sine(2, 512, block * 512);
    // process overwrites the frame, so the dry signal has to be kept for the comparison.
    const std::vector<float> input = frame.samples;
    ASSERT_TRUE(plugin->process(frame, error)) << error;
    ASSERT_EQ(frame.samples.size(), input.size());
    if (block >= 20) {
      outRms += rms(frame.samples);
      diff += rmsDifference(frame.samples, input);
    }
  }
  // The sums cover blocks 20 to 39, so dividing by 20 gives the mean per block. For scale, the
  // input sine of amplitude 0.3 has an RMS of about 0.21.
  EXPECT_GT(outRms / 20, 0.01) << "no signal out";
  EXPECT_GT(diff / 20, 0.01) << "the effect left the signal unchanged";

  std::vector<uint8_t> changed;
  ASSERT_TRUE(plugin->getState(changed, error)) << error;
  // Without this difference, the comparison after restoring would pass even if setState did
  // nothing.
  EXPECT_NE(changed, before) << "the saved settings do not show the change";
  ASSERT_TRUE(plugin->setState(before, error)) << error;
  std::vector<uint8_t> restored;
  ASSERT_TRUE(plugin->getState(restored, error)) << error;
  EXPECT_EQ(restored, before);

  // And into a fresh instance of the same plug-in.
  auto other = create(zam(c.bundle));
  ASSERT_TRUE(other);
  // This instance is never prepared: loading and saving settings has to work without it.
  ASSERT_TRUE(other->setState(changed, error)) << error;
  std::vector<uint8_t> copied;
  ASSERT_TRUE(other->getState(copied, error));
  EXPECT_EQ(copied, changed);
}

INSTANTIATE_TEST_SUITE_P(Debian, ZamPlugins,
                         ::testing::Values(ZamCase{"ZamComp", 8, 1.0},     // makeup gain up
                                           ZamCase{"ZamEQ2", 13, 1.0},     // master gain up
                                           ZamCase{"ZamDelay", 9, 1.0},    // all wet
                                           ZamCase{"ZamVerb", 4, 1.0}),    // all wet
                         [](const auto& info) { return std::string(info.param.bundle); });

TEST(Vst3Instance, CreateRefusals) {
  const PluginDescriptor comp = zam("ZamComp");
  struct Case {
    std::string path, uid, error;
  };
  // An id of 31 or 33 characters is reported as invalid. One of 32 characters gets the message
  // about not starting, both when it is well-formed hex that matches no plug-in and when its last
  // character is no hex digit.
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
  // Only the presence of a message is required here, not its wording.
  EXPECT_FALSE(error.empty());

  // A lower-case id must find the same plug-in, and the descriptor must keep the spelling it was
  // given instead of a normalised one.
  PluginDescriptor lower = comp;
  std::transform(lower.uid.begin(), lower.uid.end(), lower.uid.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto plugin = create(lower);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->descriptor().uid, lower.uid);
}

TEST(Vst3Instance, ProcessNeedsPrepareAndRespectsTheBlockLimit) {
  auto plugin = create(zam("ZamComp"));
  ASSERT_TRUE(plugin);
  AudioFrame frame = sine(2, 64);
  // A refused block must come back exactly as it went in, samples and other fields alike.
  const AudioFrame untouched = frame;
  std::string error;
  EXPECT_FALSE(plugin->process(frame, error));
  EXPECT_EQ(error, "The plugin is not prepared.");
  EXPECT_EQ(frame, untouched);

  ASSERT_TRUE(plugin->prepare(44100, 64, 2, error)) << error;
  EXPECT_TRUE(plugin->process(frame, error)) << error;
  // One frame more than the 64 just prepared.
  AudioFrame big = sine(2, 65);
  const AudioFrame bigCopy = big;
  EXPECT_FALSE(plugin->process(big, error));
  EXPECT_EQ(error, "Block larger than the prepared size.");
  EXPECT_EQ(big, bigCopy);

  // A second prepare replaces the first; editor windows are not available.
  ASSERT_TRUE(plugin->prepare(96000, 128, 1, error)) << error;
  // 128 frames would break the earlier limit of 64, so success here shows that the new limit is in
  // force.
  AudioFrame mono = sine(1, 128);
  EXPECT_TRUE(plugin->process(mono, error)) << error;
  EXPECT_FALSE(plugin->openEditor("ZamComp", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(plugin->editorOpen());
}


namespace fx = fixtures;

// Builds the descriptor by hand, without a scan. Only format, id and path are filled in, which is
// all these tests need to create an instance.
PluginDescriptor fixture(const char* uid, const char* bundle = fx::kEffectsBundle) {
  PluginDescriptor d;
  d.format = "vst3";
  d.uid = uid;
  d.path = std::string(KELP_TEST_VST3_DIR) + "/" + bundle + ".vst3";
  return d;
}

// Creates a fixture and prepares it at 48 kHz. Returns null if either step fails, with the failure
// already recorded, so callers assert on the result.
std::unique_ptr<Vst3Instance> prepared(const char* uid, uint16_t channels = 2, uint32_t maxBlock = 256,
                                       Callbacks cb = {}) {
  auto plugin = create(fixture(uid), std::move(cb));
  std::string error;
  if (plugin && !plugin->prepare(48000, maxBlock, channels, error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return plugin;
}

AudioFrame constant(uint16_t channels, uint32_t frames, std::vector<float> perChannel) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  // One run of equal samples per channel: {0.5, -0.25} with 64 frames puts 0.5 in samples 0 to 63
  // and -0.25 in 64 to 127. at() throws if there are fewer values than channels.
  for (uint16_t c = 0; c < channels; ++c) f.samples.insert(f.samples.end(), frames, perChannel.at(c));
  return f;
}

// Saves and decodes the current settings. On failure it returns an empty blob, which gainInState
// turns into -1, so the test reports a wrong number instead of reading past the end.
StateBlob stateOf(Vst3Instance& plugin) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(plugin.getState(bytes, error)) << error;
  auto blob = decodeState(bytes, error);
  EXPECT_TRUE(blob) << error;
  return blob ? *blob : StateBlob{};
}

// The gain is a double at byte 4 of the component state, hence the minimum of 12 bytes. memcpy is
// used because that offset need not be aligned for a double. -1 lies outside the range of a gain
// and marks a state that is too short.
double gainInState(const StateBlob& blob) {
  double gain = -1;
  if (blob.component.size() >= 12) std::memcpy(&gain, blob.component.data() + 4, sizeof gain);
  return gain;
}

TEST(Vst3InstanceFixtures, GainParametersAreListedInOrderWithoutReadOnlyOnes) {
  auto gain = create(fixture(fx::kGainUid));
  ASSERT_TRUE(gain);
  const auto params = gain->parameters();
  std::vector<uint32_t> ids;
  for (const auto& p : params) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{fx::kGainParamGain, fx::kGainParamBypass, fx::kGainParamFailControllerState,
                                        fx::kGainParamHiddenTrim}));
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params[0].name, "Gain");
  EXPECT_EQ(params[0].units, fx::kGainUnitsUtf8);
  EXPECT_DOUBLE_EQ(params[0].defaultValue, 0.5);
  // A step count of 1 means a switch with two positions.
  EXPECT_EQ(params[1].steps, 1);
}

TEST(Vst3InstanceFixtures, ParameterValuesAreClampedAndTheLastOneWins) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
  struct Case {
    std::vector<double> values;  // set before one block
    float factor;                // output / input = 2 x gain
  };
  // The order matters, because the cases share one instance. 1.7 is clamped to 1, giving factor 2,
  // and -0.2 to 0, giving silence. Of 0.9, 0.1 and 0.25 the last counts, giving 0.5. The empty
  // case sets nothing and expects that 0.5 to persist.
  const std::vector<Case> cases = {{{1.7}, 2.0f}, {{-0.2}, 0.0f}, {{0.9, 0.1, 0.25}, 0.5f}, {{}, 0.5f}};
  std::string error;
  for (const Case& c : cases) {
    for (double v : c.values) EXPECT_TRUE(gain->setParameter(fx::kGainParamGain, v));
    AudioFrame frame = constant(2, 64, {0.5f, -0.25f});
    ASSERT_TRUE(gain->process(frame, error)) << error;
    EXPECT_FLOAT_EQ(frame.samples[0], 0.5f * c.factor);
    // The last sample of the second channel, together with the first sample of the first, shows
    // that the value holds for both channels from start to end of the block.
    EXPECT_FLOAT_EQ(frame.samples[64 + 63], -0.25f * c.factor);
  }
  // An id the instance does not know is still passed on.
  EXPECT_TRUE(gain->setParameter(12345, 0.5));
}

TEST(Vst3InstanceFixtures, GetStateFlushesPendingChangesFirst) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
  EXPECT_DOUBLE_EQ(gainInState(stateOf(*gain)), 0.5);
  // No block is processed between this change and the save, so getState itself has to deliver the
  // value to the processor.
  gain->setParameter(fx::kGainParamGain, 0.75);
  EXPECT_DOUBLE_EQ(gainInState(stateOf(*gain)), 0.75);

  // Unprepared, the values cannot reach the processor and are dropped.
  auto idle = create(fixture(fx::kGainUid));
  ASSERT_TRUE(idle);
  idle->setParameter(fx::kGainParamGain, 0.75);
  EXPECT_DOUBLE_EQ(gainInState(stateOf(*idle)), 0.5);
}

TEST(Vst3InstanceFixtures, StateRoundTripAndRefusals) {
  auto gain = prepared(fx::kGainUid);
  ASSERT_TRUE(gain);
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
  // Processing shows that the loaded gain reaches the audio and not just the saved bytes: 1.0 x 2
  // x 0.3 = 0.6.
  AudioFrame frame = constant(2, 16, {1.0f, 1.0f});
  ASSERT_TRUE(other->process(frame, error));
  EXPECT_FLOAT_EQ(frame.samples[0], 0.6f);

  // Two kinds of refusal follow. Three stray bytes are no container at all and fail in decoding,
  // while the next blob is a proper container whose contents the plug-in itself turns down.
  EXPECT_FALSE(other->setState({1, 2, 3}, error));
  EXPECT_EQ(error, "plugin state is not a KELP Plugin Bridge state");
  StateBlob foreign{{'N', 'O', 'P', 'E'}, {}};
  EXPECT_FALSE(other->setState(encodeState(foreign), error));
  EXPECT_EQ(error, "The plugin rejected the saved settings.");

  // A controller that cannot save still leaves a usable container.
  gain->setParameter(fx::kGainParamFailControllerState, 1.0);
  // Saving still succeeds and keeps the 16 component bytes; only the controller part is empty. The
  // switch set above takes effect because saving delivers pending changes first.
  const StateBlob partial = stateOf(*gain);
  EXPECT_EQ(partial.component.size(), 16u);
  EXPECT_TRUE(partial.controller.empty());
}

TEST(Vst3InstanceFixtures, PrepareRefusals) {
  std::string error;
  // Creation succeeds; the sample format only matters once prepare is called.
  auto only64 = create(fixture(fx::kOnly64Uid));
  ASSERT_TRUE(only64);
  EXPECT_FALSE(only64->prepare(48000, 256, 2, error));
  EXPECT_EQ(error, "This plugin only supports 64-bit audio, which the bridge does not send yet.");

  auto gain = create(fixture(fx::kGainUid));
  ASSERT_TRUE(gain);
  EXPECT_FALSE(gain->prepare(fx::kGainMaxSampleRate * 2, 256, 2, error));
  EXPECT_EQ(error, "The plugin refused the sample rate or block size.");
  // The refused prepare must not leave the instance half prepared, so process answers as if
  // prepare had never been called.
  AudioFrame frame = constant(2, 16, {0.1f, 0.1f});
  EXPECT_FALSE(gain->process(frame, error));
  EXPECT_EQ(error, "The plugin is not prepared.");
  // A failed prepare leaves it usable for a good one.
  ASSERT_TRUE(gain->prepare(48000, 256, 1, error)) << error;
  AudioFrame mono = constant(1, 16, {0.1f});
  EXPECT_TRUE(gain->process(mono, error)) << error;
}

TEST(Vst3InstanceFixtures, ChannelsAreMatchedByIndex) {
  std::string error;
  auto mono = prepared(fx::kMonoOutUid);
  ASSERT_TRUE(mono);
  // Stereo in, mono out: the mean lands in both frame channels.
  AudioFrame stereo = constant(2, 32, {0.5f, 0.25f});
  ASSERT_TRUE(mono->process(stereo, error)) << error;
  // (0.5 + 0.25) / 2 = 0.375. Sample 32 is the first of the second channel.
  EXPECT_FLOAT_EQ(stereo.samples[0], 0.375f);
  EXPECT_FLOAT_EQ(stereo.samples[32], 0.375f);
  // A mono frame feeds its one channel to both inputs.
  AudioFrame single = constant(1, 32, {0.5f});
  ASSERT_TRUE(mono->process(single, error)) << error;
  // Both inputs get 0.5, so the mean is 0.5 again. Had the second input been left silent, it would
  // be 0.25.
  EXPECT_FLOAT_EQ(single.samples[31], 0.5f);

  auto silent = prepared(fx::kNoOutputUid);
  ASSERT_TRUE(silent);
  AudioFrame frame = constant(2, 32, {0.5f, 0.5f});
  ASSERT_TRUE(silent->process(frame, error)) << error;
  // With no output to copy from, the frame is cleared; the input must not leak through as if it
  // were the result.
  EXPECT_EQ(frame.samples, std::vector<float>(64, 0.0f));
}

TEST(Vst3InstanceFixtures, InstrumentRendersNotesAtTheirOffsetsAndGetsAtMost1024Events) {
  std::string error;
  auto synth = prepared(fx::kSineSynthUid, 2, 512);
  ASSERT_TRUE(synth);
  AudioFrame frame = constant(2, 256, {0.9f, 0.9f});  // input is ignored: no audio inputs
  // The first number is the frame offset within the block. The note starts at 100 and ends at 200,
  // so samples 0 to 99 and 200 to 255 must be silent.
  frame.events.push_back({100, 1, 0, 69, 127});
  frame.events.push_back({200, 0, 0, 69, 0});
  ASSERT_TRUE(synth->process(frame, error)) << error;
  for (uint32_t i = 0; i < 100; ++i) ASSERT_FLOAT_EQ(frame.samples[i], 0.0f) << i;
  EXPECT_NEAR(frame.samples[100], fx::kSynthAmplitude, 1e-5);
  EXPECT_NEAR(frame.samples[256 + 100], fx::kSynthAmplitude, 1e-5);
  for (uint32_t i = 200; i < 256; ++i) ASSERT_FLOAT_EQ(frame.samples[i], 0.0f) << i;

  AudioFrame crowded = constant(2, 512, {0, 0});
  // The remainder keeps each offset inside the 512-frame block, so the offsets run through 0 to
  // 511 repeatedly rather than in ascending order.
  for (uint32_t i = 0; i < 1500; ++i) crowded.events.push_back({i % 512, 1, 0, 60, 10});
  ASSERT_TRUE(synth->process(crowded, error)) << error;
  const StateBlob state = stateOf(*synth);
  ASSERT_EQ(state.component.size(), 8u);
  uint32_t received = 0;
  // The synth's component state is 8 bytes, with its count of received events in the last four.
  // 1024 means that 476 of the 1500 did not get through.
  std::memcpy(&received, state.component.data() + 4, 4);
  EXPECT_EQ(received, 1024u);
}

TEST(Vst3InstanceFixtures, ResetFlagAndResetClearHeldNotes) {
  auto synth = create(fixture(fx::kSineSynthUid));
  ASSERT_TRUE(synth);
  synth->reset();  // not prepared: nothing to clear, nothing breaks
  std::string error;
  ASSERT_TRUE(synth->prepare(48000, 128, 2, error)) << error;
  // Processes one more block without events and tells whether the note still sounds. Each call
  // moves the synth on by a block, so the order of the checks below matters.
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
  // The flag has to silence the note within the very block that carries it.
  EXPECT_FALSE(held(kFrameReset));
  // The frame now holds the synth's earlier output, which does no harm because the synth has no
  // audio inputs; its event starts the note anew.
  ASSERT_TRUE(synth->process(on, error));
  EXPECT_TRUE(held(0));
  synth->reset();
  EXPECT_FALSE(held(0));
}

TEST(Vst3InstanceFixtures, TempoAndMusicalPosition) {
  auto plugin = create(fixture(fx::kPassThroughUid));
  ASSERT_TRUE(plugin);
  plugin->setTempo(90);
  std::string error;
  ASSERT_TRUE(plugin->prepare(48000, 256, 2, error)) << error;
  EXPECT_EQ(plugin->processContext().tempo, 120.0) << "prepare resets the tempo";
  EXPECT_EQ(plugin->processContext().state, 0x2402u);
  // Zero, negative and NaN tempos are ignored, so the 120 set by prepare stays.
  for (double ignored : {0.0, -5.0, std::nan("")}) plugin->setTempo(ignored);
  EXPECT_EQ(plugin->processContext().tempo, 120.0);
  plugin->setTempo(140);
  AudioFrame frame = constant(2, 64, {0, 0});
  frame.samplePosition = 96000;  // two seconds
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  EXPECT_EQ(plugin->processContext().projectTimeSamples, 96000);
  EXPECT_EQ(plugin->processContext().continousTimeSamples, 96000);
  // The musical position counts quarter notes: 2 s x 140 / 60 is about 4.67.
  EXPECT_DOUBLE_EQ(plugin->processContext().projectTimeMusic, 2.0 * 140 / 60);
}

TEST(Vst3InstanceFixtures, ComponentHandlerAnswersOnlyItsOwnInterfaces) {
  // The callbacks write to these variables by reference, so they are declared before the plug-in
  // and outlive it. The handler is called on the test's own thread here, so no lock is needed.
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
  // obj still holds the pointer from the successful query, so finding null afterwards proves that
  // the refusal cleared it.
  EXPECT_EQ(handler.queryInterface(Steinberg::Vst::IEditController::iid, &obj), Steinberg::kNoInterface);
  EXPECT_EQ(obj, nullptr);

  // The flags are bits that may come combined. Only the latency bit triggers the report; the I/O
  // bit is in both calls and does not cause one by itself.
  handler.restartComponent(Steinberg::Vst::kParamValuesChanged | Steinberg::Vst::kIoChanged);
  EXPECT_EQ(latencyReports, 0);
  handler.restartComponent(Steinberg::Vst::kLatencyChanged | Steinberg::Vst::kIoChanged);
  EXPECT_EQ(latencyReports, 1);

  // An edit from the plug-in is reported as sent and reaches the processor.
  EXPECT_EQ(handler.performEdit(fx::kGainParamGain, 0.25), Steinberg::kResultOk);
  EXPECT_EQ(edits, (std::vector<std::pair<uint32_t, double>>{{fx::kGainParamGain, 0.25}}));
  AudioFrame frame = constant(2, 64, {1.0f, 1.0f});
  std::string error;
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  // The edit was never passed to setParameter, yet the next block uses it: 1.0 x 2 x 0.25 = 0.5.
  EXPECT_FLOAT_EQ(frame.samples[0], 0.5f);
}

TEST(Vst3InstanceFixtures, LatencyChangeReachesTheCallback) {
  std::atomic<int> reports{0};
  Callbacks cb;
  cb.latencyChanged = [&] { ++reports; };
  auto plugin = prepared(fx::kLatencyUid, 2, 256, cb);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->latencySamples(), fx::kLatencyDefaultSamples);
  plugin->setParameter(fx::kLatencyParamLatency, 0.5);
  AudioFrame frame = constant(2, 64, {0.1f, 0.1f});
  std::string error;
  // Nothing waits after this block, so the new latency and its single report must both be there
  // when process returns.
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  EXPECT_EQ(plugin->latencySamples(), 500u);
  EXPECT_EQ(reports.load(), 1);
}

TEST(Vst3InstanceFixtures, EditsFromThePluginsOwnThreadReachCallbackAndProcessor) {
  // Declared before the plug-in so that they are still alive if its thread calls back while it is
  // being destroyed.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, double>> seen;  // guarded by m
  Callbacks cb;
  cb.paramChanged = [&](uint32_t id, double v) {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(id, v);
    cv.notify_all();
  };
  auto plugin = prepared(fx::kEditThreadUid, 2, 256, cb);
  ASSERT_TRUE(plugin);
  plugin->setParameter(fx::kEditThreadParamTrigger, 1.0);
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate is checked before sleeping, so a burst that finished before this point is not
    // missed. Ten seconds only bound a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= fx::kEditThreadBurst; }));
    EXPECT_EQ(seen.back(), (std::pair<uint32_t, double>{fx::kEditThreadParamLevel, fx::kEditThreadFinalLevel}));
  }
  // The lock is released before processing, so a callback made during this block could still take
  // the mutex.
  AudioFrame frame = constant(2, 64, {1.0f, 1.0f});
  std::string error;
  ASSERT_TRUE(plugin->process(frame, error)) << error;
  // With an input of 1.0 the output equals the level itself, so this shows that the last edit of
  // the burst won.
  EXPECT_FLOAT_EQ(frame.samples[0], static_cast<float>(fx::kEditThreadFinalLevel));
}

TEST(Vst3InstanceFixtures, TailsAreBounded) {
  auto infinite = create(fixture(fx::kInfiniteTailUid));
  ASSERT_TRUE(infinite);
  // An endless tail is reported as ten seconds at the current rate: 10 x 48000 = 480000 here, and
  // 10 x 44100 = 441000 after the prepare below.
  EXPECT_EQ(infinite->tailSamples(), 480000u);  // before prepare: 48 kHz
  std::string error;
  ASSERT_TRUE(infinite->prepare(44100, 256, 2, error));
  EXPECT_EQ(infinite->tailSamples(), 441000u);
  auto longTail = prepared(fx::kLongTailUid);
  ASSERT_TRUE(longTail);
  // A long but finite tail gets more room: 1440000 samples are 30 seconds at 48 kHz.
  EXPECT_EQ(longTail->tailSamples(), 1440000u);
}

}  // namespace
}  // namespace kelp::bridge
