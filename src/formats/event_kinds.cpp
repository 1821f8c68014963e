/*
 * Holds the table of event kinds, has the compiler check its order and sizes, and answers lookups
 * by using an event's code as the index.
 */
#include "formats/event_kinds.h"

#include "formats/audio_frame.h"

namespace kelp::bridge {

namespace {

// A MIDI note message's fields: channel 0..15, note and velocity 0..127.
bool validNote(const NoteEvent& e) { return e.channel <= 15 && e.note < 128 && e.velocity < 128; }

constexpr EventKind kKinds[] = {
    {kEventNoteOff, "note-off", kEventWireBytes, validNote},
    {kEventNoteOn, "note-on", kEventWireBytes, validNote},
};

// The lookup indexes the table by code.
constexpr bool codesAreIndices() {
  for (size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i].code != i) return false;
  return true;
}
static_assert(codesAreIndices(), "event kinds are listed in code order, without gaps");

constexpr bool allOfVersionOneSize() {
  for (const EventKind& k : kKinds)
    if (k.wireBytes != kEventWireBytes) return false;
  return true;
}
static_assert(allOfVersionOneSize(), "a version 1 frame gives every event the same size");
static_assert(sizeof(NoteEvent) == kEventWireBytes);

}  // namespace

std::span<const EventKind> eventKinds() { return kKinds; }

// The bound is tested before the indexing because code can be any byte: with the two rows above, 1
// gives the note-on row and 2 gives null.
const EventKind* findEventKind(uint8_t code) { return code < std::size(kKinds) ? &kKinds[code] : nullptr; }

}  // namespace kelp::bridge
