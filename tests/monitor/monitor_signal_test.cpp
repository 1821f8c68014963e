#include "monitor/monitor_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace kelp {
namespace {

struct GainCase {
  double db;
  float linear;
};

class GainFromDb : public testing::TestWithParam<GainCase> {};

TEST_P(GainFromDb, LinearGain) {
  EXPECT_NEAR(gainFromDb(GetParam().db), GetParam().linear, 1e-4);
  // The tolerance above would accept a gain of 0.00005, which still lets sound through, so zero is
  // compared exactly.
  if (GetParam().linear == 0.0F) {
    EXPECT_EQ(gainFromDb(GetParam().db), 0.0F) << "silence must be exact";
  }
}

INSTANTIATE_TEST_SUITE_P(Values, GainFromDb,
                         testing::Values(GainCase{-60.0, 0.0F}, GainCase{-200.0, 0.0F},
                                         GainCase{-std::numeric_limits<double>::infinity(), 0.0F},
                                         GainCase{std::numeric_limits<double>::quiet_NaN(), 0.0F},
                                         // Just above the floor is a faint signal, not silence.
                                         GainCase{-59.9, 0.0010116F}, GainCase{-6.0, 0.50119F}, GainCase{0.0, 1.0F},
                                         GainCase{6.0, 1.99526F}, GainCase{20.0, 10.0F},
                                         // The loudest gain, and no louder: +40 dB clipped nearly every
                                         // sample, and 1e308 dB was an infinite gain.
                                         GainCase{24.0, 15.8489F}, GainCase{40.0, 15.8489F}, GainCase{1e308, 15.8489F},
                                         GainCase{std::numeric_limits<double>::infinity(), 15.8489F}));

TEST(HighPassCoefficient, IsTheFirstOrderEightyHertzCoefficient) {
  // The constant is 2 x pi x 80. At 48 kHz the coefficient is 1 / (0.01047 + 1), about 0.9896, and
  // it moves closer to 1 as the rate rises.
  EXPECT_FLOAT_EQ(highPassCoefficient(48000.0), static_cast<float>(1.0 / (502.6548245743669 / 48000.0 + 1.0)));
  EXPECT_FLOAT_EQ(highPassCoefficient(44100.0), static_cast<float>(1.0 / (502.6548245743669 / 44100.0 + 1.0)));
  EXPECT_LT(highPassCoefficient(16000.0), highPassCoefficient(96000.0));
}

std::vector<float> tone(double hz, double rate, double seconds, float amplitude) {
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

// Peak of the second half, after the filter's start has died away.
float settledPeak(const std::vector<float>& samples) {
  float peak = 0.0F;
  for (std::size_t i = samples.size() / 2; i < samples.size(); ++i) {
    peak = std::max(peak, std::abs(samples[i]));
  }
  return peak;
}

// Runs a signal through the path in blocks of 64, as the callbacks do.
std::vector<float> runPath(const std::vector<float>& in, double rate, float gain) {
  // One filter serves the whole signal, so its state runs on from block to block, while each call
  // starts afresh and runs stay independent.
  HighPass filter{highPassCoefficient(rate)};
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at < in.size(); at += 64) {
    // The last block may be short: 22050 samples leave 34 after 344 full blocks.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(64, in.size() - at));
    filterGainClamp(in.data() + at, out.data() + at, n, filter, gain);
  }
  return out;
}

TEST(FilterGainClamp, TakesOutTwentyHertzAndPassesOneKilohertz) {
  constexpr double kRate = 48000.0;
  const float low = settledPeak(runPath(tone(20.0, kRate, 2.0, 0.5F), kRate, 1.0F));
  const float high = settledPeak(runPath(tone(1000.0, kRate, 2.0, 0.5F), kRate, 1.0F));
  // A first-order 80 Hz high-pass: |H(20 Hz)| = 20 / sqrt(20^2 + 80^2) = 0.243.
  EXPECT_NEAR(low / 0.5F, 0.243F, 0.01F);
  EXPECT_GT(high / 0.5F, 0.99F);
  EXPECT_LE(high / 0.5F, 1.0F);
}

TEST(FilterGainClamp, ScalesByTheGain) {
  constexpr double kRate = 48000.0;
  const auto in = tone(1000.0, kRate, 1.0, 0.1F);
  const float unity = settledPeak(runPath(in, kRate, 1.0F));
  // Dividing by the unity-gain peak cancels the filter's own small loss. The 0.1 amplitude keeps
  // the doubled signal well below the clamp.
  EXPECT_NEAR(settledPeak(runPath(in, kRate, gainFromDb(6.0))) / unity, 1.99526F, 1e-3F);
  for (float s : runPath(in, kRate, gainFromDb(-60.0))) {
    ASSERT_EQ(s, 0.0F);
  }
}

TEST(FilterGainClamp, NeverExceedsFullScale) {
  constexpr double kRate = 48000.0;
  // 40 dB is a gain of 100, so peaks near 90 must be cut on both sides. The exact comparisons also
  // fail if the limit is set below full scale.
  const auto out = runPath(tone(1000.0, kRate, 1.0, 0.9F), kRate, gainFromDb(40.0));
  float peak = 0.0F;
  float low = 0.0F;
  for (float s : out) {
    peak = std::max(peak, s);
    low = std::min(low, s);
  }
  EXPECT_EQ(peak, 1.0F);
  EXPECT_EQ(low, -1.0F);
}

TEST(FilterGainClamp, BlocksCarryTheFilterStateOver) {
  constexpr double kRate = 44100.0;
  const auto in = tone(50.0, kRate, 0.5, 0.7F);
  HighPass whole{highPassCoefficient(kRate)};
  std::vector<float> once(in.size());
  filterGainClamp(in.data(), once.data(), static_cast<std::uint32_t>(in.size()), whole, 1.0F);
  const auto blocks = runPath(in, kRate, 1.0F);
  EXPECT_EQ(once, blocks) << "splitting into blocks must not change a sample";
}

TEST(FilterGainClamp, WorksInPlaceAndRemovesAStepsOffset) {
  std::vector<float> samples(48000, 0.5F);  // a step to a constant offset
  HighPass filter{highPassCoefficient(48000.0)};
  // Input and output are the same buffer, so the previous input must come from the filter's state,
  // as its slot has already been overwritten.
  filterGainClamp(samples.data(), samples.data(), static_cast<std::uint32_t>(samples.size()), filter, 1.0F);
  // From a zero state the first output is the coefficient times the step, about 0.4948.
  EXPECT_NEAR(samples.front(), 0.5F * highPassCoefficient(48000.0), 1e-6F);
  EXPECT_LT(std::abs(samples.back()), 1e-4F) << "the offset decays away";
}

// Silence after a tone, and a stray NaN or infinity in the input, must end in
// exact silence: before, the first settled on a denormal (1.3e-43 at +6 dB,
// forever) and the second stayed in the filter's state for good.
TEST(FilterGainClamp, SettlesOnExactSilenceAfterSignalsAndBadSamples) {
  constexpr double kRate = 48000.0;
  // The 0.0 case is the plain tone followed by silence, with no bad sample.
  for (const float bad : {0.0F, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> in = tone(1000.0, kRate, 0.1, 0.5F);
    in.push_back(bad);
    in.resize(in.size() + 48000, 0.0F);  // a second of silence
    HighPass filter{highPassCoefficient(kRate)};
    std::vector<float> out(in.size());
    filterGainClamp(in.data(), out.data(), static_cast<std::uint32_t>(in.size()), filter, 2.0F);
    EXPECT_EQ(out.back(), 0.0F) << "after " << bad;
    // A zero output alone could hide a residue left in the state, so the state is checked too.
    EXPECT_EQ(filter.prevOut, 0.0F) << "after " << bad;
    for (const float y : out) ASSERT_TRUE(std::isfinite(y)) << "after " << bad;
  }
}

// Samples at the float range's end, alternating in sign, overflow the
// filter's difference: before, its state stuck at infinity, so the silence
// after played full scale for good, and NaN at a silent gain; an infinite
// gain made NaN of every silent sample. Whatever comes in, every sample out
// is finite, and the path plays silence and then a tone again normally.
TEST(FilterGainClamp, NothingNonFiniteLeavesThePath) {
  constexpr double kRate = 48000.0;
  constexpr float kHuge = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    std::vector<float> burst;
    float gain;
  };
  const Case cases[] = {
      {"alternating extremes", {kHuge, -kHuge, kHuge, -kHuge}, 1.0F},
      {"alternating extremes at a silent gain", {kHuge, -kHuge, kHuge, -kHuge}, 0.0F},
      {"extremes among bad samples",
       {-kHuge, std::numeric_limits<float>::infinity(), kHuge, std::numeric_limits<float>::quiet_NaN(), -kHuge},
       2.0F},
      {"a tone at an infinite gain", {0.5F, -0.5F, 0.25F}, std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> in = tone(1000.0, kRate, 0.05, 0.5F);
    in.insert(in.end(), c.burst.begin(), c.burst.end());
    in.resize(in.size() + 48000, 0.0F);  // a second of silence
    const std::vector<float> out = runPath(in, kRate, c.gain);
    for (const float y : out) ASSERT_TRUE(std::isfinite(y));
    EXPECT_EQ(out.back(), 0.0F) << "the silence after is silent";
  }
  // The same filter state plays a tone at its level after the burst.
  HighPass filter{highPassCoefficient(kRate)};
  std::vector<float> burst = {kHuge, -kHuge, kHuge, -kHuge};
  filterGainClamp(burst.data(), burst.data(), static_cast<std::uint32_t>(burst.size()), filter, 1.0F);
  EXPECT_TRUE(std::isfinite(filter.prevIn) && std::isfinite(filter.prevOut));
  std::vector<float> after = tone(1000.0, kRate, 1.0, 0.5F);
  filterGainClamp(after.data(), after.data(), static_cast<std::uint32_t>(after.size()), filter, 1.0F);
  EXPECT_NEAR(settledPeak(after), 0.5F, 0.01F);
}

}  // namespace
}  // namespace kelp
