// Hostile input: Base64 text from a client or a stored state file, decoded strictly.
#include "net/base64.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

using namespace kelp::bridge;

namespace {
int value(char c) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return static_cast<int>(alphabet.find(c));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes as plain data: decode(encode(x)) == x.
  const std::string encoded = base64Encode(data, size);
  const auto back = base64Decode(encoded);
  if (!back || back->size() != size || (size > 0 && !std::equal(back->begin(), back->end(), data))) std::abort();

  // The bytes as text: whatever is accepted re-encodes to the same text, except
  // for the unused low bits of the last character before the padding.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = base64Decode(text);
  if (!decoded) return 0;
  if (decoded->size() != text.size() / 4 * 3 - (text.size() >= 4 && text[text.size() - 1] == '=') -
                             (text.size() >= 4 && text[text.size() - 2] == '=')) {
    std::abort();
  }
  const std::string again = base64Encode(decoded->data(), decoded->size());
  if (again.size() != text.size()) std::abort();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (again[i] == text[i]) continue;
    const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    if (padding == 0 || i != text.size() - 1 - padding) std::abort();
    const int unused = padding == 2 ? 0x0F : 0x03;
    if ((value(again[i]) & ~unused) != (value(text[i]) & ~unused)) std::abort();
  }
  return 0;
}
