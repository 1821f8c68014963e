/*
 * Converts JSON values to text and back through nlohmann; after a failed parse, out holds a
 * discarded value, not its old one.
 */
#include "formats/json_text.h"

namespace kelp::bridge {

std::string toJsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool parseJsonText(const std::string& text, Json& out, std::string& error) {
  out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    error = "message is not valid JSON";
    return false;
  }
  return true;
}

}  // namespace kelp::bridge
