#pragma once

#include "formats/processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// The work on a block that is the same whatever the plug-in's format: which
// of the block's channels an audio input hears and an output fills, where
// the block lies in bars and beats, and what a note event says as a note.
// Each format calls these from process(), on the audio path: none of them
// allocates, and the ones every block calls are inline, since they cost
// about what a call costs for short blocks.
namespace kelp::bridge {

// Copies the block's channels into a plug-in's main audio inputs by index:
// input i hears channel i, or the block's last channel when it has fewer (a
// mono block feeds both inputs of a stereo plug-in). Each input holds at
// least block.frames samples.
inline void fanIn(const ProcessBlock& block, std::span<float* const> inputs) {
  const size_t frames = block.frames;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const size_t from = std::min<size_t>(i, block.channels - 1u);
    std::memcpy(inputs[i], block.samples.data() + from * frames, frames * sizeof(float));
  }
}

// Fills the block's channels from a plug-in's main audio outputs by index:
// channel c from output c, or from the last output when there are fewer (a
// mono plug-in's one output reaches both channels). Without outputs the
// block is silence.
inline void fanOut(std::span<float* const> outputs, ProcessBlock& block) {
  if (outputs.empty()) {
    std::fill(block.samples.begin(), block.samples.end(), 0.0f);
    return;
  }
  const size_t frames = block.frames;
  for (size_t c = 0; c < block.channels; ++c) {
    const size_t from = std::min(c, outputs.size() - 1);
    std::memcpy(block.samples.data() + c * frames, outputs[from], frames * sizeof(float));
  }
}

// Where a sample lies on the timeline in musical time, at a steady tempo
// from the timeline's start.
struct MusicalPosition {
  double quarterNotes = 0;  // since the start
  int64_t bar = 0;          // whole bars before it
  double barStart = 0;      // the quarter notes at that bar's start
  double beatInBar = 0;     // beats of the signature's note value since then
};

// The position of samplePosition at sampleRate and tempo (quarter notes per
// minute) in bars of the signature. A rate that is not positive puts every
// sample at the start.
inline MusicalPosition musicalPosition(int64_t samplePosition, double sampleRate, double tempo,
                                       TimeSignature signature) {
  MusicalPosition p;
  p.quarterNotes = sampleRate > 0 ? static_cast<double>(samplePosition) / sampleRate * tempo / 60.0 : 0.0;
  const double perBar = signature.quarterNotesPerBar();
  const double bars = std::floor(p.quarterNotes / perBar);
  p.bar = static_cast<int64_t>(bars);
  p.barStart = bars * perBar;
  p.beatInBar = (p.quarterNotes - p.barStart) * signature.denominator / 4.0;
  return p;
}

// The tempo in beats of the signature's note value per minute (twice the
// quarter-note tempo in 6/8), for formats that count in those beats.
inline double beatsPerMinute(double tempo, TimeSignature signature) { return tempo * signature.denominator / 4.0; }

// A note event as the note it plays or ends: note-on for kEventNoteOn,
// note-off for every other kind the table has.
inline bool isNoteOn(const NoteEvent& e) { return e.type == kEventNoteOn; }

// The velocity as a fraction, 0 to 1.
inline float noteVelocity(const NoteEvent& e) { return static_cast<float>(e.velocity) / 127.0f; }

// The three bytes of the MIDI message of a note event: the status byte (note
// on or off, with the channel), the note and the velocity.
std::array<uint8_t, 3> midiMessage(const NoteEvent& e);

// Writes into order the indices of the first order.size() events in time
// order, events at the same offset in the block's own order, and returns how
// many it wrote. Already ordered events (the usual case) pass in one sweep.
size_t timeOrder(std::span<const NoteEvent> events, std::span<uint32_t> order);

}  // namespace kelp::bridge
