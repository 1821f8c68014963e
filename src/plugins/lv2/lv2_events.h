#pragma once

#include "formats/processing.h"
#include "plugins/lv2/lv2_urid_map.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelp::bridge {

// The body bytes the sequence of an atom port of atomBytes may fill: its
// buffer less the atom header, in whole 8-byte steps. Each event takes a
// multiple of 8 once padded, and the append is checked only against its
// unpadded size: with an odd room the padding could carry the sequence past
// its capacity, after which every later append would pass the check.
constexpr uint32_t lv2SequenceCapacity(uint32_t atomBytes) {
  return atomBytes < sizeof(LV2_Atom) ? 0 : (atomBytes - static_cast<uint32_t>(sizeof(LV2_Atom))) & ~7u;
}

// Writes what a block brings besides its audio into a plug-in's atom
// inputs: its notes as MIDI events, where the block is in time as a
// time:Position. Made on the main thread (it maps its types); its writes run
// on the audio thread and allocate nothing.
class Lv2EventWriter {
 public:
  explicit Lv2EventWriter(Lv2UridMap& urids);

  // Appends the block's notes in time order (the block's may not be), each
  // at its offset (one past the block's end at its last frame); those past
  // the sequence's room are dropped. capacity: the body bytes the sequence
  // may fill.
  void writeNotes(LV2_Atom_Sequence& sequence, uint32_t capacity, const ProcessBlock& block);

  // Appends one time:Position at frame 0: samplePosition at rate, tempo
  // quarter notes per minute in bars of signature, rolling.
  void writePosition(LV2_Atom_Sequence& sequence, uint32_t capacity, int64_t samplePosition, double rate, double tempo,
                     TimeSignature signature) const;

 private:
  LV2_URID midiType_, positionType_, frameKey_, speedKey_, bpmKey_, barBeatKey_, barKey_, beatsPerBarKey_, beatUnitKey_;
  LV2_Atom_Forge forge_{};       // its types mapped once, copied for each use on the audio path
  std::vector<uint32_t> order_;  // note indices in time order; room for every event a frame may hold
};

// Calls each(event) for the events of a plug-in's atom output, whose buffer
// holds bufferBytes: within the size the plug-in wrote, never beyond the
// buffer, up to the first event that would run past it. Nothing for an
// output the plug-in left as the chunk it was given (not sequenceType).
template <class Each>
void forEachLv2Event(const LV2_Atom_Sequence& sequence, uint32_t bufferBytes, LV2_URID sequenceType, Each&& each) {
  if (sequence.atom.type != sequenceType || bufferBytes < sizeof(LV2_Atom)) return;
  const uint32_t size = std::min<uint32_t>(sequence.atom.size, bufferBytes - static_cast<uint32_t>(sizeof(LV2_Atom)));
  if (size < sizeof(LV2_Atom_Sequence_Body)) return;
  const auto* end = reinterpret_cast<const uint8_t*>(&sequence.body) + size;
  for (const LV2_Atom_Event* ev = lv2_atom_sequence_begin(&sequence.body);
       !lv2_atom_sequence_is_end(&sequence.body, size, ev); ev = lv2_atom_sequence_next(ev)) {
    const auto* at = reinterpret_cast<const uint8_t*>(ev);
    if (static_cast<size_t>(end - at) < sizeof(LV2_Atom_Event) ||
        static_cast<size_t>(end - at) - sizeof(LV2_Atom_Event) < ev->body.size)
      return;  // an event running past the plug-in's size
    each(*ev);
  }
}

}  // namespace kelp::bridge
