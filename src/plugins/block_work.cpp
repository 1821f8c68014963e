#include "plugins/block_work.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelp::bridge {

void fanIn(const ProcessBlock& block, std::span<float* const> inputs) {
  const size_t frames = block.frames;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const size_t from = std::min<size_t>(i, block.channels - 1u);
    std::memcpy(inputs[i], block.samples.data() + from * frames, frames * sizeof(float));
  }
}

void fanOut(std::span<float* const> outputs, ProcessBlock& block) {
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

MusicalPosition musicalPosition(int64_t samplePosition, double sampleRate, double tempo, TimeSignature signature) {
  MusicalPosition p;
  p.quarterNotes = sampleRate > 0 ? static_cast<double>(samplePosition) / sampleRate * tempo / 60.0 : 0.0;
  const double perBar = signature.quarterNotesPerBar();
  const double bars = std::floor(p.quarterNotes / perBar);
  p.bar = static_cast<int64_t>(bars);
  p.barStart = bars * perBar;
  p.beatInBar = (p.quarterNotes - p.barStart) * signature.denominator / 4.0;
  return p;
}

std::array<uint8_t, 3> midiMessage(const NoteEvent& e) {
  return {static_cast<uint8_t>((isNoteOn(e) ? 0x90 : 0x80) | (e.channel & 0x0f)), static_cast<uint8_t>(e.note & 0x7f),
          static_cast<uint8_t>(e.velocity & 0x7f)};
}

size_t timeOrder(std::span<const NoteEvent> events, std::span<uint32_t> order) {
  const size_t n = std::min(events.size(), order.size());
  // An insertion sort into room the caller made beforehand: no allocation.
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    while (j > 0 && events[order[j - 1]].offset > events[i].offset) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<uint32_t>(i);
  }
  return n;
}

}  // namespace kelp::bridge
