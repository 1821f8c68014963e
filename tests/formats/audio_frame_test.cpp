/*
 * Pins the wire form of audio frames from both sides: frames are encoded, then their bytes are
 * compared with literal arrays, damaged at known offsets, or decoded and compared with the source.
 * frameOf builds a frame with predictable samples, the put helpers overwrite fields in an encoded
 * buffer, and decode hands the bytes to decodeFrame in a tight allocation. The offsets follow from
 * a 40-byte header, then four bytes per sample, then eight per event. Expected frames may need
 * their flags adjusted first, because the encoder sets the events bit itself.
 */
#include "formats/audio_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace kelp::bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// Overwrites in place, low byte first, and never grows the buffer, so at + 1 must already be a
// valid index.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}

void put32(Bytes& b, size_t at, uint32_t v) {
  // Writes the low byte first whatever the machine's own order: 65537 is 0x00010001 and becomes 01
  // 00 01 00.
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

void putFloat(Bytes& b, size_t at, float v) {
  uint32_t bits;
  // Copying the bits keeps NaN and infinity patterns as they are and avoids reading a float
  // through an integer pointer.
  std::memcpy(&bits, &v, 4);
  put32(b, at, bits);
}

// Samples form a ramp in steps of 0.25 from -3.0, so a shifted or swapped sample shows. The steps
// are exact in float, and even 8 x 65536 samples end at 131068.75, well inside the 1e6 limit, so a
// ramp is not refused for its values.
AudioFrame frameOf(uint16_t channels, uint32_t frames, std::vector<NoteEvent> events = {}) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  f.samples.resize(static_cast<size_t>(channels) * frames);
  for (size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = static_cast<float>(i) * 0.25f - 3.0f;
  f.events = std::move(events);
  return f;
}

std::optional<AudioFrame> decode(const Bytes& b, std::string& error) {
  // A copy of exactly the input's size, so that a read past the end lands
  // outside the allocation where the sanitizers see it.
  auto exact = std::make_unique<uint8_t[]>(b.size());
  std::memcpy(exact.get(), b.data(), b.size());
  return decodeFrame(exact.get(), b.size(), error);
}

TEST(AudioFrame, SmallStereoBlockHasTheDocumentedBytes) {
  AudioFrame f = frameOf(2, 4);
  f.instanceId = 0x01020304;
  f.seq = 0xA0B0C0D0;
  f.samplePosition = -2;
  const Bytes bytes = encodeFrame(f);
  // 40 header bytes plus 2 channels x 4 frames x 4 bytes.
  ASSERT_EQ(bytes.size(), 72u);
  // By offset: magic 0, version 4, kind 6, instance 8, sequence 12, channels 16, flags 18, frames
  // 20, sample position 24, event count 32. The ids have four different bytes so that a wrong byte
  // order cannot pass, and position -2 shows the sign extended through all eight bytes.
  const Bytes header = {'K',  'P',  'B',  '1',  1, 0, 1, 0, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0,
                        0xB0, 0xA0, 2,    0,    0, 0, 4, 0, 0,    0,    0xFE, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0,    0,    0,    0};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 40), header);
  // -3.0f, little-endian, is the first sample.
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 44), (Bytes{0x00, 0x00, 0x40, 0xC0}));

  std::string error;
  auto back = decode(bytes, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, f);
  EXPECT_EQ(error, "");
}

TEST(AudioFrame, EventsAreWrittenAfterTheSamples) {
  AudioFrame f = frameOf(1, 2, {{1, 1, 15, 127, 100}});
  const Bytes bytes = encodeFrame(f);
  ASSERT_EQ(bytes.size(), 40u + 8 + 8);
  // Two mono samples end at byte 48. The event is a four-byte offset followed by one byte each for
  // type, channel, note and velocity; byte 32 of the header holds the event count.
  EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.end()), (Bytes{1, 0, 0, 0, 1, 15, 127, 100}));
  EXPECT_EQ(bytes[32], 1);
}

// Bit 0 of the flags follows from whether there are events, whatever the caller set; the other
// bits pass through. For example 0x0003 without events goes out as 0x0002, and 0x0002 with one
// event as 0x0003.
TEST(AudioFrame, EncoderOwnsTheEventsFlagAndCarriesTheRest) {
  struct Row {
    uint16_t flagsIn;
    bool withEvent;
    uint16_t flagsOut;
  } rows[] = {
      {0x0000, true, 0x0001},  {0x0001, false, 0x0000}, {0x0002, false, 0x0002},
      {0x0003, false, 0x0002}, {0x0002, true, 0x0003},  {0xFFF0, false, 0xFFF0},
  };
  for (const Row& r : rows) {
    AudioFrame f = frameOf(1, 8);
    f.flags = r.flagsIn;
    if (r.withEvent) f.events.push_back({3, 1, 0, 60, 90});
    const Bytes bytes = encodeFrame(f);
    // Reads the flags straight from the bytes, so that an encoder error cannot be hidden by a
    // matching one in the decoder.
    EXPECT_EQ(bytes[18] | (bytes[19] << 8), r.flagsOut) << r.flagsIn;
    std::string error;
    auto back = decode(bytes, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->flags, r.flagsOut);
  }
}

// The header's channels x frames decides how many samples are written: missing ones become zeros
// and surplus ones are dropped. Otherwise the frame's length would disagree with its header and
// decoding would refuse it.
TEST(AudioFrame, EncoderWritesExactlyTheHeadersSampleCount) {
  AudioFrame shortFrame = frameOf(2, 3);
  shortFrame.samples.resize(4);  // two short
  std::string error;
  auto back = decode(encodeFrame(shortFrame), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->samples, (std::vector<float>{-3.0f, -2.75f, -2.5f, -2.25f, 0.0f, 0.0f}));

  AudioFrame longFrame = frameOf(1, 2);
  longFrame.samples.push_back(9.0f);
  back = decode(encodeFrame(longFrame), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->samples, (std::vector<float>{-3.0f, -2.75f}));
}

// The error text tells which check fired, so the rows with two faults fix the order: magic before
// length, kind before length, events before samples. Reordering the decoder's checks changes what
// callers are told.
TEST(AudioFrame, DecodeRejectsWithTheFirstFailingCheck) {
  const std::string shortHeader = "audio frame shorter than its header";
  const std::string magic = "audio frame has the wrong magic";
  const std::string version = "audio frame protocol version is not supported";
  const std::string kind = "unknown audio frame kind";
  const std::string limits = "audio frame exceeds the channel, block or event limits";
  const std::string flag = "audio frame lists events without the events flag";
  const std::string length = "audio frame length does not match its header";
  const std::string midi = "audio frame has an invalid MIDI event";
  const std::string sample = "audio frame contains a non-finite sample";
  // The next float after the limit, 1000000.0625. The limit itself is accepted, so this is the
  // smallest value that must fail.
  const float above = std::nextafter(1000000.0f, 2000000.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // Every row damages the encoding of a valid 2 x 4 frame with one event
  // (offset 0 ... event at byte 72).
  struct Row {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;
  } rows[] = {
      {"39 bytes", [](Bytes& b) { b.resize(39); }, shortHeader},
      {"empty", [](Bytes& b) { b.clear(); }, shortHeader},
      {"magic", [](Bytes& b) { b[3] = '2'; }, magic},
      {"magic before length",
       [](Bytes& b) {
         // The length is wrong as well: the header still announces samples and an event, but only
         // 40 bytes remain.
         b[0] = 'k';
         b.resize(40);
       },
       magic},
      {"version 0", [](Bytes& b) { put16(b, 4, 0); }, version},
      {"version 2", [](Bytes& b) { put16(b, 4, 2); }, version},
      {"kind 0", [](Bytes& b) { put16(b, 6, 0); }, kind},
      {"kind 4 with a wrong length too",
       [](Bytes& b) {
         put16(b, 6, 4);
         b.push_back(0);
       },
       kind},
      {"channels 0", [](Bytes& b) { put16(b, 16, 0); }, limits},
      {"channels 9", [](Bytes& b) { put16(b, 16, 9); }, limits},
      {"frames 65537", [](Bytes& b) { put32(b, 20, 65537); }, limits},
      {"4097 events", [](Bytes& b) { put32(b, 32, 4097); }, limits},
      {"events without flag", [](Bytes& b) { put16(b, 18, 0x2); }, flag},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, length},
      {"missing byte", [](Bytes& b) { b.pop_back(); }, length},
      {"more events than bytes", [](Bytes& b) { put32(b, 32, 2); }, length},
      {"huge frames within limit", [](Bytes& b) { put32(b, 20, 65536); }, length},
      {"note 128", [](Bytes& b) { b[78] = 128; }, midi},
      {"velocity 200", [](Bytes& b) { b[79] = 200; }, midi},
      {"channel 16", [](Bytes& b) { b[77] = 16; }, midi},
      {"type 2", [](Bytes& b) { b[76] = 2; }, midi},
      {"type 255", [](Bytes& b) { b[76] = 255; }, midi},
      {"offset equal to frames", [](Bytes& b) { put32(b, 72, 4); }, midi},
      {"midi before samples",
       [nan](Bytes& b) {
         // The event lies behind the samples in the buffer, yet its error is the one expected, so
         // events are checked first.
         b[78] = 200;
         putFloat(b, 40, nan);
       },
       midi},
      {"NaN", [nan](Bytes& b) { putFloat(b, 40, nan); }, sample},
      {"+inf last sample", [inf](Bytes& b) { putFloat(b, 68, inf); }, sample},
      {"-inf", [inf](Bytes& b) { putFloat(b, 52, -inf); }, sample},
      {"just above 1e6", [above](Bytes& b) { putFloat(b, 44, above); }, sample},
      {"just below -1e6", [above](Bytes& b) { putFloat(b, 60, -above); }, sample},
      {"negative NaN", [](Bytes& b) { put32(b, 48, 0xFFC00001u); }, sample},
  };
  // 80 bytes: header to 40, eight samples to 72, then the event with its offset at 72, type at 76,
  // channel at 77, note at 78 and velocity at 79. Changing the shape here would move the offsets
  // the rows rely on.
  const Bytes valid = encodeFrame(frameOf(2, 4, {{0, 1, 0, 60, 100}}));
  for (const Row& r : rows) {
    Bytes b = valid;
    r.damage(b);
    std::string error;
    EXPECT_FALSE(decode(b, error)) << r.what;
    EXPECT_EQ(error, r.error) << r.what;
  }
}

TEST(AudioFrame, DecodeAcceptsTheEdgesOfEveryLimit) {
  // The frame count comes from the list's size, so the header and the samples agree.
  auto withSamples = [](std::vector<float> samples) {
    AudioFrame f = frameOf(1, static_cast<uint32_t>(samples.size()));
    f.samples = std::move(samples);
    return f;
  };
  auto withKind = [](uint16_t kind) {
    AudioFrame f = frameOf(2, 2);
    f.kind = kind;
    return f;
  };
  // An event offset must normally be below the frame count; offset 0 in a block of 0 frames is the
  // exception. Events need not be sorted by offset either.
  const struct Row {
    const char* what;
    AudioFrame frame;
  } rows[] = {
      {"header only: 1 channel, 0 frames", frameOf(1, 0)},
      {"offset 0 in an empty block", frameOf(1, 0, {{0, 0, 0, 0, 0}})},
      {"8 channels", frameOf(8, 3)},
      {"65536 frames", frameOf(1, 65536)},
      {"4096 events", frameOf(1, 16, std::vector<NoteEvent>(4096, NoteEvent{15, 1, 15, 127, 127}))},
      {"unsorted events", frameOf(2, 8, {{7, 1, 0, 1, 1}, {0, 0, 0, 1, 0}})},
      {"samples of exactly +-1e6 and -0", withSamples({1000000.0f, -1000000.0f, -0.0f})},
      {"kind 2", withKind(2)},
      {"kind 3", withKind(3)},
  };
  for (const Row& r : rows) {
    std::string error;
    auto back = decode(encodeFrame(r.frame), error);
    ASSERT_TRUE(back) << r.what << ": " << error;
    AudioFrame expected = r.frame;
    // The encoder sets the events bit, so the source frame's own flags would not compare equal.
    expected.flags = r.frame.events.empty() ? 0 : kFrameHasEvents;
    EXPECT_EQ(*back, expected) << r.what;
  }
}

TEST(AudioFrame, DecodeKeepsEveryFlagBitAsReceived) {
  for (uint16_t flags : {uint16_t{0x0001}, uint16_t{0xFFFF}, uint16_t{0x8002}}) {
    // The flags are patched after encoding because the encoder would clear bit 0 for a frame
    // without events.
    Bytes bytes = encodeFrame(frameOf(1, 1));
    put16(bytes, 18, flags);  // the events flag without events is accepted
    std::string error;
    auto back = decode(bytes, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->flags, flags);
  }
}

// Blocks of every length around the checker's lane and copy-block sizes,
// with one bad sample at each interesting position, so that no position
// escapes the check.
TEST(AudioFrame, BadSampleIsFoundAnywhereInTheBlock) {
  // A fixed seed gives the same positions and values on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const uint32_t sizes[] = {1, 15, 16, 17, 31, 4095, 4096, 4097, 8191, 65536};
  // The last value is finite but beyond the 1e6 limit; it is refused with the same message as NaN
  // and infinity.
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0e7f};
  for (uint32_t frames : sizes) {
    for (uint16_t channels : {uint16_t{1}, uint16_t{8}}) {
      const size_t n = static_cast<size_t>(frames) * channels;
      // With n = 1 all four are 0; repeats only cost time. The guards below keep indexes 16 and
      // 4096 inside the block.
      std::vector<size_t> positions = {0, n - 1, n / 2, rng() % n};
      if (n > 16) positions.push_back(16);
      if (n > 4096) positions.push_back(4096);
      for (size_t at : positions) {
        AudioFrame f = frameOf(channels, frames);
        f.samples[at] = bad[rng() % std::size(bad)];
        std::string error;
        EXPECT_FALSE(decode(encodeFrame(f), error)) << frames << "x" << channels << " at " << at;
        EXPECT_EQ(error, "audio frame contains a non-finite sample");
      }
    }
  }
}

TEST(AudioFrame, RandomFramesRoundTrip) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> value(-1000000.0f, 1000000.0f);
  for (int round = 0; round < 300; ++round) {
    AudioFrame f;
    f.kind = 1 + rng() % 3;
    f.instanceId = rng();
    f.seq = rng();
    f.channels = 1 + rng() % 8;
    // Rounds 0, 50, 100 and so on force an empty block, which chance alone would rarely give.
    f.frames = round % 50 == 0 ? 0 : rng() % 1500;
    f.flags = static_cast<uint16_t>(rng());
    f.samplePosition = static_cast<int64_t>((static_cast<uint64_t>(rng()) << 32) ^ rng());
    f.samples.resize(static_cast<size_t>(f.channels) * f.frames);
    for (float& s : f.samples) s = value(rng);
    for (int n = static_cast<int>(rng() % 20); n > 0; --n) {
      // Without the test for 0 frames the remainder would divide by zero; offset 0 is valid in an
      // empty block.
      f.events.push_back({f.frames == 0 ? 0 : static_cast<uint32_t>(rng() % f.frames), static_cast<uint8_t>(rng() % 2),
                          static_cast<uint8_t>(rng() % 16), static_cast<uint8_t>(rng() % 128),
                          static_cast<uint8_t>(rng() % 128)});
    }
    const Bytes bytes = encodeFrame(f);
    ASSERT_EQ(bytes.size(), encodedFrameSize(f));
    std::string error;
    auto back = decode(bytes, error);
    ASSERT_TRUE(back) << error;
    // The random flags may claim events that are absent or omit those present, so bit 0 is
    // recomputed as the encoder does.
    f.flags = static_cast<uint16_t>((f.flags & ~kFrameHasEvents) | (f.events.empty() ? 0 : kFrameHasEvents));
    EXPECT_EQ(*back, f);
  }
}

TEST(AudioFrame, DecodeIntoReusesAFrameOfAnyShape) {
  // One frame receives all the decodes below, so anything left from an earlier one would show in
  // the comparison.
  AudioFrame into;
  std::string error;
  // Same shape twice (samples overwritten in place), then a smaller and a
  // larger shape, then a frame that fails halfway through its samples.
  AudioFrame a = frameOf(2, 5000, {{1, 1, 2, 3, 4}});
  // Same sample count as a, but negated and without events, so old samples or a's event cannot go
  // unnoticed.
  AudioFrame b = frameOf(2, 5000);
  for (float& s : b.samples) s = -s;
  AudioFrame c = frameOf(1, 3);
  AudioFrame d = frameOf(8, 9000, {{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}});
  for (const AudioFrame* want : {&a, &b, &c, &d}) {
    const Bytes bytes = encodeFrame(*want);
    ASSERT_TRUE(decodeFrameInto(bytes.data(), bytes.size(), into, error)) << error;
    AudioFrame expected = *want;
    expected.flags = want->events.empty() ? 0 : kFrameHasEvents;
    EXPECT_EQ(into, expected);
  }
  AudioFrame bad = d;
  // d has 72000 samples, so the bad one comes late, after many valid ones.
  bad.samples[70000] = std::numeric_limits<float>::infinity();
  const Bytes badBytes = encodeFrame(bad);
  EXPECT_FALSE(decodeFrameInto(badBytes.data(), badBytes.size(), into, error));
  EXPECT_EQ(error, "audio frame contains a non-finite sample");
  const Bytes aBytes = encodeFrame(a);
  ASSERT_TRUE(decodeFrameInto(aBytes.data(), aBytes.size(), into, error));
  // Only the samples are compared: the decoded flags have the events bit set, while a's own flags
  // do not.
  EXPECT_EQ(into.samples, a.samples);
}

TEST(AudioFrame, RouteIsPeekedWithoutValidation) {
  AudioFrame f = frameOf(1, 1);
  f.instanceId = 77;
  f.seq = 0xFFFFFFFF;
  Bytes bytes = encodeFrame(f);
  bytes[0] = 'X';  // a relay does not judge the frame
  // Cuts off the one sample, leaving the bare header. Peeking needs all 40 bytes, although both
  // ids end at byte 16.
  bytes.resize(40);
  auto route = peekFrameRoute(bytes.data(), bytes.size());
  ASSERT_TRUE(route);
  EXPECT_EQ(route->instanceId, 77u);
  EXPECT_EQ(route->seq, 0xFFFFFFFFu);
  EXPECT_FALSE(peekFrameRoute(bytes.data(), 39));
}

TEST(AudioFrame, ErrorFrameIsAHeaderWithoutAudioAndWithItsReason) {
  // An error frame is kind 3 with one channel and no frames, which satisfies the decoder's channel
  // limit. The reason travels in the header's last four bytes, here 4 at offset 36.
  const AudioFrame f = errorFrame(9, 41, kBlockQueueFull);
  const Bytes bytes = encodeFrame(f);
  const Bytes expected = {'K', 'P', 'B', '1', 1, 0, 3, 0, 9, 0, 0, 0, 41, 0, 0, 0, 1, 0, 0, 0,
                          0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  std::string error;
  auto back = decode(bytes, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, f);
}

}  // namespace
}  // namespace kelp::bridge
