/*
 * Checks how a 16-byte plug-in id turns into 32 hex digits or the SDK's char array, and back
 * again. The conversions share one known id, and each must keep the bytes in their stored order.
 */
#include "plugins/vst3/vst3_uid.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelp::bridge {
namespace {

Vst3Uid counting() {
  Vst3Uid uid{};
  // The eight bytes of a half all differ, so swapping bytes within one would show in the text.
  const std::uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::copy(std::begin(bytes), std::end(bytes), uid.begin());
  return uid;
}

TEST(Vst3Uid, WritesBytesInStoredOrderAsUpperCaseHex) {
  EXPECT_EQ(vst3UidToString(counting()), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(vst3UidToString(Vst3Uid{}), std::string(32, '0'));
  Vst3Uid high{};
  high.fill(0xFF);
  // A byte below 0x10 must keep its leading zero: 0x0A prints as "0A", not "A".
  high[15] = 0x0A;
  EXPECT_EQ(vst3UidToString(high), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0A");
}

TEST(Vst3Uid, ParsesEitherCaseBackToTheSameBytes) {
  EXPECT_EQ(vst3UidFromString("0123456789ABCDEF0123456789ABCDEF"), counting());
  EXPECT_EQ(vst3UidFromString("0123456789abcdef0123456789abcdef"), counting());
  // Every byte value survives the round trip.
  for (int start = 0; start < 256; start += 16) {
    Vst3Uid uid{};
    for (int i = 0; i < 16; ++i) uid[i] = static_cast<std::uint8_t>(start + i);
    EXPECT_EQ(vst3UidFromString(vst3UidToString(uid)), uid);
  }
}

TEST(Vst3Uid, RefusesAnythingButThirtyTwoHexDigits) {
  const std::string good = "0123456789ABCDEF0123456789ABCDEF";
  // The entries with a hyphen, a NUL or braces are exactly 32 characters long, so a length check
  // alone would accept them. The NUL one needs the explicit length, or the string would end after
  // 30.
  for (const std::string& bad : std::vector<std::string>{
           std::string(), good.substr(0, 31), good + "0", good.substr(0, 31) + "G", "x" + good.substr(1),
           "0123456789ABCDEF-0123456789ABCDE", std::string("0123456789ABCDEF0123456789ABCD\0F", 32),
           "{0123456789ABCDEF0123456789ABCD}"}) {
    EXPECT_FALSE(vst3UidFromString(bad).has_value()) << bad;
  }
}

TEST(Vst3Uid, ConvertsToAndFromTheSdkIdWithoutReordering) {
  char tuid[16];
  vst3UidToTuid(counting(), tuid);
  EXPECT_EQ(static_cast<unsigned char>(tuid[0]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(tuid[7]), 0xEF);  // negative as a signed char
  EXPECT_EQ(vst3UidFromTuid(tuid), counting());
}

}  // namespace
}  // namespace kelp::bridge
