#pragma once

#include "formats/audio_frame.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelp::bridge {

// Whether blocks come as they are played (a deadline per block) or as fast
// as they are made (rendering to a file); plug-ins may choose other
// algorithms for each.
enum class ProcessMode : uint8_t { Realtime, Offline };

// Beats per bar over the note value of a beat.
struct TimeSignature {
  uint16_t numerator = 4;
  uint16_t denominator = 4;

  // Quarter notes in one bar: 4 in 4/4, 3 in 6/8.
  double quarterNotesPerBar() const { return numerator * 4.0 / denominator; }
  bool operator==(const TimeSignature&) const = default;
};

// Everything a plug-in is made ready with before its first block, in one
// value: what a load asks for, and what a later prepare changes. Plain data,
// so that whoever keeps a plug-in's recipe can keep this too.
struct ProcessSetup {
  double sampleRate = 48000.0;
  uint32_t maxBlock = 4096;  // the longest block that will come
  uint16_t channels = 2;     // of every block
  double tempo = 120.0;      // quarter notes per minute
  TimeSignature timeSignature;
  ProcessMode mode = ProcessMode::Realtime;

  bool operator==(const ProcessSetup&) const = default;
};

// A live stream's setup at that rate, block and channel count, at 120
// quarter notes per minute in 4/4.
inline ProcessSetup liveSetup(double sampleRate, uint32_t maxBlock, uint16_t channels) {
  ProcessSetup s;
  s.sampleRate = sampleRate;
  s.maxBlock = maxBlock;
  s.channels = channels;
  return s;
}

// One block for an instance's process(): planar samples processed in place
// (channels x frames, channel after channel) and its events. It views the
// storage of whoever made it, which outlives the call.
struct ProcessBlock {
  std::span<float> samples;
  uint16_t channels = 0;
  uint32_t frames = 0;
  int64_t samplePosition = 0;  // the first sample on the client's timeline
  bool reset = false;          // clear processing state first, as reset() does
  std::span<const NoteEvent> events;
};

// The block a decoded frame carries: its samples, position, reset flag and
// events. Allocates nothing.
inline ProcessBlock blockOf(AudioFrame& frame) {
  ProcessBlock b;
  b.samples = frame.samples;
  b.channels = frame.channels;
  b.frames = frame.frames;
  b.samplePosition = frame.samplePosition;
  b.reset = (frame.flags & kFrameReset) != 0;
  b.events = frame.events;
  return b;
}

}  // namespace kelp::bridge
