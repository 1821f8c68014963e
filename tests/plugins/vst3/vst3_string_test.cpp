#include "plugins/vst3/vst3_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

TEST(Vst3String, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {u"", ""},
      {u"Gain", "Gain"},
      {u"\u00D7 dB", "\xC3\x97 dB"},                                                             // two-byte form
      {u"\u20AC", "\xE2\x82\xAC"},                                                               // three-byte form
      {u"\U0001F3B9", "\xF0\x9F\x8E\xB9"},                                                       // surrogate pair
      {std::u16string(1, u'\xD83C') + u"x", "\xEF\xBF\xBDx"},                                    // lone high surrogate
      {std::u16string(1, u'\xDF39'), "\xEF\xBF\xBD"},                                            // lone low surrogate
      {{char16_t(0xD83C), char16_t(0xD83C), char16_t(0xDF39)}, "\xEF\xBF\xBD\xF0\x9F\x8C\xB9"},  // high, then a pair
      {{char16_t(0xDBFF), char16_t(0xDFFF)}, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vst3ToUtf8(reinterpret_cast<const Steinberg::Vst::TChar*>(c.in.c_str()), c.in.size() + 1), c.out);
  }
}

TEST(Vst3String, StopsAtTheArrayEndWithoutATerminator) {
  Steinberg::Vst::String128 text;
  for (auto& unit : text) unit = u'a';
  EXPECT_EQ(vst3ToUtf8(text), std::string(128, 'a'));
  // A high surrogate in the last unit has no partner inside the array.
  text[127] = static_cast<Steinberg::Vst::TChar>(0xD83C);
  EXPECT_EQ(vst3ToUtf8(text), std::string(127, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(vst3ToUtf8(nullptr, 5), "");
}

}  // namespace
}  // namespace kelp::bridge
