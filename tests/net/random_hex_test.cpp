#include "net/random_hex.h"

#include <gtest/gtest.h>

namespace kelp::bridge {
namespace {

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByteAndVaries) {
  const std::string a = randomHex(32);
  const std::string b = randomHex(32);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // 256 random bits colliding would mean the source is not random at all.
  EXPECT_NE(a, b);
  EXPECT_EQ(randomHex(0), "");
}

}  // namespace
}  // namespace kelp::bridge
