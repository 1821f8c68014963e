// Hostile input: JSON text from a client or a child, whose nesting is judged
// before it is parsed.
#include "formats/json_text.h"
#include "formats/protocol.h"

#include <cstdlib>
#include <string>

using namespace kelp::bridge;

namespace {

// The parser's own count of the arrays and objects open at once, taken
// through its event interface, which does not recurse.
struct DepthCounter : nlohmann::json_sax<Json> {
  std::size_t open = 0;
  std::size_t deepest = 0;

  bool enter() {
    if (++open > deepest) deepest = open;
    return true;
  }
  bool leave() {
    --open;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  DepthCounter counter;
  const bool valid = Json::sax_parse(text, &counter);
  // For text the parser takes, the count over the bytes is the parser's own.
  if (valid) {
    if (jsonNestsDeeperThan(text, counter.deepest)) std::abort();
    if (counter.deepest != 0 && !jsonNestsDeeperThan(text, counter.deepest - 1)) std::abort();
  }
  Json out;
  std::string error;
  JsonRefusal why = JsonRefusal::None;
  const bool parsed = parseJsonText(text, out, error, &why);
  if (parsed != (valid && counter.deepest <= kMaxJsonDepth)) std::abort();
  if (!parsed && (error.empty() || why == JsonRefusal::None)) std::abort();
  if (why == JsonRefusal::TooDeep && !jsonNestsDeeperThan(text, kMaxJsonDepth)) std::abort();
  // What is taken is written out again, as every reply is, and read back the same.
  if (parsed) {
    Json again;
    if (!parseJsonText(toJsonText(out), again, error) || (again != out && !out.is_discarded())) std::abort();
  }
  return 0;
}
