#include "monitor/monitor_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelp {

namespace {

constexpr double kSilenceDb = -60.0;
constexpr double kHighPassHz = 80.0;

}  // namespace

float gainFromDb(double gainDb) {
  if (std::isnan(gainDb) || gainDb <= kSilenceDb) {
    return 0.0F;
  }
  return static_cast<float>(std::pow(10.0, std::min(gainDb, kMaxGainDb) / 20.0));
}

float highPassCoefficient(double inputRate) {
  return static_cast<float>(1.0 / ((2.0 * std::numbers::pi * kHighPassHz / inputRate) + 1.0));
}

namespace {

// Far below anything audible (-600 dB), far above the denormals (1e-38).
constexpr float kSettled = 1e-30F;

}  // namespace

void filterGainClamp(const float* in, float* out, std::uint32_t frames, HighPass& filter, float gain) noexcept {
  float prevIn = filter.prevIn;
  float prevOut = filter.prevOut;
  const float coeff = filter.coeff;
  // Infinity times a silent sample is NaN: a gain that is not finite mutes.
  const float scale = std::isfinite(gain) ? gain : 0.0F;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // A sample that is not a number would stay in the filter's state for
    // good: it is taken as silence.
    const float x = std::isfinite(in[i]) ? in[i] : 0.0F;
    float y = coeff * (prevOut + x - prevIn);
    // Two samples near the float range's end overflow the difference: an
    // infinite state would stay (and play full scale, or NaN at zero gain)
    // for good, so the filter starts again from silence.
    if (!std::isfinite(y)) {
      prevIn = 0.0F;
      prevOut = 0.0F;
      out[i] = 0.0F;
      continue;
    }
    // After a signal, silence decays into denormals and settles on one
    // (coeff * y rounds back to y): every later sample would then cost a
    // denormal's slow arithmetic and never be exactly silent.
    if (std::fabs(y) < kSettled) y = 0.0F;
    prevIn = x;
    prevOut = y;
    out[i] = std::clamp(y * scale, -1.0F, 1.0F);
  }
  filter.prevIn = prevIn;
  filter.prevOut = prevOut;
}

}  // namespace kelp
