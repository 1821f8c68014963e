/*
 * Carries one input channel, filtered and scaled by the gain, to the output channels. When one
 * device serves both directions, onDuplex does this within a single callback; otherwise onInput
 * writes to the ring and onOutput reads from it. The presence of ring_, fixed at construction,
 * selects the arrangement.
 */
#include "monitor/monitor_path.h"

#include <algorithm>

namespace kelp {

namespace {

// Room for callbacks larger than the device's nominal buffer.
constexpr std::uint32_t kBlockRoom = 8;

}  // namespace

MonitorPath::MonitorPath(const Config& config)
    : channel_(config.channel),
      gain_(config.gain),
      filter_{highPassCoefficient(config.inputRate)},
      mono_(static_cast<std::size_t>(config.bufferFrames) * kBlockRoom, 0.0F) {
  // Separate devices have separate callbacks, so each gets its own block and audio passes between
  // them through the ring alone.
  if (!config.sameDevice) {
    outMono_.assign(mono_.size(), 0.0F);
    ring_ = std::make_unique<MonitorRing>(config.bufferFrames, config.inputRate, config.outputRate);
  }
}

// Audio thread: no lock, no allocation, no system call.
bool MonitorPath::pullInput(const float* const* input, std::int32_t inputChannels, std::uint32_t frames) noexcept {
  // The blocks are not resized here: a nominal 64 frames gives room for 512, and a larger callback
  // is turned down.
  if (input == nullptr || inputChannels < 1 || frames > mono_.size()) {
    return false;
  }
  // A channel past the device's last one falls back to that last: 3 on a stereo input reads 1.
  const float* source = input[std::min(channel_, inputChannels - 1)];
  if (source == nullptr) {
    return false;
  }
  filterGainClamp(source, mono_.data(), frames, filter_, gain_.load(std::memory_order_relaxed));
  return true;
}

// Audio thread: no lock, no allocation, no system call.
void MonitorPath::play(float* const* output, std::int32_t outputChannels, std::uint32_t frames,
                       bool valid) const noexcept {
  const std::vector<float>& block = ring_ ? outMono_ : mono_;
  for (std::int32_t c = 0; c < outputChannels; ++c) {
    float* out = output[c];
    if (out == nullptr) {
      continue;
    }
    // Callers pass true only when frames fits the block; otherwise the output is filled with
    // silence.
    if (valid) {
      std::copy_n(block.data(), frames, out);
    } else {
      std::fill_n(out, frames, 0.0F);
    }
  }
}

void MonitorPath::onDuplex(const float* const* input, std::int32_t inputChannels, float* const* output,
                           std::int32_t outputChannels, std::uint32_t frames) noexcept {
  play(output, outputChannels, frames, !ring_ && pullInput(input, inputChannels, frames));
}

void MonitorPath::onInput(const float* const* input, std::int32_t inputChannels, std::uint32_t frames) noexcept {
  if (ring_ && pullInput(input, inputChannels, frames)) {
    ring_->write(mono_.data(), frames);
  }
}

void MonitorPath::onOutput(float* const* output, std::int32_t outputChannels, std::uint32_t frames) noexcept {
  const bool valid = ring_ && frames <= outMono_.size();
  if (valid) {
    ring_->read(outMono_.data(), frames);
  }
  play(output, outputChannels, frames, valid);
}

}  // namespace kelp
