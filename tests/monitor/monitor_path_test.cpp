/*
 * Feeds computed tones straight into MonitorPath's callbacks and checks the samples and counters
 * that come back, with no audio device involved. With sameDevice set, onDuplex takes input to
 * output in one call, and the result is compared exactly with a reference filter run alongside.
 * Otherwise onInput fills a ring that onOutput drains; the tests call the two in a fixed order on
 * one thread, so the expected fill can be worked out by hand.
 */
#include "monitor/monitor_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kelp {
namespace {

// Non-interleaved buffers as an audio system hands them to a callback.
struct Buffers {
  std::vector<std::vector<float>> channels;
  // Points into the storage of channels, so channels must not be resized afterwards. A move keeps
  // the pointers good; a copy would still point at the source's samples.
  std::vector<float*> pointers;
  // The non-zero fill makes an output the path failed to write differ from silence.
  Buffers(std::int32_t count, std::uint32_t frames, float fill = 7.0F)
      : channels(static_cast<std::size_t>(count), std::vector<float>(frames, fill)) {
    for (auto& c : channels) {
      pointers.push_back(c.data());
    }
  }
  [[nodiscard]] const float* const* in() const { return pointers.data(); }
  float* const* out() { return pointers.data(); }
  [[nodiscard]] std::int32_t count() const { return static_cast<std::int32_t>(channels.size()); }
};

// Channel c carries a tone of 1000 x (c + 1) Hz starting at sample start.
Buffers toneInput(std::int32_t count, std::uint32_t frames, std::uint64_t start) {
  Buffers b(count, frames);
  for (std::int32_t c = 0; c < count; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Counting from start keeps the phase continuous when consecutive blocks pass 0, 64, 128 and
      // so on.
      b.channels[c][i] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * (c + 1) *
                                                            static_cast<double>(start + i) / 48000.0));
    }
  }
  return b;
}

TEST(MonitorPath, OneDevicePlaysTheFilteredChannelOnEveryOutput) {
  MonitorPath path({.bufferFrames = 64, .channel = 1, .sameDevice = true, .gain = gainFromDb(-6.0)});
  // Kept outside the loop because the filter's state carries over from block to block, as it must
  // in the path.
  HighPass reference{highPassCoefficient(48000.0)};
  for (std::uint64_t block = 0; block < 4; ++block) {
    const Buffers in = toneInput(2, 64, block * 64);
    Buffers out(2, 64);
    path.onDuplex(in.in(), in.count(), out.out(), out.count(), 64);
    std::vector<float> expected(64);
    filterGainClamp(in.channels[1].data(), expected.data(), 64, reference, gainFromDb(-6.0));
    EXPECT_EQ(out.channels[0], expected) << block;
    EXPECT_EQ(out.channels[1], expected) << block;
  }
  EXPECT_EQ(path.ringFill(), 0.0);
  EXPECT_EQ(path.resyncs(), 0U);
  EXPECT_EQ(path.ringTarget(), 0.0);
}

TEST(MonitorPath, ABlockTooLargeOrWithoutInputIsSilence) {
  MonitorPath path({.bufferFrames = 16, .sameDevice = true});
  ASSERT_EQ(path.maxBlockFrames(), 128U);
  // One frame more than the maximum of 128.
  const Buffers in = toneInput(1, 129, 1);
  Buffers out(2, 129);
  path.onDuplex(in.in(), in.count(), out.out(), out.count(), 129);
  for (const auto& c : out.channels) {
    EXPECT_EQ(c, std::vector<float>(129, 0.0F));
  }
  Buffers again(1, 64);
  path.onDuplex(nullptr, 0, again.out(), again.count(), 64);
  EXPECT_EQ(again.channels[0], std::vector<float>(64, 0.0F));
}

TEST(MonitorPath, AChannelBeyondTheInputMonitorsTheLastOne) {
  // The layer limits the channel to the device it opened; a callback that
  // brings fewer buffers still reads inside them.
  MonitorPath path({.bufferFrames = 64, .channel = 5, .sameDevice = true});
  // Channel 5 of two falls back to index 1, the 2 kHz tone.
  const Buffers in = toneInput(2, 64, 0);
  Buffers out(1, 64);
  path.onDuplex(in.in(), in.count(), out.out(), out.count(), 64);
  HighPass reference{highPassCoefficient(48000.0)};
  std::vector<float> expected(64);
  filterGainClamp(in.channels[1].data(), expected.data(), 64, reference, 1.0F);
  EXPECT_EQ(out.channels[0], expected);
}

TEST(MonitorPath, TwoDevicesAreSilentUntilTheRingFillsThenCarryTheSignal) {
  MonitorPath path({.bufferFrames = 64, .channel = 0, .inputRate = 48000.0, .outputRate = 48000.0});
  // Three blocks of 64 at equal rates.
  ASSERT_EQ(path.ringTarget(), 192.0);
  std::uint64_t at = 0;
  // Two blocks bring 128 frames, short of the 192 target, so the output stays silent and takes
  // nothing from the ring.
  for (int block = 0; block < 2; ++block) {
    const Buffers in = toneInput(1, 64, at);
    at += 64;
    path.onInput(in.in(), in.count(), 64);
    Buffers out(2, 64);
    path.onOutput(out.out(), out.count(), 64);
    EXPECT_EQ(out.channels[0], std::vector<float>(64, 0.0F)) << block;
  }
  EXPECT_EQ(path.ringFill(), 128.0);
  float peak = 0.0F;
  for (int block = 0; block < 200; ++block) {
    const Buffers in = toneInput(1, 64, at);
    at += 64;
    path.onInput(in.in(), in.count(), 64);
    Buffers out(2, 64);
    path.onOutput(out.out(), out.count(), 64);
    EXPECT_EQ(out.channels[0], out.channels[1]);
    for (float s : out.channels[0]) {
      if (block >= 100) {  // after the filter's start has died away
        peak = std::max(peak, std::abs(s));
      }
    }
  }
  // The 80 Hz high-pass leaves about 0.997 of a 1 kHz tone, so the peak is near 0.498, inside the
  // tolerance.
  EXPECT_NEAR(peak, 0.5F, 0.01F) << "a 1 kHz tone passes at unity";
  EXPECT_EQ(path.resyncs(), 0U);
  // The third input reaches 192 and the output then takes 64; each later round adds and takes the
  // same amount.
  EXPECT_NEAR(path.ringFill(), 192.0 - 64.0, 1.0);
}

TEST(MonitorPath, GainChangesTakeEffectAtTheNextBlock) {
  MonitorPath path({.bufferFrames = 64, .sameDevice = true, .gain = 1.0F});
  const Buffers in = toneInput(1, 64, 0);
  Buffers out(1, 64);
  path.onDuplex(in.in(), in.count(), out.out(), out.count(), 64);
  path.setGain(gainFromDb(-60.0));
  path.onDuplex(in.in(), in.count(), out.out(), out.count(), 64);
  // Exact zeros from the first sample: -60 dB mutes, and the new gain covers the whole block.
  EXPECT_EQ(out.channels[0], std::vector<float>(64, 0.0F));
}

TEST(MonitorPath, AnOutputBlockTooLargeForTheRingIsSilence) {
  MonitorPath path({.bufferFrames = 16});
  const Buffers in = toneInput(1, 128, 0);
  // Two blocks leave 256 frames waiting, more than the 129 asked for below, so the silence comes
  // from the block's size and not from a shortage.
  path.onInput(in.in(), in.count(), 128);
  path.onInput(in.in(), in.count(), 128);
  Buffers out(2, 129);
  path.onOutput(out.out(), out.count(), 129);
  EXPECT_EQ(out.channels[0], std::vector<float>(129, 0.0F));
  EXPECT_EQ(path.ringFill(), 256.0) << "the refused block read nothing";
}

}  // namespace
}  // namespace kelp
