/*
 * Fixes how the readers of JSON members treat missing, mistyped and out-of-range values. A missing
 * member gives the caller's fallback, or 0 from readId, and a member of the wrong type throws
 * WrongMemberType. Numbers that do not fit are clamped by readInt32, turned into 0 by readId and
 * into an empty optional by readUint32.
 */
#include "formats/json_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

namespace kelp::bridge {
namespace {

// readInt32 drops the fraction and clamps, so 2.9 gives 2 and 1e300 gives the largest int32.
// readId takes only whole numbers that fit 32 unsigned bits: 3.0 gives 3, while 2.9 and 4294967296
// give 0.
TEST(JsonRead, NumbersNeverOverflowTheirTarget) {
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
    // The fallback 99 must not appear for a member that is present, even when its value is out of
    // range.
    EXPECT_EQ(readInt32(m, "v", 99), c.int32) << c.member;
    EXPECT_EQ(readId(m, "v"), c.id) << c.member;
  }
  const Json empty = Json::object();
  EXPECT_EQ(readInt32(empty, "v", 64), 64);
  EXPECT_EQ(readId(empty, "v"), 0u);
  EXPECT_EQ(readNumber(empty, "v", 0.5), 0.5);
  EXPECT_EQ(readString(empty, "v", "d"), "d");
  EXPECT_TRUE(readBool(empty, "v", true));
}

// Each reader names the member and the type it needs; none lets the JSON
// library's own text out.
TEST(JsonRead, WrongKindsNameTheMemberAndTheTypeItNeeds) {
  const Json m = Json::parse(R"({"s":"x","n":1,"b":true,"a":[],"o":{},"z":null})");
  struct Case {
    std::function<void()> read;
    const char* error;
  } cases[] = {
      {[&] { readBool(m, "s", false); }, R"("s" must be a boolean.)"},
      {[&] { readBool(m, "n", false); }, R"("n" must be a boolean.)"},
      {[&] { readString(m, "n", ""); }, R"("n" must be a string.)"},
      {[&] { readString(m, "z", ""); }, R"("z" must be a string.)"},
      {[&] { readNumber(m, "s", 0); }, R"("s" must be a number.)"},
      {[&] { readNumber(m, "b", 0); }, R"("b" must be a number.)"},
      {[&] { readInt32(m, "a", 0); }, R"("a" must be a number.)"},
      {[&] { readId(m, "s"); }, R"("s" must be a number.)"},
      {[&] { readUint32(m, "o", 0); }, R"("o" must be a number.)"},
      {[&] { readNumberAsIs(m, "z", 0); }, R"("z" must be a number.)"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // Reached only when the reader did not throw; without it such a case would pass silently.
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const WrongMemberType& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Unlike readId, an unusable number here gives no value, so callers can tell it from a real 0.
TEST(JsonRead, Uint32KeepsZeroApartFromNothing) {
  struct Case {
    const char* member;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"4294967295", 4294967295u},
      {"3.0", 3u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"2.5", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json m = Json::parse(std::string(R"({"v":)") + c.member + "}");
    EXPECT_EQ(readUint32(m, "v", 9), c.value) << c.member;
  }
  // Signed integers beyond 32 bits exist only in requests built in code.
  EXPECT_EQ(readUint32(Json{{"v", std::int64_t{4294967303}}}, "v", 9), std::nullopt);
  EXPECT_EQ(readId(Json{{"v", std::int64_t{4294967303}}}, "v"), 0u);
  EXPECT_EQ(readId(Json{{"v", std::int64_t{12}}}, "v"), 12u);
  EXPECT_EQ(readUint32(Json::object(), "v", 9), 9u);
  // The number comes back as a Json value, so an integer stays an integer and 2.5 stays a float.
  EXPECT_EQ(readNumberAsIs(Json::object(), "v", 4096), Json(4096));
  EXPECT_TRUE(readNumberAsIs(Json::parse(R"({"v":2.5})"), "v", 1).is_number_float());
}

}  // namespace
}  // namespace kelp::bridge
