#pragma once

#include "formats/audio_frame.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kelp::bridge::testing {

// A block of `channels` x `frames` whose channel c holds level x
// sin(0.05 x (position + i) + c): a signal that differs from channel to
// channel and from block to block, silence at level 0.
inline AudioFrame sineFrame(uint16_t channels, uint32_t frames, float level = 0.0f, int64_t position = 0) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  f.samplePosition = position;
  f.samples.resize(size_t{channels} * frames);
  for (uint16_t c = 0; c < channels; ++c)
    for (uint32_t i = 0; i < frames; ++i)
      f.samples[size_t{c} * frames + i] =
          level * static_cast<float>(std::sin(0.05 * static_cast<double>(i + position) + c));
  return f;
}

}  // namespace kelp::bridge::testing
