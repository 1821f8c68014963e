#include "formats/json_text.h"

#include "formats/protocol.h"

namespace kelp::bridge {

std::string toJsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool jsonNestsDeeperThan(std::string_view text, std::size_t depth) {
  // In JSON a bracket or brace outside a string is always structure, and a
  // string ends at the first quote that no backslash escapes. The parser
  // takes a NUL for the end of the text (and refuses one in a string), so
  // what follows one is never read.
  std::size_t open = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\0') break;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++open > depth) return true;
    } else if ((c == ']' || c == '}') && open != 0) {
      --open;
    }
  }
  return false;
}

bool parseJsonText(const std::string& text, Json& out, std::string& error, JsonRefusal* why) {
  JsonRefusal unused = JsonRefusal::None;
  JsonRefusal& refusal = why ? *why : unused;
  refusal = JsonRefusal::None;
  if (jsonNestsDeeperThan(text, kMaxJsonDepth)) {
    out = Json(Json::value_t::discarded);
    error = "message is nested too deeply";
    refusal = JsonRefusal::TooDeep;
    return false;
  }
  out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    error = "message is not valid JSON";
    refusal = JsonRefusal::Malformed;
    return false;
  }
  return true;
}

}  // namespace kelp::bridge
