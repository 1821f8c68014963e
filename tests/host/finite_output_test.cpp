/*
 * Tests the two halves of handling broken audio output: silenceNonFinite zeroes NaN and infinite
 * samples in place and says whether it found any, and ReportInterval limits how often that is
 * reported. Times are passed in, so no test has to sleep.
 */
#include "host/finite_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(FiniteOutput, EveryNonFiniteSampleBecomesZeroAndNothingElseChanges) {
  const float signalingNan = std::numeric_limits<float>::signaling_NaN();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    std::vector<float> in, out;
    bool found;
  };
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{0.5f, -0.25f, 0.0f, -0.0f}, {0.5f, -0.25f, 0.0f, -0.0f}, false},
      {{denormal, largest, -largest}, {denormal, largest, -largest}, false},
      {{kNan}, {0.0f}, true},
      {{0.5f, kInf, -0.5f, -kInf}, {0.5f, 0.0f, -0.5f, 0.0f}, true},
      {{-kNan, signalingNan, 1.0f}, {0.0f, 0.0f, 1.0f}, true},
  };
  for (const Case& c : cases) {
    std::vector<float> samples = c.in;
    EXPECT_EQ(silenceNonFinite(samples.data(), samples.size()), c.found);
    ASSERT_EQ(samples.size(), c.out.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i], c.out[i]) << i;
      // 0.0f and -0.0f compare equal, so the sign is checked apart: a kept -0.0f stays negative,
      // while a replaced -kInf becomes positive zero.
      EXPECT_EQ(std::signbit(samples[i]), std::signbit(c.out[i])) << i;
    }
  }
  // Past any width the loop may be vectorised in, with the fault last.
  std::vector<float> block(4099, 0.125f);
  block.back() = kNan;
  EXPECT_TRUE(silenceNonFinite(block.data(), block.size()));
  EXPECT_EQ(block.back(), 0.0f);
  // The first pass repaired the block in place, so a second one finds nothing.
  EXPECT_FALSE(silenceNonFinite(block.data(), block.size()));
}

TEST(FiniteOutput, ReportsAtMostOncePerInterval) {
  ReportInterval reports(1s);
  const auto t0 = ReportInterval::Clock::time_point() + 100s;
  struct Step {
    std::chrono::milliseconds at;
    bool due;
  };
  // Exactly one interval later is due again. The refused call at 999 ms doesn't restart the wait,
  // or 1000 ms would be refused too; 1500 ms is only 500 after the last report.
  const Step steps[] = {{0ms, true}, {1ms, false}, {999ms, false}, {1000ms, true}, {1500ms, false}, {5000ms, true}};
  for (const Step& s : steps) EXPECT_EQ(reports.due(t0 + s.at), s.due) << s.at.count();
  reports.reset();
  // Just 1 ms after the report at 5000 ms, so only the reset makes this due.
  EXPECT_TRUE(reports.due(t0 + 5001ms));
  EXPECT_FALSE(reports.due(t0 + 5002ms));
}

}  // namespace
}  // namespace kelp::bridge
