/*
 * Converts class ids between raw bytes, the SDK's char array and hexadecimal text, byte by byte in
 * stored order.
 */
#include "plugins/vst3/vst3_uid.h"

namespace kelp::bridge {

namespace {

// The value 0 to 15, or -1 for a character that is no digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string vst3UidToString(const Vst3Uid& uid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (std::size_t i = 0; i < uid.size(); ++i) {
    // High half first: 0x3F becomes '3', 'F'.
    text[2 * i] = kDigits[uid[i] >> 4];
    text[2 * i + 1] = kDigits[uid[i] & 0x0F];
  }
  return text;
}

std::optional<Vst3Uid> vst3UidFromString(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Vst3Uid uid{};
  for (std::size_t i = 0; i < uid.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    // Checked before the shift, so a -1 never gets into a byte; one bad digit rejects the whole
    // text.
    if (hi < 0 || lo < 0) return std::nullopt;
    uid[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return uid;
}

Vst3Uid vst3UidFromTuid(const char* tuid16) {
  Vst3Uid uid{};
  // Where char is signed, the byte 0xFF arrives as -1; the cast makes it 255 again.
  for (std::size_t i = 0; i < uid.size(); ++i) uid[i] = static_cast<std::uint8_t>(tuid16[i]);
  return uid;
}

void vst3UidToTuid(const Vst3Uid& uid, char* tuid16) {
  for (std::size_t i = 0; i < uid.size(); ++i) tuid16[i] = static_cast<char>(uid[i]);
}

}  // namespace kelp::bridge
