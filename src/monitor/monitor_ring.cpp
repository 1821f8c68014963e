#include "monitor/monitor_ring.h"

#include <algorithm>
#include <cmath>

namespace kelp {

namespace {

constexpr std::uint64_t kMinCapacity = 4096;
constexpr std::uint64_t kBuffersOfRoom = 32;
constexpr double kTargetBuffers = 3.0;
constexpr double kMinTarget = 96.0;
// How hard the reader leans on the fill error: a relative step change of
// kCorrectionGain per target's worth of error, never beyond kMaxCorrection.
// The limit is reached half a target away, so the whole -0.5 % applies while
// a block or more is still in the ring: with a gain of 0.002, an input clock
// only 0.2 % slower than the output's already left the reader dry within
// nearly every block, holding samples instead of reading them.
constexpr double kCorrectionGain = 0.01;
constexpr double kMaxCorrection = 0.005;
// Below this fill the next interpolation has no right-hand sample.
constexpr double kMinFill = 2.0;

}  // namespace

std::uint64_t MonitorRing::capacityFor(std::uint32_t bufferFrames) {
  const std::uint64_t wanted = std::max(kMinCapacity, std::uint64_t{bufferFrames} * kBuffersOfRoom);
  std::uint64_t capacity = 1;
  while (capacity < wanted) {
    capacity <<= 1U;
  }
  return capacity;
}

double MonitorRing::targetFor(std::uint32_t bufferFrames, double inputRate, double outputRate) {
  return std::max(static_cast<double>(bufferFrames) * kTargetBuffers * inputRate / outputRate, kMinTarget);
}

MonitorRing::MonitorRing(std::uint32_t bufferFrames, double inputRate, double outputRate)
    : data_(capacityFor(bufferFrames), 0.0F),
      mask_(data_.size() - 1),
      target_(targetFor(bufferFrames, inputRate, outputRate)),
      ratio_(inputRate / outputRate) {}

// Audio thread: no lock, no allocation, no system call.
void MonitorRing::write(const float* samples, std::uint32_t frames) noexcept {
  const std::uint64_t w = written_.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < frames; ++i) {
    data_[(w + i) & mask_] = samples[i];
  }
  written_.store(w + frames, std::memory_order_release);
}

// Audio thread: no lock, no allocation, no system call.
void MonitorRing::read(float* out, std::uint32_t frames) noexcept {
  // Doubles hold every count exactly up to 2^53 samples: centuries of audio.
  const auto w = static_cast<double>(written_.load(std::memory_order_acquire));
  double pos = readPos_.load(std::memory_order_relaxed);
  double fill = w - pos;
  if (!started_) {
    if (fill < target_) {
      std::fill_n(out, frames, 0.0F);
      return;
    }
    started_ = true;
  }
  const auto capacity = static_cast<double>(mask_ + 1);
  if (fill < kMinFill || fill > capacity - (4.0 * frames) - 8.0) {
    pos = std::max(0.0, w - target_);
    fill = w - pos;
    resyncs_.fetch_add(1, std::memory_order_relaxed);
  }
  if (frames > 0) {
    const double correction = std::clamp(kCorrectionGain * (fill - target_) / target_, -kMaxCorrection, kMaxCorrection);
    const double step = ratio_ * (1.0 + correction);
    for (std::uint32_t j = 0; j < frames; ++j) {
      const double whole = std::floor(pos);
      const auto i = static_cast<std::uint64_t>(whole);
      if (whole + 1.0 < w) {
        const float left = data_[i & mask_];
        const float right = data_[(i + 1) & mask_];
        out[j] = left + ((right - left) * static_cast<float>(pos - whole));
        pos += step;
      } else {
        // Caught up with the writer: hold the newest sample until more comes.
        // The last step may have landed on or past written, where the slot
        // still holds audio from a lap ago.
        out[j] = w >= 1.0 ? data_[(static_cast<std::uint64_t>(w) - 1) & mask_] : 0.0F;
      }
    }
  }
  readPos_.store(pos, std::memory_order_release);
}

double MonitorRing::fill() const noexcept {
  const double pos = readPos_.load(std::memory_order_acquire);
  const auto w = static_cast<double>(written_.load(std::memory_order_relaxed));
  // The reader's last step may overshoot written by less than one sample.
  return std::max(0.0, w - pos);
}

std::uint32_t MonitorRing::resyncs() const noexcept { return resyncs_.load(std::memory_order_relaxed); }

}  // namespace kelp
