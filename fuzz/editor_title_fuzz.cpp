// Hostile input: the title a page asks for an editor window, and a plug-in's
// name from its bundle's data, as any bytes (split at the first NUL).
#include "host/editor_title.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kelp::bridge;

namespace {

// Strict UTF-8 to code points; false for anything that is not.
bool decodeStrict(const std::string& text, std::vector<char32_t>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    out.push_back(code);
    i += length;
  }
  return true;
}

bool shownAsIs(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
  const bool direction =
      c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return !control && !direction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string name = split == std::string::npos ? input : input.substr(0, split);
  const std::string page = split == std::string::npos ? std::string() : input.substr(split + 1);

  const std::string title = editorWindowTitle(name, page);
  std::vector<char32_t> codes;
  if (title.empty() || !decodeStrict(title, codes) || codes.size() > kMaxEditorTitleChars) std::abort();
  for (const char32_t c : codes)
    if (!shownAsIs(c)) std::abort();
  if (codes.front() == ' ' || codes.back() == ' ') std::abort();

  // The name leads whatever the page wrote, and a title made once stays as
  // it is when asked for again.
  const std::string alone = editorWindowTitle(name, "");
  std::vector<char32_t> nameCodes;
  if (!decodeStrict(alone, nameCodes)) std::abort();
  if (nameCodes.size() <= kMaxEditorNameChars) {
    if (title.compare(0, alone.size(), alone) != 0) std::abort();
    if (editorWindowTitle(name, title) != title) std::abort();
  }
  return 0;
}
