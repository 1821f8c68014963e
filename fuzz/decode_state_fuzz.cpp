// Hostile input: a saved-settings string that a web page hands back to restore a plug-in.
#include "formats/state_blob.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace kelp::bridge;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto blob = decodeState(data, size, error);
  if (blob) {
    check(error.empty());
    // The container has no free bytes: re-encoding gives the input back.
    check(encodeState(*blob) == std::vector<uint8_t>(data, data + size));
  } else {
    check(error == "plugin state is not a KELP Plugin Bridge state" ||
          error == "plugin state version is not supported" || error == "plugin state is truncated" ||
          error == "plugin state has trailing bytes" || error == "plugin state has an invalid format tag");
  }

  // Any two blocks survive the trip: split the input at a point it names.
  if (size > 0) {
    const size_t cut = data[0] % size;
    StateBlob made{std::vector<uint8_t>(data, data + cut), std::vector<uint8_t>(data + cut, data + size)};
    std::string roundError;
    auto back = decodeState(encodeState(made), roundError);
    check(back && *back == made);
    // Tagged too, and an instance of the other format refuses it.
    made.format = "lv2";
    back = decodeStateOf(encodeState(made), "lv2", roundError);
    check(back && *back == made);
    check(!decodeStateOf(encodeState(made), "vst3", roundError) && roundError == kStateOfAnotherFormat);
  }
  return 0;
}
