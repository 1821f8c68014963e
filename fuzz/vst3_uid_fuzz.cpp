// Hostile input: the "uid" text of a load request, as any web page allowed to reach the bridge may send it.
#include "plugins/vst3/vst3_uid.h"

#include <cctype>
#include <cstdlib>
#include <string>

using namespace kelp::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool allHex = text.size() == 32;
  for (char c : text) allHex = allHex && std::isxdigit(static_cast<unsigned char>(c));

  const std::optional<Vst3Uid> uid = vst3UidFromString(text);
  if (uid.has_value() != allHex) std::abort();
  if (!uid) return 0;
  // Parsing then writing gives the upper-case form of the input, and that
  // form parses back to the same bytes.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string written = vst3UidToString(*uid);
  if (written != upper) std::abort();
  if (vst3UidFromString(written) != uid) std::abort();
  return 0;
}
