#pragma once

#include "monitor/monitor_ring.h"
#include "monitor/monitor_signal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelp {

// The audio-thread half of a running monitor, free of any audio system: the
// layer that owns the devices hands each callback's non-interleaved float
// buffers here. One device calls onDuplex; two devices call onInput from the
// input device's callback and onOutput from the output device's, joined by a
// MonitorRing. The callbacks take no lock, allocate nothing and make no
// system call; everything is sized in the constructor.
class MonitorPath {
 public:
  struct Config {
    std::uint32_t bufferFrames = 64;  // the effective device buffer size
    std::int32_t channel = 0;         // the monitored input channel, already limited
    double inputRate = 48000.0;
    double outputRate = 48000.0;
    bool sameDevice = false;
    float gain = 1.0F;  // linear
  };

  explicit MonitorPath(const Config& config);

  // Any thread; the callbacks use it from their next block, as a step.
  void setGain(float gain) noexcept { gain_.store(gain, std::memory_order_relaxed); }

  // Input and output of one device in one callback.
  void onDuplex(const float* const* input, std::int32_t inputChannels, float* const* output,
                std::int32_t outputChannels, std::uint32_t frames) noexcept;
  // The input device's callback, two devices only.
  void onInput(const float* const* input, std::int32_t inputChannels, std::uint32_t frames) noexcept;
  // The output device's callback, two devices only.
  void onOutput(float* const* output, std::int32_t outputChannels, std::uint32_t frames) noexcept;

  // Any thread; snapshots while the callbacks run, 0 without a ring.
  [[nodiscard]] double ringFill() const noexcept { return ring_ ? ring_->fill() : 0.0; }
  [[nodiscard]] std::uint32_t resyncs() const noexcept { return ring_ ? ring_->resyncs() : 0; }
  // The ring's target fill in input frames, 0 without a ring.
  [[nodiscard]] double ringTarget() const noexcept { return ring_ ? ring_->target() : 0.0; }
  // The largest block a callback may bring; larger blocks play silence.
  [[nodiscard]] std::uint32_t maxBlockFrames() const noexcept { return static_cast<std::uint32_t>(mono_.size()); }

 private:
  // Fills mono_ with the filtered, scaled block; false when it does not fit.
  bool pullInput(const float* const* input, std::int32_t inputChannels, std::uint32_t frames) noexcept;
  void play(float* const* output, std::int32_t outputChannels, std::uint32_t frames, bool valid) const noexcept;

  std::int32_t channel_;
  std::atomic<float> gain_;  // written by setGain, read once per block
  // Filter state and the input block: only the callback that pulls input (the
  // duplex one, or onInput) touches them.
  HighPass filter_;
  std::vector<float> mono_;  // bufferFrames x 8
  // The output side's block with two devices (bufferFrames x 8), only
  // onOutput touches it: the two devices' callbacks run on different threads
  // and must not share a buffer.
  std::vector<float> outMono_;
  std::unique_ptr<MonitorRing> ring_;

  static_assert(std::atomic<float>::is_always_lock_free, "the audio threads must not lock");
};

}  // namespace kelp
