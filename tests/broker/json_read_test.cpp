/*
 * Pins how the JSON readers treat a member that is out of range, missing or of the wrong kind.
 * Small objects are parsed and handed to each reader under a short key. Numbers are bent to fit,
 * missing members give a default, and wrong kinds throw.
 */
#include "broker/json_read.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelp::bridge {
namespace {

TEST(JsonRead, NumbersNeverOverflowTheirTarget) {
  // readInt32 clamps to these limits and drops fractions, so 2.9 reads as 2. readId gives 0 unless
  // the value is a whole number that fits 32 unsigned bits: 3.0 reads as 3, but 2.9 and 4294967296
  // as 0.
  const auto lo = std::numeric_limits<std::int32_t>::min();
  const auto hi = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* member;
    std::int32_t int32;
    std::uint32_t id;
  } cases[] = {
      {"7", 7, 7},
      {"0", 0, 0},
      {"-3", -3, 0},
      {"4294967295", hi, 4294967295u},
      {"4294967296", hi, 0},
      {"18446744073709551615", hi, 0},
      {"-9223372036854775808", lo, 0},
      {"2.9", 2, 0},
      {"3.0", 3, 3},
      {"1e300", hi, 0},
      {"-1e300", lo, 0},
  };
  for (const auto& c : cases) {
    const Json m = Json::parse(std::string(R"({"v":)") + c.member + "}");
    EXPECT_EQ(readInt32(m, "v", 99), c.int32) << c.member;
    EXPECT_EQ(readId(m, "v"), c.id) << c.member;
  }
  const Json empty = Json::object();
  EXPECT_EQ(readInt32(empty, "v", 64), 64);
  // readId takes no fallback, so a missing id and an unusable one both read as 0.
  EXPECT_EQ(readId(empty, "v"), 0u);
  EXPECT_EQ(readNumber(empty, "v", 0.5), 0.5);
  EXPECT_EQ(readString(empty, "v", "d"), "d");
  EXPECT_TRUE(readBool(empty, "v", true));
}

TEST(JsonRead, WrongKindsRaiseTheLibraryTypeError) {
  const Json m = Json::parse(R"({"s":"x","n":1,"b":true,"a":[]})");
  EXPECT_THROW(readBool(m, "s", false), Json::type_error);
  EXPECT_THROW(readString(m, "n", ""), Json::type_error);
  EXPECT_THROW(readNumber(m, "s", 0), Json::type_error);
  EXPECT_THROW(readInt32(m, "a", 0), Json::type_error);
  EXPECT_THROW(readId(m, "s"), Json::type_error);
  // EXPECT_THROW checks only the type, so the call is repeated to compare the message text.
  try {
    readBool(m, "s", false);
  } catch (const Json::type_error& e) {
    EXPECT_STREQ(e.what(), "[json.exception.type_error.302] type must be boolean, but is string");
  }
}

}  // namespace
}  // namespace kelp::bridge
