/*
 * Compares SHA-1 digests, written as 40 lower-case hex digits, with known values for texts from
 * empty to a million bytes, including lengths around the end of a 64-byte block.
 */
#include "net/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::bridge {
namespace {

std::string hexOf(const std::array<std::uint8_t, 20>& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : d) {
    // The high half goes first: 0xa9 gives 'a' from 0xa9 >> 4 = 10, then '9' from 0xa9 & 15.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string sha1Hex(const std::string& s) {
  return hexOf(sha1(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(Sha1, MatchesFips180Vectors) {
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1Hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
                    "opqrstnopqrstu"),
            "a49b2446a02c645bf419f995b67091253a04a259");
  EXPECT_EQ(sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, PaddingBoundaries) {
  // 55, 56 and 64 bytes: the length field fits, just misses, and a full block.
  EXPECT_EQ(sha1Hex(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  // Padding adds a 0x80 byte and an 8-byte length: 55 + 9 = 64 fills one block, while 56 + 9 = 65
  // spills into a second.
  EXPECT_EQ(sha1Hex(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
  EXPECT_EQ(sha1Hex(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

}  // namespace
}  // namespace kelp::bridge
