/*
 * Checks the helpers that carry a decoded audio frame to a plug-in's ports and back, and those
 * that work out musical time, MIDI bytes and event order. Most tests walk a table of inputs and
 * expected results, with SCOPED_TRACE naming the row that failed. The frame from frameOf owns the
 * samples and blockOf gives a view of them, so the frame has to outlive the block, and what fanOut
 * writes to the block is read back from the frame.
 */
#include "plugins/block_work.h"

#include "plugins/block_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelp::bridge {
namespace {

// A block of `channels` x 3 frames whose channel c holds c + 1 throughout.
AudioFrame frameOf(uint16_t channels) {
  AudioFrame f;
  f.channels = channels;
  f.frames = 3;
  // Samples lie channel after channel, not interleaved: two channels give 1 1 1 2 2 2, so channel
  // c starts at index 3 * c.
  for (uint16_t c = 0; c < channels; ++c) f.samples.insert(f.samples.end(), 3, static_cast<float>(c + 1));
  return f;
}

// Each port's first sample after fanIn, or each channel's after fanOut from
// ports holding 10, 20, ...
TEST(BlockWork, ChannelsMeetPortsByIndexAndTheLastStandsInForTheRest) {
  struct Row {
    uint16_t channels;
    size_t ports;
    std::vector<float> portsHear;    // fanIn
    std::vector<float> channelsGet;  // fanOut
  } rows[] = {
      {1, 2, {1, 1}, {10}},        {2, 2, {1, 2}, {10, 20}}, {2, 1, {1}, {10, 10}},
      {2, 3, {1, 2, 2}, {10, 20}}, {2, 0, {}, {0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.channels << " channels, " << r.ports << " ports");
    // No channel holds -1, so a port that fanIn left unwritten shows up in the comparison.
    std::vector<std::vector<float>> buffers(r.ports, std::vector<float>(3, -1.0f));
    std::vector<float*> ports;
    for (auto& b : buffers) ports.push_back(b.data());
    AudioFrame frame = frameOf(r.channels);
    ProcessBlock block = blockOf(frame);
    fanIn(block, ports);
    for (size_t p = 0; p < r.ports; ++p) EXPECT_EQ(buffers[p], std::vector<float>(3, r.portsHear[p])) << p;

    // New values per port make sure that what fanOut delivers cannot be mistaken for the frame's
    // old samples. With two channels and one port, both channels must then read 10.
    for (size_t p = 0; p < r.ports; ++p) buffers[p].assign(3, 10.0f * static_cast<float>(p + 1));
    fanOut(ports, block);
    // With no ports the channels must become 0, not keep the 1 and 2 that frameOf put there.
    for (ptrdiff_t c = 0; c < r.channels; ++c)
      EXPECT_EQ(std::vector<float>(frame.samples.begin() + 3 * c, frame.samples.begin() + 3 * (c + 1)),
                std::vector<float>(3, r.channelsGet[static_cast<size_t>(c)]))
          << c;
  }
}

TEST(BlockWork, PositionsInBarsAndBeatsFollowTheSignature) {
  struct Row {
    int64_t sample;
    double rate, tempo;
    TimeSignature signature;
    MusicalPosition expected;
  } rows[] = {
      {0, 48000, 120, {4, 4}, {0, 0, 0, 0}},
      {96000, 48000, 140, {4, 4}, {2.0 * 140 / 60, 1, 4, 2.0 * 140 / 60 - 4}},  // 4.67 quarters: bar 2
      {48000, 48000, 120, {3, 4}, {2, 0, 0, 2}},
      {72000, 48000, 120, {6, 8}, {3, 1, 3, 0}},      // a 6/8 bar is three quarters
      {84000, 48000, 120, {6, 8}, {3.5, 1, 3, 1}},    // half a quarter in: one eighth
      {-24000, 48000, 120, {4, 4}, {-1, -1, -4, 3}},  // before the start: the bar before
      {48000, 0, 120, {4, 4}, {0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    // Quarters are seconds times tempo over 60. Sample -24000 at 48000 Hz is -0.5 s, so -1 quarter
    // at 120; the bar number rounds down to -1, that bar starts at -4, and the beat in it is 3. A
    // rate of 0 must give the zero position.
    const MusicalPosition p = musicalPosition(r.sample, r.rate, r.tempo, r.signature);
    SCOPED_TRACE(::testing::Message() << r.sample << " at " << r.rate << " Hz, " << r.signature.numerator << "/"
                                      << r.signature.denominator);
    EXPECT_DOUBLE_EQ(p.quarterNotes, r.expected.quarterNotes);
    EXPECT_EQ(p.bar, r.expected.bar);
    EXPECT_DOUBLE_EQ(p.barStart, r.expected.barStart);
    EXPECT_DOUBLE_EQ(p.beatInBar, r.expected.beatInBar);
  }
  // The tempo counts quarters while a 6/8 beat is an eighth, so 120 * 8 / 4 gives 240 beats.
  EXPECT_EQ(beatsPerMinute(120, {6, 8}), 240.0);
  EXPECT_EQ(beatsPerMinute(120, {4, 4}), 120.0);
}

TEST(BlockWork, NotesBecomeMidiMessagesAndComeInTimeOrder) {
  // The status byte joins the message kind and the channel: 0x90 with channel 9 is 0x99.
  EXPECT_EQ(midiMessage({0, kEventNoteOn, 9, 60, 100}), (std::array<uint8_t, 3>{0x99, 60, 100}));
  EXPECT_EQ(midiMessage({0, kEventNoteOff, 0, 127, 0}), (std::array<uint8_t, 3>{0x80, 127, 0}));
  EXPECT_FLOAT_EQ(noteVelocity({0, kEventNoteOn, 0, 60, 127}), 1.0f);

  const std::vector<NoteEvent> events = {{5, 1, 0, 1, 1}, {2, 1, 0, 2, 1}, {5, 0, 0, 3, 1}, {0, 1, 0, 4, 1}};
  std::vector<uint32_t> order(8, 99);
  // The times are 5, 2, 5, 0, so the indexes come out as 3, 1, 0, 2; events 0 and 2 tie at 5 and
  // keep their given order. The output has spare room, hence the returned count.
  EXPECT_EQ(timeOrder(events, order), 4u);
  EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.begin() + 4), (std::vector<uint32_t>{3, 1, 0, 2}));
  // Room for fewer: the first events only, still in time order.
  std::vector<uint32_t> two(2);
  // Only events 0 and 1 are considered, though event 3 is the earliest of the four.
  EXPECT_EQ(timeOrder(events, two), 2u);
  EXPECT_EQ(two, (std::vector<uint32_t>{1, 0}));
}

TEST(BlockWork, ADecodedFramesBlockCarriesItsResetFlagAndViewsItsStorage) {
  AudioFrame frame = frameOf(2);
  frame.samplePosition = 77;
  frame.events = {{1, 1, 0, 60, 1}};
  for (const uint16_t flags : {uint16_t{0}, kFrameReset, uint16_t{kFrameReset | kFrameHasEvents}, kFrameHasEvents}) {
    frame.flags = flags;
    const ProcessBlock block = blockOf(frame);
    EXPECT_EQ(block.reset, (flags & kFrameReset) != 0) << flags;
    EXPECT_EQ(block.samples.data(), frame.samples.data());
    EXPECT_EQ(block.events.data(), frame.events.data());
    EXPECT_EQ(block.samplePosition, 77);
    std::string error;
    EXPECT_TRUE(blockFits(block, true, 3, error)) << error;
  }
  ProcessBlock shortBlock = blockOf(frame);
  // Two channels of three frames need six samples, so five must be refused.
  shortBlock.samples = shortBlock.samples.first(5);
  std::string error;
  EXPECT_FALSE(blockFits(shortBlock, true, 3, error));
  EXPECT_EQ(error, kBlockMismatchText);
}

}  // namespace
}  // namespace kelp::bridge
