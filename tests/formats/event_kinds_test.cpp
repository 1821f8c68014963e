/*
 * Checks the table of event kinds against its lookup, its field rules and the frame decoder. The
 * codes and validity rules that findEventKind gives must match what decodeFrame accepts, so a
 * change to one without the other fails here.
 */
#include "formats/event_kinds.h"

#include "formats/audio_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelp::bridge {
namespace {

TEST(EventKinds, EachCodeFindsItsOwnRowAndNamesAreDistinct) {
  std::set<std::string_view> names;
  for (const EventKind& kind : eventKinds()) {
    // Compares addresses, not contents: the lookup must return the table's own row, which also
    // exposes two rows sharing a code.
    EXPECT_EQ(findEventKind(kind.code), &kind) << kind.name;
    EXPECT_EQ(kind.wireBytes, kEventWireBytes) << kind.name;
    EXPECT_TRUE(names.insert(kind.name).second) << kind.name;
  }
  EXPECT_EQ(findEventKind(kEventNoteOn)->name, "note-on");
  EXPECT_EQ(findEventKind(kEventNoteOff)->name, "note-off");
}

// The decoder takes exactly the codes the table has, and checks each by its
// row: a code with no row never reaches a plug-in as some other kind.
TEST(EventKinds, TheDecoderTakesTheTablesCodesAndNoOther) {
  AudioFrame frame;
  frame.channels = 1;
  frame.frames = 4;
  frame.samples.assign(4, 0.0f);
  // Offset, channel, note and velocity are all in range, so the type alone decides whether
  // decoding succeeds.
  frame.events.push_back({2, 0, 3, 60, 100});
  // The counter is wider than a byte; a uint8_t would wrap from 255 to 0 and never end the loop.
  for (unsigned code = 0; code < 256; ++code) {
    frame.events[0].type = static_cast<uint8_t>(code);
    const std::vector<uint8_t> bytes = encodeFrame(frame);
    std::string error;
    const std::optional<AudioFrame> decoded = decodeFrame(bytes.data(), bytes.size(), error);
    const EventKind* kind = findEventKind(static_cast<uint8_t>(code));
    EXPECT_EQ(decoded.has_value(), kind != nullptr) << code;
    if (decoded) {
      EXPECT_EQ(decoded->events, frame.events) << code;
    } else {
      EXPECT_EQ(error, "audio frame has an invalid MIDI event") << code;
    }
  }
}

// Channel 15 and data values of 127 are the last valid ones; 16 and 128 are the first refused.
TEST(EventKinds, NoteKindsCheckTheirFields) {
  struct Row {
    NoteEvent event;
    bool valid;
  } rows[] = {
      {{0, kEventNoteOn, 15, 127, 127}, true}, {{0, kEventNoteOff, 0, 0, 0}, true},
      {{0, kEventNoteOn, 16, 60, 100}, false}, {{0, kEventNoteOn, 0, 128, 100}, false},
      {{0, kEventNoteOff, 0, 60, 128}, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(findEventKind(r.event.type)->valid(r.event), r.valid)
        << int{r.event.type} << " " << int{r.event.channel} << " " << int{r.event.note} << " " << int{r.event.velocity};
}

}  // namespace
}  // namespace kelp::bridge
