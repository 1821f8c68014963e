#include "plugins/lv2/lv2_events.h"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelp::bridge {
namespace {

// One atom port's buffer, as the ports give it: emptied for a block.
struct Buffer {
  explicit Buffer(uint32_t atomBytes, LV2_URID sequenceType)
      : bytes(atomBytes), words((atomBytes + 7) / 8 + 8, 0), guard(words.size() * 8) {
    sequence().atom.type = sequenceType;
    sequence().atom.size = sizeof(LV2_Atom_Sequence_Body);
    // Beyond the port's own buffer: whatever is written there is a fault.
    std::memset(reinterpret_cast<uint8_t*>(words.data()) + bytes, 0xA5, guard - bytes);
  }
  LV2_Atom_Sequence& sequence() { return *reinterpret_cast<LV2_Atom_Sequence*>(words.data()); }
  bool untouchedPastItsEnd() const {
    const auto* b = reinterpret_cast<const uint8_t*>(words.data());
    for (size_t i = bytes; i < guard; ++i)
      if (b[i] != 0xA5) return false;
    return true;
  }
  uint32_t bytes;
  std::vector<uint64_t> words;
  size_t guard;
};

struct Midi {
  int64_t frame;
  uint8_t status, note, velocity;
  bool operator==(const Midi&) const = default;
};

std::vector<Midi> midiIn(LV2_Atom_Sequence& seq, LV2_URID midiType) {
  std::vector<Midi> out;
  LV2_ATOM_SEQUENCE_FOREACH(&seq, ev) {
    EXPECT_EQ(ev->body.type, midiType);
    EXPECT_EQ(ev->body.size, 3u);
    const auto* m = reinterpret_cast<const uint8_t*>(ev + 1);
    out.push_back({ev->time.frames, m[0], m[1], m[2]});
  }
  return out;
}

class Lv2Events : public ::testing::Test {
 protected:
  Lv2UridMap urids;
  const LV2_URID sequenceType = urids.map(LV2_ATOM__Sequence);
  Lv2EventWriter writer{urids};
};

TEST_F(Lv2Events, NotesGoInTimeOrderAsMidiWithinTheBlock) {
  Buffer port(1024, sequenceType);
  AudioFrame frame;
  frame.frames = 64;
  frame.events = {{40, 1, 3, 60, 100}, {5, 0, 0, 61, 0}, {40, 0, 15, 0x85, 0xff}, {900, 1, 16, 62, 1}};
  writer.writeNotes(port.sequence(), lv2SequenceCapacity(port.bytes), blockOf(frame));
  // Equal offsets keep their order; an offset past the block sounds at its
  // last frame; channel, note and velocity keep their low bits only.
  EXPECT_EQ(midiIn(port.sequence(), urids.map(LV2_MIDI__MidiEvent)),
            (std::vector<Midi>{{5, 0x80, 61, 0}, {40, 0x93, 60, 100}, {40, 0x8f, 0x05, 0x7f}, {63, 0x90, 62, 1}}));
}

// A port whose data asks for a buffer that is no multiple of 8 bytes: the
// notes that fit go in, the rest are dropped, and nothing is written past
// the buffer however many notes come.
TEST_F(Lv2Events, AnOddSizedBufferIsNeverOverrun) {
  for (const uint32_t atomBytes : {8u + 8u + 24u + 19u, 8u + 8u + 24u + 23u, 8u + 8u + 48u + 1u, 8u + 8u + 48u}) {
    SCOPED_TRACE(atomBytes);
    Buffer port(atomBytes, sequenceType);
    AudioFrame frame;
    frame.frames = 64;
    frame.events.assign(8, NoteEvent{0, 1, 0, 60, 100});
    const uint32_t capacity = lv2SequenceCapacity(port.bytes);
    writer.writeNotes(port.sequence(), capacity, blockOf(frame));
    EXPECT_LE(port.sequence().atom.size, port.bytes - sizeof(LV2_Atom));
    EXPECT_EQ(midiIn(port.sequence(), urids.map(LV2_MIDI__MidiEvent)).size(), (atomBytes - 16) / 24);
    EXPECT_TRUE(port.untouchedPastItsEnd());
  }
}

TEST_F(Lv2Events, APositionSaysWhereTheBlockIsInBarsAndBeats) {
  struct Case {
    TimeSignature signature;
    float bpm;  // in the signature's beats
    int64_t bar;
    float barBeat;
  };
  // 2.75 s at 120 quarter notes a minute: 5.5 quarter notes in. In 4/4 the
  // second bar's second beat and a half; in 6/8 (three quarter notes a bar)
  // the second bar's fifth eighth.
  const Case cases[] = {{{4, 4}, 120.0f, 1, 1.5f}, {{6, 8}, 240.0f, 1, 5.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature.numerator);
    Buffer port(1024, sequenceType);
    writer.writePosition(port.sequence(), lv2SequenceCapacity(port.bytes), 132000, 48000.0, 120.0, c.signature);
    int events = 0;
    LV2_ATOM_SEQUENCE_FOREACH(&port.sequence(), ev) {
      ++events;
      EXPECT_EQ(ev->time.frames, 0);
      const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
      ASSERT_EQ(object->body.otype, urids.map(LV2_TIME__Position));
      const LV2_Atom *frame = nullptr, *speed = nullptr, *bpm = nullptr, *bar = nullptr, *barBeat = nullptr,
                     *beatsPerBar = nullptr, *beatUnit = nullptr;
      lv2_atom_object_get(object, urids.map(LV2_TIME__frame), &frame, urids.map(LV2_TIME__speed), &speed,
                          urids.map(LV2_TIME__beatsPerMinute), &bpm, urids.map(LV2_TIME__bar), &bar,
                          urids.map(LV2_TIME__barBeat), &barBeat, urids.map(LV2_TIME__beatsPerBar), &beatsPerBar,
                          urids.map(LV2_TIME__beatUnit), &beatUnit, 0);
      ASSERT_TRUE(frame && speed && bpm && bar && barBeat && beatsPerBar && beatUnit);
      EXPECT_EQ(reinterpret_cast<const LV2_Atom_Long*>(frame)->body, 132000);
      EXPECT_EQ(reinterpret_cast<const LV2_Atom_Float*>(speed)->body, 1.0f);
      EXPECT_EQ(reinterpret_cast<const LV2_Atom_Float*>(bpm)->body, c.bpm);
      EXPECT_EQ(reinterpret_cast<const LV2_Atom_Long*>(bar)->body, c.bar);
      EXPECT_FLOAT_EQ(reinterpret_cast<const LV2_Atom_Float*>(barBeat)->body, c.barBeat);
      EXPECT_EQ(reinterpret_cast<const LV2_Atom_Float*>(beatsPerBar)->body, static_cast<float>(c.signature.numerator));
      EXPECT_EQ(reinterpret_cast<const LV2_Atom_Int*>(beatUnit)->body, c.signature.denominator);
    }
    EXPECT_EQ(events, 1);
  }
}

// What a plug-in leaves in its output is read within its buffer only,
// whatever sizes it wrote.
TEST_F(Lv2Events, APluginsOutputIsReadWithinItsBuffer) {
  const LV2_URID chunkType = urids.map(LV2_ATOM__Chunk);
  const auto fill = [&](Buffer& port, int events, uint32_t bodySize) {
    AudioFrame frame;
    frame.frames = 64;
    for (int i = 0; i < events; ++i) frame.events.push_back({static_cast<uint32_t>(i), 1, 0, 60, 100});
    writer.writeNotes(port.sequence(), lv2SequenceCapacity(port.bytes), blockOf(frame));
    if (bodySize) {
      LV2_Atom_Event* last = nullptr;
      LV2_ATOM_SEQUENCE_FOREACH(&port.sequence(), ev) last = ev;
      last->body.size = bodySize;
    }
  };
  // How many events the walk gives, each checked to lie inside the buffer.
  const auto count = [&](Buffer& port) {
    const auto* begin = reinterpret_cast<const uint8_t*>(port.words.data());
    int n = 0;
    forEachLv2Event(port.sequence(), port.bytes, sequenceType, [&](const LV2_Atom_Event& ev) {
      const auto* at = reinterpret_cast<const uint8_t*>(&ev);
      EXPECT_LE(at + sizeof ev + ev.body.size, begin + port.bytes);
      ++n;
    });
    return n;
  };
  {
    Buffer port(256, sequenceType);
    fill(port, 3, 0);
    EXPECT_EQ(count(port), 3);
    // A size far beyond the buffer, and bytes after the events that read as
    // one too large for it: the three events and no more.
    port.sequence().atom.size = 1u << 30;
    constexpr size_t kWritten = 16 + 3 * 24;  // the sequence's header and three notes
    std::memset(reinterpret_cast<uint8_t*>(port.words.data()) + kWritten, 0x10, 256 - kWritten);
    EXPECT_EQ(count(port), 3);
  }
  {
    Buffer port(256, sequenceType);
    fill(port, 3, 200);  // the last event's body runs past the size written
    EXPECT_EQ(count(port), 2);
  }
  {
    Buffer port(256, sequenceType);
    fill(port, 3, 0);
    port.sequence().atom.type = chunkType;  // the plug-in wrote nothing
    EXPECT_EQ(count(port), 0);
  }
}

}  // namespace
}  // namespace kelp::bridge
