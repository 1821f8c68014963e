#include "net/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kelp::bridge {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"\xff", "/w=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    const auto bytes = bytesOf(plain);
    EXPECT_EQ(base64Encode(bytes.data(), bytes.size()), encoded) << plain;
    const auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, bytes) << encoded;
  }
}

TEST(Base64, RefusesMalformedText) {
  using namespace std::literals;
  const std::string_view bad[] = {
      "YWJ"sv,        // not a multiple of 4
      "YW Jj   "sv,   // space
      "YWJj\n   "sv,  // line break
      "YW\nj"sv,      // line break inside a group
      "=WJj"sv,       // "=" first in a group
      "Y=Jj"sv,       // "=" second in a group
      "Zg==YWJj"sv,   // padding in a group that is not the last
      "Zm8=YWJj"sv,   // single padding in a group that is not the last
      "Zg=a"sv,       // third "=" but fourth not
      "-_8="sv,       // URL alphabet
      "YWJj===="sv,   // a whole group of padding
      "YW\0j"sv,      // NUL
  };
  for (const auto text : bad) EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

TEST(Base64, IgnoresUnusedLowBitsOfTheLastCharacter) {
  // "/x==" has low bits set that "/w==" leaves clear; both mean 0xFF.
  const auto decoded = base64Decode("/x==");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, std::vector<std::uint8_t>{0xFF});
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 rng(1234);
  for (std::size_t size = 0; size < 200; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64Encode(bytes.data(), bytes.size());
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    const auto back = base64Decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace kelp::bridge
