// Hostile input: a Turtle file of an LV2 bundle (its manifest or a data file
// it names), checked and parsed before lilv is given it.
#include "plugins/lv2/lv2_bundle_files.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace kelp::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Whatever the text, the check and the strict parse end (the fuzzer's
  // time-out catches a spin, its stack a recursion); a text with a hazard is
  // never parsed, and each file is named once.
  const TurtleHazard hazard = lv2TurtleHazard(text);
  std::vector<std::string> files;
  const bool parses = lv2TurtleParses(text, "file:///bundles/x.lv2/manifest.ttl", &files);
  if (hazard != TurtleHazard::None && (parses || !files.empty())) std::abort();
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t j = i + 1; j < files.size(); ++j)
      if (files[i] == files[j]) std::abort();
  return 0;
}
