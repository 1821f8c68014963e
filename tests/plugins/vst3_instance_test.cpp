#include "plugins/vst3_instance.h"

#include "formats/state_blob.h"
#include "plugins/vst3_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

PluginDescriptor zam(const std::string& bundle) {
  std::string error;
  const auto found = scanVst3Module("/usr/lib/vst3/" + bundle + ".vst3", error);
  EXPECT_EQ(found.size(), 1u) << bundle << ": " << error;
  return found.empty() ? PluginDescriptor{} : found[0];
}

std::unique_ptr<Vst3Instance> create(const PluginDescriptor& d, Callbacks cb = {}) {
  std::string error;
  auto instance = Vst3Instance::create(d, std::move(cb), error);
  EXPECT_TRUE(instance) << d.path << ": " << error;
  return instance;
}

AudioFrame sine(uint16_t channels, uint32_t frames, int64_t position = 0) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  f.samplePosition = position;
  f.samples.resize(size_t{channels} * frames);
  for (uint16_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(position + i) / 48000.0;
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

  std::vector<uint8_t> before;
  ASSERT_TRUE(plugin->getState(before, error)) << error;
  ASSERT_TRUE(decodeState(before, error)) << error;

  EXPECT_TRUE(plugin->setParameter(c.param, c.value));
  double outRms = 0, diff = 0;
  for (int block = 0; block < 40; ++block) {
    AudioFrame frame = sine(2, 512, block * 512);
    const std::vector<float> input = frame.samples;
    ASSERT_TRUE(plugin->process(frame, error)) << error;
    ASSERT_EQ(frame.samples.size(), input.size());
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
  EXPECT_EQ(restored, before);

  // And into a fresh instance of the same plug-in.
  auto other = create(zam(c.bundle));
  ASSERT_TRUE(other);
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
  EXPECT_FALSE(error.empty());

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
  const AudioFrame untouched = frame;
  std::string error;
  EXPECT_FALSE(plugin->process(frame, error));
  EXPECT_EQ(error, "The plugin is not prepared.");
  EXPECT_EQ(frame, untouched);

  ASSERT_TRUE(plugin->prepare(44100, 64, 2, error)) << error;
  EXPECT_TRUE(plugin->process(frame, error)) << error;
  AudioFrame big = sine(2, 65);
  const AudioFrame bigCopy = big;
  EXPECT_FALSE(plugin->process(big, error));
  EXPECT_EQ(error, "Block larger than the prepared size.");
  EXPECT_EQ(big, bigCopy);

  // A second prepare replaces the first; editor windows are not available.
  ASSERT_TRUE(plugin->prepare(96000, 128, 1, error)) << error;
  AudioFrame mono = sine(1, 128);
  EXPECT_TRUE(plugin->process(mono, error)) << error;
  EXPECT_FALSE(plugin->openEditor("ZamComp", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(plugin->editorOpen());
}

}  // namespace
}  // namespace kelp::bridge
