#pragma once

#include <cstdint>

namespace kelp {

// The monitored channel's path from the input block to what is played: an
// 80 Hz first-order high-pass (takes out rumble and DC), the gain, then a
// clamp to -1..1 so no gain can drive the headphones past full scale.

// The loudest gain a client may set: +24 dB (x15.8) already drives a quiet
// microphone to full scale; more only clips.
inline constexpr double kMaxGainDb = 24.0;

// Linear gain for a gain in decibels: exactly 0 at -60 dB or lower (and for
// NaN), so the lowest setting is silence rather than a faint signal; never
// more than kMaxGainDb's, so no gain is infinite.
float gainFromDb(double gainDb);

// The coefficient of the 80 Hz high-pass at the input's sample rate.
float highPassCoefficient(double inputRate);

// The filter's state, which carries over from block to block.
struct HighPass {
  float coeff = 0.99F;
  float prevIn = 0.0F;
  float prevOut = 0.0F;
};

// Filters, scales and clamps frames samples of in into out (which may be in).
// Every sample out is finite: a state that overflows (samples near the float
// range's end) is reset to silence rather than kept.
// Audio thread: no lock, no allocation, no system call.
void filterGainClamp(const float* in, float* out, std::uint32_t frames, HighPass& filter, float gain) noexcept;

}  // namespace kelp
