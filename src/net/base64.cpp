/*
 * Converts between bytes and padded Base64 text, three bytes to four characters at a time. Both
 * directions rest on one alphabet: the encoder indexes it directly, and the decoder looks
 * characters up in a reverse table built from it at compile time, so the two cannot disagree. Each
 * group is packed into a 24-bit value and cut up again, into 6-bit pieces for text or 8-bit pieces
 * for bytes.
 */
#include "net/base64.h"

#include <array>

namespace kelp::bridge {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, kNotInAlphabet for every other byte ("="
// included). Unsigned, so that no lookup result is sign-extended.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> makeReverse() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  // Stopping at 64 leaves out the string's terminating zero, so a NUL byte in the input stays
  // outside the alphabet.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kReverse = makeReverse();

}  // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = size - i;
  // Eight bits need two characters, the second filled up with zero bits: 0x4D splits into 19 and
  // 16, giving "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty vector, which is distinct from the nullopt of
  // malformed text.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    const int a = kReverse[static_cast<unsigned char>(text[g])];
    const int b = kReverse[static_cast<unsigned char>(text[g + 1])];
    if (a == kNotInAlphabet || b == kNotInAlphabet) return std::nullopt;
    const char c3 = text[g + 2];
    const char c4 = text[g + 3];
    int padding = 0;
    int c = 0;
    int d = 0;
    if (c3 == '=') {
      if (!last || c4 != '=') return std::nullopt;
      padding = 2;
    } else {
      c = kReverse[static_cast<unsigned char>(c3)];
      if (c == kNotInAlphabet) return std::nullopt;
      if (c4 == '=') {
        if (!last) return std::nullopt;
        padding = 1;
      } else {
        d = kReverse[static_cast<unsigned char>(c4)];
        if (d == kNotInAlphabet) return std::nullopt;
      }
    }
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    // Padding decides how many bytes are real: "TQ==" gives v = 0x4D0000 and only the top byte is
    // kept.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace kelp::bridge
