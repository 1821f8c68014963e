#include "monitor/monitor_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace kelp {
namespace {

struct Sizing {
  std::uint32_t bufferFrames;
  double inputRate;
  double outputRate;
  std::uint64_t capacity;
  double target;
  double ratio;
};

class RingSizing : public testing::TestWithParam<Sizing> {};

TEST_P(RingSizing, CapacityTargetAndRatio) {
  const Sizing& c = GetParam();
  const MonitorRing ring(c.bufferFrames, c.inputRate, c.outputRate);
  EXPECT_EQ(ring.capacity(), c.capacity);
  EXPECT_NEAR(ring.target(), c.target, 1e-9);
  EXPECT_DOUBLE_EQ(ring.ratio(), c.ratio);
  EXPECT_EQ(ring.fill(), 0.0);
  EXPECT_EQ(ring.resyncs(), 0U);
  EXPECT_FALSE(ring.started());
}

INSTANTIATE_TEST_SUITE_P(Figures, RingSizing,
                         testing::Values(Sizing{64, 48000, 48000, 4096, 192.0, 1.0},
                                         Sizing{512, 44100, 48000, 16384, 1411.2, 0.91875},
                                         // Small buffers: the floors of 4096 samples and 96 frames.
                                         Sizing{16, 48000, 48000, 4096, 96.0, 1.0},
                                         // 32 buffers of 200 frames need 6400: the next power of two.
                                         Sizing{200, 96000, 48000, 8192, 1200.0, 2.0}));

// Writes blocks of a ramp (sample k has value k) so outputs can be traced
// back to their position in the input.
struct RampWriter {
  MonitorRing& ring;
  std::uint64_t next = 0;
  void block(std::uint32_t frames) {
    std::vector<float> samples(frames);
    for (auto& s : samples) {
      s = static_cast<float>(next++);
    }
    ring.write(samples.data(), frames);
  }
};

TEST(MonitorRing, SilentUntilTheFirstFillThenNeverAgain) {
  MonitorRing ring(64, 48000, 48000);  // target 192
  RampWriter writer{ring, 1};          // no zero in the signal
  std::vector<float> out(64, -1.0F);
  for (int block = 0; block < 2; ++block) {
    writer.block(64);
    ring.read(out.data(), 64);
    for (float s : out) {
      ASSERT_EQ(s, 0.0F);
    }
    EXPECT_FALSE(ring.started());
    EXPECT_EQ(ring.fill(), 64.0 * (block + 1)) << "an unstarted read must not move the reader";
  }
  writer.block(64);  // 192 written: the target
  ring.read(out.data(), 64);
  EXPECT_TRUE(ring.started());
  EXPECT_EQ(out[0], 1.0F);
  EXPECT_EQ(ring.resyncs(), 0U);
  // Drained with nothing more written, the ring holds its last sample or
  // resyncs; it never goes back to silence.
  for (int i = 0; i < 20; ++i) {
    ring.read(out.data(), 64);
    for (float s : out) {
      ASSERT_NE(s, 0.0F);
    }
  }
  EXPECT_TRUE(ring.started());
}

TEST(MonitorRing, InterpolatesBetweenSamplesAtTheRatio) {
  MonitorRing ring(16, 24000, 48000);  // target 96 (the floor), ratio 0.5
  RampWriter writer{ring};
  writer.block(96);  // the fill equals the target, so the step is exactly the ratio
  std::vector<float> out(32);
  ring.read(out.data(), 32);
  for (std::size_t j = 0; j < out.size(); ++j) {
    EXPECT_FLOAT_EQ(out[j], 0.5F * static_cast<float>(j)) << j;
  }
  EXPECT_DOUBLE_EQ(ring.fill(), 96.0 - 16.0);
}

TEST(MonitorRing, HoldsTheNewestSampleWhenItCatchesUpWithTheWriter) {
  MonitorRing ring(16, 48000, 24000);  // ratio 2: the reader runs out within one read
  RampWriter writer{ring};
  writer.block(96);
  std::vector<float> out(64);
  ring.read(out.data(), 64);
  // Steps of 2 land exactly on written (96) after 48 samples; the slot there
  // is not written yet (0 here, old audio after a lap), so the newest sample
  // is what must be held.
  for (std::size_t j = 0; j < 48; ++j) {
    ASSERT_FLOAT_EQ(out[j], 2.0F * static_cast<float>(j)) << j;
  }
  for (std::size_t j = 48; j < out.size(); ++j) {
    ASSERT_EQ(out[j], 95.0F) << j;
  }
  EXPECT_EQ(ring.resyncs(), 0U);
  EXPECT_EQ(ring.fill(), 0.0);
  // The next read finds the ring dry and resyncs.
  ring.read(out.data(), 1);
  EXPECT_EQ(ring.resyncs(), 1U);
}

TEST(MonitorRing, AnInputThatStopsMakesResyncsGrowAndRepeatsTheLastTargetFrames) {
  MonitorRing ring(64, 48000, 48000);
  RampWriter writer{ring};
  std::vector<float> out(64);
  for (int i = 0; i < 100; ++i) {
    writer.block(64);
    ring.read(out.data(), 64);
  }
  ASSERT_EQ(ring.resyncs(), 0U);
  const auto last = static_cast<double>(writer.next);
  std::uint32_t previous = 0;
  int growths = 0;
  for (int i = 0; i < 200; ++i) {
    ring.read(out.data(), 64);
    const std::uint32_t now = ring.resyncs();
    ASSERT_LE(now, previous + 1) << "at most one resync per read";
    if (now > previous) {
      ++growths;
      // The jump lands target frames before the end: what is played is the
      // last target frames again.
      EXPECT_NEAR(out[0], last - ring.target(), 1e-3);
    }
    previous = now;
  }
  EXPECT_GE(growths, 40) << "a stopped input must keep resyncing, once every few reads";
  EXPECT_EQ(static_cast<int>(ring.resyncs()), growths);
}

TEST(MonitorRing, AWriterFarAheadIsAnOverrunAndResyncsToTheTarget) {
  MonitorRing ring(64, 48000, 48000);
  RampWriter writer{ring};
  std::vector<float> out(64);
  writer.block(192);
  ring.read(out.data(), 64);
  // The output device stalls while the input goes on: 4000 frames ahead is
  // past capacity - 4 x 64 - 8.
  for (int i = 0; i < 63; ++i) {
    writer.block(64);
  }
  ring.read(out.data(), 64);
  EXPECT_EQ(ring.resyncs(), 1U);
  EXPECT_NEAR(out[0], static_cast<double>(writer.next) - ring.target(), 1e-3);
  EXPECT_NEAR(ring.fill(), ring.target() - 64.0, 0.5);
}

// The two callbacks on threads of their own, as with two real devices: every
// sample the reader plays must be one the writer had finished writing. The
// signal is a ramp, so a sample not yet visible (0) or left from a lap ago
// (smaller by the capacity) shows as a step down inside a block.
TEST(MonitorRing, AReaderOnAnotherThreadSeesOnlyWrittenSamples) {
  MonitorRing ring(64, 48000, 48000);
  constexpr std::uint64_t kBlocks = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    RampWriter writer{ring, 1};
    for (std::uint64_t b = 0; b < kBlocks; ++b) {
      // Keep the writer within the ring's room, as a device clock would.
      while (ring.fill() > 1024.0) {
        std::this_thread::yield();
      }
      writer.block(64);
    }
    done.store(true);
  });
  std::vector<float> out(64);
  std::uint64_t checkedBlocks = 0;
  bool finished = false;
  while (!finished) {
    finished = done.load();
    const std::uint32_t before = ring.resyncs();
    ring.read(out.data(), 64);
    if (!ring.started()) {
      continue;
    }
    ++checkedBlocks;
    for (std::size_t j = 1; j < out.size(); ++j) {
      ASSERT_GE(out[j], out[j - 1]) << "a stale sample at block " << checkedBlocks << " (resyncs " << before << ")";
    }
    ASSERT_GE(out[0], 1.0F);
    ASSERT_LE(out.back(), static_cast<float>(kBlocks * 64));
  }
  producer.join();
  EXPECT_GT(checkedBlocks, 0U);
}

// Two devices whose real clocks differ from their nominal 48 kHz: callbacks of
// 64 frames each, in time order, for a long simulated run.
struct DriftRun {
  double fillMin = 1e300;
  double fillMax = 0.0;
  double fillMean = 0.0;
  std::uint32_t resyncs = 0;
};

DriftRun runWithDrift(double inputFaster, double seconds) {
  constexpr std::uint32_t kFrames = 64;
  constexpr double kRate = 48000.0;
  MonitorRing ring(kFrames, kRate, kRate);
  std::vector<float> in(kFrames, 0.25F);
  std::vector<float> out(kFrames);
  const double inPeriod = kFrames / (kRate * (1.0 + inputFaster));
  const double outPeriod = kFrames / kRate;
  double tIn = 0.0;
  double tOut = outPeriod / 2.0;  // the two devices' callbacks are out of phase
  DriftRun run;
  double sum = 0.0;
  std::uint64_t samples = 0;
  std::uint32_t resyncsBeforeLastHalf = 0;
  while (tOut < seconds) {
    if (tIn <= tOut) {
      ring.write(in.data(), kFrames);
      tIn += inPeriod;
    } else {
      const double fill = ring.fill();  // what the read leans on
      ring.read(out.data(), kFrames);
      tOut += outPeriod;
      if (tOut >= seconds / 2 && samples == 0) {
        resyncsBeforeLastHalf = ring.resyncs();
      }
      if (tOut >= seconds / 2) {
        run.fillMin = std::min(run.fillMin, fill);
        run.fillMax = std::max(run.fillMax, fill);
        sum += fill;
        ++samples;
      }
    }
  }
  run.fillMean = sum / static_cast<double>(samples);
  run.resyncs = ring.resyncs();
  EXPECT_EQ(run.resyncs, resyncsBeforeLastHalf) << "no resync once settled";
  return run;
}

TEST(MonitorRing, ClocksThatDifferByThreeTenthsOfAPercentSettleWithoutResyncs) {
  for (double drift : {0.003, -0.003}) {
    SCOPED_TRACE(drift);
    const DriftRun run = runWithDrift(drift, 600.0);  // ten minutes
    EXPECT_EQ(run.resyncs, 0U);
    // Where the reader's proportional lean (1 % per target of error) equals
    // the clock difference: 249.6 frames when the input is fast, 134.4 when
    // it is slow.
    const double settled = 192.0 * (1.0 + (drift / 0.01));
    EXPECT_NEAR(run.fillMean, settled, 32.0);
    EXPECT_LT(run.fillMax - run.fillMin, 64.0 + 8.0) << "the fill keeps still within a block";
    // Never dry within a read: every output sample was interpolated between
    // two written ones, none held.
    EXPECT_GT(run.fillMin, 64.0 * 1.005 + 1.0);
  }
}

}  // namespace
}  // namespace kelp
