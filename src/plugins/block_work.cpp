/*
 * Turns note events into MIDI bytes and sorts event indices by offset.
 */
#include "plugins/block_work.h"

#include <algorithm>

namespace kelp::bridge {

std::array<uint8_t, 3> midiMessage(const NoteEvent& e) {
  // Masking keeps both data bytes below 0x80; note-on for channel 1 starts with 0x91.
  return {static_cast<uint8_t>((isNoteOn(e) ? 0x90 : 0x80) | (e.channel & 0x0f)), static_cast<uint8_t>(e.note & 0x7f),
          static_cast<uint8_t>(e.velocity & 0x7f)};
}

size_t timeOrder(std::span<const NoteEvent> events, std::span<uint32_t> order) {
  const size_t n = std::min(events.size(), order.size());
  // An insertion sort into room the caller made beforehand: no allocation.
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    // Strictly greater keeps ties in block order: offsets 5, 0, 5 give 1, 0, 2.
    while (j > 0 && events[order[j - 1]].offset > events[i].offset) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = static_cast<uint32_t>(i);
  }
  return n;
}

}  // namespace kelp::bridge
