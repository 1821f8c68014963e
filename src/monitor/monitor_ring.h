#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace kelp {

// Carries the monitored signal from one device's input callback to another
// device's output callback. The two clocks differ, so the reader steps through
// the written samples at a fractional rate (inputRate / outputRate) nudged by
// up to 0.5 % towards a target fill, interpolating linearly between samples.
//
// Single producer (the input callback calls write), single consumer (the output
// callback calls read); fill and resyncs may be read by any thread as a
// snapshot. write and read take no lock, allocate nothing and make no system
// call: everything is sized in the constructor.
class MonitorRing {
 public:
  // bufferFrames is the effective device buffer size; rates are nominal.
  MonitorRing(std::uint32_t bufferFrames, double inputRate, double outputRate);

  // Smallest power of two that is at least 4096 and at least 32 buffers.
  static std::uint64_t capacityFor(std::uint32_t bufferFrames);
  // Three buffers in input frames, at least 96.
  static double targetFor(std::uint32_t bufferFrames, double inputRate, double outputRate);

  // Input callback only. Never waits and never checks for room: an overrun is
  // noticed by the reader, which resyncs.
  void write(const float* samples, std::uint32_t frames) noexcept;
  // Output callback only. Writes exactly frames samples to out: zeros until the
  // ring first reaches its target fill, the resampled signal afterwards.
  void read(float* out, std::uint32_t frames) noexcept;

  // Any thread; a snapshot while the callbacks run, at least 0.
  [[nodiscard]] double fill() const noexcept;
  [[nodiscard]] std::uint32_t resyncs() const noexcept;
  // Output callback's view (or any thread once the callbacks have stopped).
  [[nodiscard]] bool started() const noexcept { return started_; }

  [[nodiscard]] std::uint64_t capacity() const noexcept { return mask_ + 1; }
  [[nodiscard]] double target() const noexcept { return target_; }
  [[nodiscard]] double ratio() const noexcept { return ratio_; }

 private:
  std::vector<float> data_;  // capacity samples; sample k lives at k & mask_
  std::uint64_t mask_;
  double target_;  // fill, in input frames, the reader aims for
  double ratio_;   // nominal read step per output frame
  // Samples ever written. Stored with release after the samples, so the reader
  // (acquire) sees every sample below it.
  std::atomic<std::uint64_t> written_{0};
  // The reader's fractional position on the scale of written_. Only the reader
  // moves it; stored with release after the reader loaded written_, so a
  // snapshot that loads it (acquire) before written_ sees the reader's own view.
  std::atomic<double> readPos_{0.0};
  bool started_ = false;                   // reader only
  std::atomic<std::uint32_t> resyncs_{0};  // written by the reader only

  static_assert(std::atomic<double>::is_always_lock_free, "the audio threads must not lock");
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the audio threads must not lock");
};

}  // namespace kelp
