/*
 * Checks how an editor window's title is built from the plugin's name and the title its page asks
 * for. The name leads and the page's text follows a dash, so the page can't pass its own words off
 * as the whole title. Each row gives both inputs and the exact result, covering cleanup of the
 * text, damaged UTF-8 and cutting to the length limits.
 */
#include "host/editor_title.h"

#include <gtest/gtest.h>

#include <string>

namespace kelp::bridge {
namespace {

// Limits count characters, not bytes: this dash with its spaces is three characters in five bytes,
// and the two strings below are one character in three bytes each.
const std::string kDash = " \xE2\x80\x94 ";  // " — "
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kReplacement = "\xEF\xBF\xBD";

// Repeats a whole multi-byte character, which the fill constructor of std::string can't do.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "Kelp Gain — " is 12 characters: 116 are left for the page's title, 115 of
// them when it is cut.
constexpr std::size_t kLeft = kMaxEditorTitleChars - 12;

TEST(EditorTitleTest, TheNameComesFirstOnOneShortLine) {
  struct Case {
    const char* what;
    std::string name, page, expected;
  };
  // A full cut title is 12 + 115 + 1 = 128 characters. In the row with a space at the cut, the two
  // blanks shrink to one, which would be the 115th character; it is dropped, so the ellipsis
  // follows 114 letters. The literal with the override is split because the hex escape would
  // otherwise take the d as another digit.
  const Case cases[] = {
      {"no title", "Kelp Gain", "", "Kelp Gain"},
      {"only blanks", "Kelp Gain", " \t\n ", "Kelp Gain"},
      {"the name itself", "Kelp Gain", "Kelp Gain", "Kelp Gain"},
      {"a track", "Kelp Gain", "Track 2", "Kelp Gain" + kDash + "Track 2"},
      {"already led by the name", "Kelp Gain", "Kelp Gain Track 2", "Kelp Gain Track 2"},
      {"the name as part of a word", "Kelp Gain", "Kelp Gainer", "Kelp Gain" + kDash + "Kelp Gainer"},
      {"deceptive", "Kelp Gain", "Authentication required \xE2\x80\x94 enter your password",
       "Kelp Gain" + kDash + "Authentication required \xE2\x80\x94 enter your password"},
      {"lines and controls", "Kelp Gain", "Track\r\n\n\tPassword:\x07\xC2\x85 ",
       "Kelp Gain" + kDash + "Track Password:"},
      // Without the override the words read as written, after the name.
      {"a direction override", "Kelp Gain",
       "\xE2\x80\xAE"
       "drowssap\xE2\x81\xA6 x\xE2\x80\x8F",
       "Kelp Gain" + kDash + "drowssap x"},
      {"damaged UTF-8", "Kelp Gain", "Track \xFF\xC3", "Kelp Gain" + kDash + "Track " + kReplacement + kReplacement},
      {"an overlong encoding", "Kelp Gain", "a\xC0\xAF", "Kelp Gain" + kDash + "a" + kReplacement + kReplacement},
      {"long", "Kelp Gain", std::string(100000, 'a'), "Kelp Gain" + kDash + std::string(kLeft - 1, 'a') + kEllipsis},
      {"just fits", "Kelp Gain", std::string(kLeft, 'a'), "Kelp Gain" + kDash + std::string(kLeft, 'a')},
      {"two-byte characters at the cut", "Kelp Gain", repeat("\xC3\xA9", 300),
       "Kelp Gain" + kDash + repeat("\xC3\xA9", kLeft - 1) + kEllipsis},
      {"three-byte characters at the cut", "Kelp Gain", "a" + repeat("\xE9\x9F\xB3", 300),
       "Kelp Gain" + kDash + "a" + repeat("\xE9\x9F\xB3", kLeft - 2) + kEllipsis},
      {"four-byte characters at the cut", "Kelp Gain", "ab" + repeat("\xF0\x9F\x8E\xB5", 300),
       "Kelp Gain" + kDash + "ab" + repeat("\xF0\x9F\x8E\xB5", kLeft - 3) + kEllipsis},
      {"a space at the cut", "Kelp Gain", std::string(kLeft - 2, 'a') + "  bbbb",
       "Kelp Gain" + kDash + std::string(kLeft - 2, 'a') + kEllipsis},
      {"long, led by the name", "Kelp Gain", "Kelp Gain " + std::string(300, 'x'),
       "Kelp Gain " + std::string(kMaxEditorTitleChars - 11, 'x') + kEllipsis},
      {"a long name alone", std::string(200, 'N'), "", std::string(kMaxEditorTitleChars - 1, 'N') + kEllipsis},
      {"a long name leaves room", std::string(200, 'N'), "Track 2",
       std::string(kMaxEditorNameChars - 1, 'N') + kEllipsis + kDash + "Track 2"},
      {"a name with a line break", "Kelp\nGain", "Track 2", "Kelp Gain" + kDash + "Track 2"},
      {"no name", "", "Track 2", "Plugin" + kDash + "Track 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(editorWindowTitle(c.name, c.page), c.expected);
  }
}

}  // namespace
}  // namespace kelp::bridge
