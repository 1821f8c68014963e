#include "host/editor_title.h"

#include <cstdint>
#include <vector>

namespace kelp::bridge {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

// UTF-8 to code points; a byte that starts no valid sequence (overlong,
// surrogate, beyond U+10FFFF, cut short) is one U+FFFD and decoding goes on
// after it.
std::vector<char32_t> decode(const std::string& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    out.push_back(valid ? code : kReplacement);
    i += valid ? length : 1;
  }
  return out;
}

void encode(char32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Characters that change how the rest of a line reads (embeddings,
// overrides, isolates, marks) or that show nothing at all: with them a page
// could make its words appear before the name, or hide them.
bool dropped(char32_t c) {
  return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Controls and line breaks of every kind: a title is one line.
bool blank(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x3000 || c == 0x00A0 || c == ' ';
}

// One line of showable characters, each run of blanks one space, none at
// either end.
std::vector<char32_t> clean(const std::string& text) {
  std::vector<char32_t> out;
  bool pendingSpace = false;
  for (const char32_t c : decode(text)) {
    if (dropped(c)) continue;
    if (blank(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

// At most limit characters; a longer text keeps limit - 1 of them (without a
// space at the cut) and ends in an ellipsis.
void cut(std::vector<char32_t>& text, std::size_t limit) {
  if (text.size() <= limit) return;
  text.resize(limit - 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text.push_back(kEllipsis);
}

bool beginsWith(const std::vector<char32_t>& text, const std::vector<char32_t>& head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (text[i] != head[i]) return false;
  return text.size() == head.size() || text[head.size()] == ' ';
}

}  // namespace

std::string editorWindowTitle(const std::string& pluginName, const std::string& pageTitle) {
  std::vector<char32_t> name = clean(pluginName);
  if (name.empty()) name = {'P', 'l', 'u', 'g', 'i', 'n'};
  std::vector<char32_t> title = clean(pageTitle);
  if (!beginsWith(title, name)) {
    std::vector<char32_t> page = std::move(title);
    title = name;
    if (!page.empty()) {
      cut(title, kMaxEditorNameChars);
      title.insert(title.end(), {' ', 0x2014, ' '});
      title.insert(title.end(), page.begin(), page.end());
    }
  }
  cut(title, kMaxEditorTitleChars);
  std::string out;
  out.reserve(title.size() * 2);
  for (const char32_t c : title) encode(c, out);
  return out;
}

}  // namespace kelp::bridge
