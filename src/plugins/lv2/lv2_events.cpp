/*
 * Turns a block's notes and musical position into events at the end of an LV2 atom sequence. The
 * constructor maps the types and keys up front, so the writers work from stored ids. Both build
 * each event on the stack and append it, which relies on the size already in the sequence's header
 * and does no sorting. The position, stamped frame 0, therefore has to be written before the
 * notes.
 */
#include "plugins/lv2/lv2_events.h"

#include "plugins/block_work.h"

#include <lv2/midi/midi.h>
#include <lv2/time/time.h>

#include <array>
#include <cstring>

namespace kelp::bridge {

Lv2EventWriter::Lv2EventWriter(Lv2UridMap& urids)
    : midiType_(urids.map(LV2_MIDI__MidiEvent)),
      positionType_(urids.map(LV2_TIME__Position)),
      frameKey_(urids.map(LV2_TIME__frame)),
      speedKey_(urids.map(LV2_TIME__speed)),
      bpmKey_(urids.map(LV2_TIME__beatsPerMinute)),
      barBeatKey_(urids.map(LV2_TIME__barBeat)),
      barKey_(urids.map(LV2_TIME__bar)),
      beatsPerBarKey_(urids.map(LV2_TIME__beatsPerBar)),
      beatUnitKey_(urids.map(LV2_TIME__beatUnit)),
      order_(kMaxFrameEvents) {
  lv2_atom_forge_init(&forge_, urids.mapFeature());
}

void Lv2EventWriter::writePosition(LV2_Atom_Sequence& sequence, uint32_t capacity, int64_t samplePosition, double rate,
                                   double tempo, TimeSignature signature) const {
  // The event's frame, then the object the forge writes after it.
  alignas(8) uint8_t event[256];
  // Zeroing the event's header also stamps it with frame 0.
  std::memset(event, 0, sizeof(LV2_Atom_Event));
  // A forge holds its own buffer, offset and frame stack, so a copy leaves forge_ as it was
  // initialised.
  LV2_Atom_Forge forge = forge_;
  // The object starts after the 8-byte time stamp, with 248 bytes left: 16 of headers and seven
  // properties of 24 make 184.
  lv2_atom_forge_set_buffer(&forge, event + offsetof(LV2_Atom_Event, body), sizeof event - sizeof(int64_t));
  const MusicalPosition at = musicalPosition(samplePosition, rate, tempo, signature);
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_object(&forge, &frame, 0, positionType_);
  lv2_atom_forge_key(&forge, frameKey_);
  lv2_atom_forge_long(&forge, samplePosition);
  lv2_atom_forge_key(&forge, speedKey_);
  lv2_atom_forge_float(&forge, 1.0f);
  lv2_atom_forge_key(&forge, bpmKey_);
  lv2_atom_forge_float(&forge, static_cast<float>(beatsPerMinute(tempo, signature)));
  lv2_atom_forge_key(&forge, barKey_);
  lv2_atom_forge_long(&forge, at.bar);
  lv2_atom_forge_key(&forge, barBeatKey_);
  lv2_atom_forge_float(&forge, static_cast<float>(at.beatInBar));
  lv2_atom_forge_key(&forge, beatsPerBarKey_);
  lv2_atom_forge_float(&forge, static_cast<float>(signature.numerator));
  lv2_atom_forge_key(&forge, beatUnitKey_);
  lv2_atom_forge_int(&forge, signature.denominator);
  lv2_atom_forge_pop(&forge, &frame);
  lv2_atom_sequence_append_event(&sequence, capacity, reinterpret_cast<const LV2_Atom_Event*>(event));
}

void Lv2EventWriter::writeNotes(LV2_Atom_Sequence& sequence, uint32_t capacity, const ProcessBlock& block) {
  if (block.events.empty()) return;
  // A sequence is in time order; the block's events may not be.
  const size_t n = timeOrder(block.events, order_);
  // In a block of 64 frames, an offset of 64 becomes 63; an empty block puts its notes at 0.
  const uint32_t last = block.frames > 0 ? block.frames - 1 : 0;
  for (size_t i = 0; i < n; ++i) {
    const NoteEvent& note = block.events[order_[i]];
    struct {
      LV2_Atom_Event event;
      uint8_t message[8];
    } midi{};
    midi.event.time.frames = std::min(note.offset, last);
    midi.event.body.type = midiType_;
    // The three message bytes only; the append pads the 19-byte event to 24.
    midi.event.body.size = 3;
    const std::array<uint8_t, 3> message = midiMessage(note);
    std::memcpy(midi.message, message.data(), message.size());
    // Notes are all the same size, so once one fails to fit, no later one would.
    if (!lv2_atom_sequence_append_event(&sequence, capacity, &midi.event)) break;  // beyond the buffer: dropped
  }
}

}  // namespace kelp::bridge
