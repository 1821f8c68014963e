/*
 * Converts plug-in text from UTF-16 to UTF-8: vst3ToUtf8 walks the code units and joins surrogate
 * pairs, and appendCodePoint writes each resulting code point as one to four bytes.
 */
#include "plugins/vst3/vst3_string.h"

#include <cstdint>

namespace kelp::bridge {

namespace {

// Does not check cp: the caller has already replaced lone surrogates. For example, 0x20AC takes
// the three-byte branch and becomes E2 82 AC.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string vst3ToUtf8(const Steinberg::Vst::TChar* text, std::size_t maxUnits) {
  std::string out;
  if (!text) return out;
  constexpr uint32_t kReplacement = 0xFFFD;
  for (std::size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    const uint32_t unit = static_cast<uint16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // With no room for a partner, 0 stands in for it and fails the range test below.
      const uint32_t low = i + 1 < maxUnits ? static_cast<uint16_t>(text[i + 1]) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
      } else {
        // Only the high half is used up; the next round reads the following unit afresh, so an
        // ordinary letter there is kept.
        appendCodePoint(out, kReplacement);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      appendCodePoint(out, kReplacement);
    } else {
      appendCodePoint(out, unit);
    }
  }
  return out;
}

}  // namespace kelp::bridge
