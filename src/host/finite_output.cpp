#include "host/finite_output.h"

#include <cstdint>
#include <cstring>

namespace kelp::bridge {

namespace {

// IEEE 754 single precision. Adding one to the exponent of a sample whose
// exponent bits are all set (an infinity or a NaN) carries into bit 31; no
// other magnitude reaches it.
constexpr std::uint32_t kMagnitude = 0x7FFFFFFFu;
constexpr std::uint32_t kExponentOne = 0x00800000u;
constexpr std::uint32_t kCarry = 0x80000000u;

std::uint32_t carryOf(const float* sample) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, sample, sizeof bits);
  return (bits & kMagnitude) + kExponentOne;
}

// Samples looked at together: a fixed count of plain bit operations, which
// the compiler turns into vector instructions even where it vectorises only
// loops of a known length.
constexpr std::size_t kChunk = 16;

}  // namespace

bool silenceNonFinite(float* samples, std::size_t count) {
  std::uint32_t carry = 0;
  std::size_t i = 0;
  for (; i + kChunk <= count; i += kChunk)
    for (std::size_t k = 0; k < kChunk; ++k) carry |= carryOf(samples + i + k);
  for (; i < count; ++i) carry |= carryOf(samples + i);
  if ((carry & kCarry) == 0) return false;
  for (i = 0; i < count; ++i)
    if ((carryOf(samples + i) & kCarry) != 0) samples[i] = 0.0f;
  return true;
}

bool ReportInterval::due(Clock::time_point now) {
  if (reported_ && now - last_ < interval_) return false;
  reported_ = true;
  last_ = now;
  return true;
}

}  // namespace kelp::bridge
