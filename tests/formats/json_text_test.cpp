#include "formats/json_text.h"

#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::bridge {
namespace {

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The depth is that of the brackets and braces that are structure: those in
// strings, escaped quotes included, are not counted, nor anything past a NUL,
// where the parser stops.
TEST(JsonText, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;  // the deepest level the text opens
  } cases[] = {
      {"0", 0},
      {"{}", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "{{{{"])", 1},
      {R"(["\"[[[", "\\", [[]]])", 3},
      {R"({"k[":{"\\\"{":[]}})", 3},
      {std::string("[[]]\0[[[[[", 10), 2},  // the parser stops at a NUL
      {arrays(kMaxJsonDepth), kMaxJsonDepth},
      {arrays(200000), 200000},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.depth == 0 || jsonNestsDeeperThan(c.text, c.depth - 1)) << c.text.substr(0, 40);
    EXPECT_FALSE(jsonNestsDeeperThan(c.text, c.depth)) << c.text.substr(0, 40);
  }
}

TEST(JsonText, TextDeeperThanTheLimitIsRefusedAndSaysSo) {
  struct Case {
    std::string text;
    bool parsed;
    JsonRefusal why;
  } cases[] = {
      {R"({"cmd":"list","id":)" + arrays(kMaxJsonDepth - 1) + "}", true, JsonRefusal::None},
      {R"({"cmd":"list","id":)" + arrays(kMaxJsonDepth) + "}", false, JsonRefusal::TooDeep},
      {arrays(1000000), false, JsonRefusal::TooDeep},
      {R"({"cmd":"list")", false, JsonRefusal::Malformed},
      {"", false, JsonRefusal::Malformed},
  };
  for (const Case& c : cases) {
    Json out;
    std::string error;
    JsonRefusal why = JsonRefusal::Malformed;
    EXPECT_EQ(parseJsonText(c.text, out, error, &why), c.parsed) << c.text.substr(0, 40);
    EXPECT_EQ(why, c.why) << c.text.substr(0, 40);
    EXPECT_EQ(error.empty(), c.parsed) << error;
  }
}

}  // namespace
}  // namespace kelp::bridge
