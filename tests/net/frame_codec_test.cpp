/*
 * Checks that the frame encoder and parser agree with each other and with byte sequences written
 * out by hand. Frames are mostly built by the encoder, then handed to the parser, which answers 1
 * for a whole frame, 0 when more bytes are needed and -1 for a refusal with a reason. Every call
 * gets its own limits and buffers, so no state passes between tests. Sizes cluster around 125,
 * 126, 65535 and 65536, where the length field changes form.
 */
#include "net/frame_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace kelp::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Always offers the whole vector; the tests that need a prefix or a later offset call parseFrame
// directly.
int parse(const Bytes& b, bool requireMask, std::uint64_t max, ParsedFrame& out, std::string& error) {
  return parseFrame(b.data(), b.size(), requireMask, max, out, error);
}

TEST(FrameCodec, EncodesLengthFormsAtTheirBoundaries) {
  struct Case {
    std::size_t size;
    Bytes header;
  };
  // Up to 125 the second byte is the length itself. 126 there announces two length bytes and 127
  // announces eight, most significant first, so 65536 ends in 0, 1, 0, 0.
  const Case cases[] = {
      {0, {0x82, 0x00}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0x00, 0x7E}},
      {65535, {0x82, 126, 0xFF, 0xFF}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.size, 0xAB);
    const Bytes frame = encodeServerFrame(Opcode::Binary, payload.data(), payload.size());
    ASSERT_EQ(frame.size(), c.header.size() + c.size);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header) << c.size;
    ParsedFrame out;
    std::string error;
    ASSERT_EQ(parse(frame, false, 1 << 20, out, error), 1) << c.size;
    EXPECT_EQ(out.payload, payload);
    EXPECT_EQ(out.consumed, frame.size());
  }
  EXPECT_EQ(encodeServerFrame(Opcode::Text, nullptr, 0), (Bytes{0x81, 0x00}));
  // 0x80 is the mask bit with length 0: the four key bytes are present even when there is nothing
  // to mask.
  EXPECT_EQ(encodeFrame(Opcode::Text, nullptr, 0, true, 0x01020304), (Bytes{0x81, 0x80, 1, 2, 3, 4}));
}

TEST(FrameCodec, HeaderAloneAndAnnouncedSizeAgreeWithTheWholeFrame) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    for (bool mask : {false, true}) {
      const Bytes payload(size, 3);
      const Bytes frame = encodeFrame(Opcode::Binary, payload.data(), size, mask, 0xA1B2C3D4);
      const Bytes header = encodeFrameHeader(Opcode::Binary, size, mask, 0xA1B2C3D4);
      ASSERT_LE(header.size(), frame.size());
      EXPECT_EQ(header, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(header.size())));
      // The size is known once the length field is complete, before the mask key arrives. A masked
      // frame of 125 bytes announces 131 (2 + 4 + 125) from its second byte on.
      const std::size_t lengthFields = size <= 125 ? 2 : size <= 65535 ? 4 : 10;
      for (std::size_t n = 0; n <= header.size(); ++n) {
        EXPECT_EQ(announcedFrameSize(frame.data(), n), n < lengthFields ? 0u : frame.size()) << size << " " << n;
        // Matches none of the sizes tested, so a call that returned true without setting the
        // length would be noticed.
        std::uint64_t length = 12345;
        EXPECT_EQ(announcedPayloadLength(frame.data(), n, length), n >= lengthFields) << size << " " << n;
        if (n >= lengthFields) {
          EXPECT_EQ(length, size) << size << " " << n;
        }
      }
    }
  }
}

// The key repeats every four bytes: "H" is 0x48 ^ 0x37 = 0x7f, and the fifth byte, "o", uses 0x37
// again to give 0x58.
TEST(FrameCodec, MasksWithTheKeyMostSignificantByteFirst) {
  // RFC 6455 section 5.7: a masked "Hello".
  const std::string hello = "Hello";
  const Bytes frame =
      encodeFrame(Opcode::Text, reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(), true, 0x37fa213d);
  EXPECT_EQ(frame, (Bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  ParsedFrame out;
  std::string error;
  ASSERT_EQ(parse(frame, true, 125, out, error), 1);
  EXPECT_TRUE(out.fin);
  EXPECT_EQ(out.opcode, Opcode::Text);
  EXPECT_EQ(std::string(out.payload.begin(), out.payload.end()), "Hello");
}

TEST(FrameCodec, RoundTripsRandomMaskedFramesOfManySizes) {
  std::mt19937 rng(7);
  // Many of these are not multiples of four, so the key stops partway through a cycle. 126 and
  // 70000 add the longer length forms.
  for (std::size_t size : {1u, 3u, 7u, 8u, 9u, 15u, 17u, 126u, 1000u, 70000u}) {
    Bytes payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t key = rng();
    const Bytes frame = encodeFrame(Opcode::Binary, payload.data(), size, true, key);
    ParsedFrame out;
    std::string error;
    ASSERT_EQ(parse(frame, true, 1 << 20, out, error), 1);
    EXPECT_EQ(out.payload, payload) << size;
  }
}

TEST(FrameCodec, RefusesBadFramesWithTheirReasons) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool requireMask;
    std::uint64_t max;
    const char* error;
  };
  Bytes ping125 = {0x89, 125};
  ping125.resize(2 + 125);
  // Most entries are bare headers, so the refusal must come without waiting for a key or payload.
  // 0xB3 has both reserved bits and an unknown opcode, which pins the order of those checks;
  // 0x0101 is 257, one above its limit of 256.
  const Case cases[] = {
      {"rsv1", {0xC1, 0x80}, true, 100, "reserved bits set"},
      {"rsv and bad opcode", {0xB3, 0x80}, true, 100, "reserved bits set"},
      {"opcode 3", {0x83, 0x80}, true, 100, "unknown opcode"},
      {"opcode 11", {0x8B, 0x80}, true, 100, "unknown opcode"},
      {"opcode 7", {0x87, 0x80}, true, 100, "unknown opcode"},
      {"unmasked", {0x81, 0x05}, true, 100, "client frames must be masked"},
      {"ping 126", {0x89, 0xFE, 0x00, 0x7E}, true, 1000, "control frames must be short and unfragmented"},
      {"ping no fin", {0x09, 0x80}, true, 100, "control frames must be short and unfragmented"},
      {"close no fin", {0x08, 0x00}, false, 100, "control frames must be short and unfragmented"},
      {"one above max, 16-bit", {0x82, 0xFE, 0x01, 0x01}, true, 256, "frame larger than the bridge accepts"},
      {"huge 64-bit", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, true, 1 << 20, "frame larger than the bridge accepts"},
      {"short above max", {0x82, 0x8B}, true, 10, "frame larger than the bridge accepts"},
  };
  for (const auto& c : cases) {
    ParsedFrame out;
    out.consumed = 99;
    std::string error;
    EXPECT_EQ(parse(c.bytes, c.requireMask, c.max, out, error), -1) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(out.consumed, 99u) << c.what;  // untouched on failure
  }
  // The largest control frame still parses.
  ParsedFrame out;
  std::string error;
  ASSERT_EQ(parse(ping125, false, 1000, out, error), 1);
  EXPECT_EQ(out.opcode, Opcode::Ping);
  EXPECT_EQ(out.payload.size(), 125u);
}

TEST(FrameCodec, NeedsMoreBytesForEveryPrefixAndLeavesTheNextFrame) {
  const Bytes payload(300, 0x5A);
  const Bytes frame = encodeFrame(Opcode::Binary, payload.data(), payload.size(), true, 0xDEADBEEF);
  // Starts at no bytes at all and stops one short of the full 308 (4 + 4 key + 300).
  for (std::size_t n = 0; n < frame.size(); ++n) {
    ParsedFrame out;
    std::string error;
    ASSERT_EQ(parseFrame(frame.data(), n, true, 1000, out, error), 0) << n;
  }
  Bytes two = frame;
  const Bytes second = encodeFrame(Opcode::Ping, nullptr, 0, true, 1);
  two.insert(two.end(), second.begin(), second.end());
  ParsedFrame out;
  std::string error;
  ASSERT_EQ(parse(two, true, 1000, out, error), 1);
  EXPECT_EQ(out.consumed, frame.size());
  // The consumed count is relative to the pointer passed in, so the second frame reports its own 6
  // bytes, not 314. Reusing the result also shows that the first frame's values are replaced.
  ASSERT_EQ(parseFrame(two.data() + out.consumed, two.size() - out.consumed, true, 1000, out, error), 1);
  EXPECT_EQ(out.opcode, Opcode::Ping);
  EXPECT_EQ(out.consumed, second.size());
}

}  // namespace
}  // namespace kelp::bridge
