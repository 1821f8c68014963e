#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelp::bridge {

struct NoteEvent;

// Every wire event starts with its offset (uint32) and its kind's code
// (uint8); the kind says what the bytes after them mean. Version 1 frames
// give every event the same 8 bytes, so a kind of another size needs a new
// frame version.
inline constexpr size_t kEventWireBytes = 8;

// The codes of the kinds below, as byte 4 of an event carries them.
inline constexpr uint8_t kEventNoteOff = 0;
inline constexpr uint8_t kEventNoteOn = 1;

// One kind of event a block may carry. This table is the one place a kind
// is defined: the frame codec decodes and checks events by it, the protocol
// document's event table and the browser package's codec are held against
// it by tests, and the formats translate the kinds it lists.
struct EventKind {
  uint8_t code;           // byte 4 of the event
  std::string_view name;  // the browser package's name for it, and the document's
  size_t wireBytes;       // the whole event on the wire, offset and code included
  // Whether the fields after the code are in range. The offset is the
  // codec's to check, against the block's length. Pure; any thread.
  bool (*valid)(const NoteEvent& event);
};

// The kinds, in code order. Any thread.
std::span<const EventKind> eventKinds();

// The kind with that code, or null for a code no kind has. Any thread; no
// allocation.
const EventKind* findEventKind(uint8_t code);

}  // namespace kelp::bridge
