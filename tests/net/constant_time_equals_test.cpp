/*
 * Runs one table of string pairs through the comparison, with differences at the first byte, at
 * the last byte, in length and after a NUL.
 */
#include "net/constant_time_equals.h"

#include <gtest/gtest.h>

namespace kelp::bridge {
namespace {

TEST(ConstantTimeEquals, ComparesWholeStrings) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The explicit length 3 keeps the byte after the NUL, which a plain literal would drop.
  const Case cases[] = {
      {"", "", true},        {"abc", "abc", true},
      {"abc", "abd", false}, {"xbc", "abc", false},
      {"abc", "ab", false},  // prefix
      {"", "a", false},      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kelp::bridge
