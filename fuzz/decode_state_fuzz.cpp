// Hostile input: a saved-settings string that a web page hands back to restore a plug-in.
#include "formats/state_blob.h"

#include <algorithm>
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
          error == "plugin state has trailing bytes" || error == "plugin state has an invalid format tag" ||
          error == "plugin state has an invalid file name" || error == "plugin state has too many files");
  }
  // What decodes holds only files a state may name.
  if (blob) {
    check(blob->files.empty() || !blob->tag.empty());
    check(blob->files.size() <= kMaxStateFiles);
    size_t total = 0;
    for (const StateFile& file : blob->files) {
      check(validStateFileName(file.name) && file.name.find('/') == std::string::npos && file.name != "..");
      total += file.data.size();
    }
    check(total <= kMaxStateFileBytes);
  }

  // Any two blocks survive the trip: split the input at a point it names.
  if (size > 0) {
    const size_t cut = data[0] % size;
    StateBlob made{std::vector<uint8_t>(data, data + cut), std::vector<uint8_t>(data + cut, data + size)};
    std::string roundError;
    auto back = decodeState(encodeState(made), roundError);
    check(back && *back == made);
    // Tagged too, and an instance of the other format refuses it.
    made.tag = "lv2";
    back = decodeStateOf(encodeState(made), "lv2", roundError);
    check(back && *back == made);
    check(!decodeStateOf(encodeState(made), "", roundError) && roundError == kStateOfAnotherFormat);
    // With a file named by the input's first bytes: written and read back
    // when the name is one a state may hold, else never written.
    const size_t nameLength = std::min<size_t>(cut, 1 + data[0] % 8);
    made.files = {{std::string(reinterpret_cast<const char*>(data), nameLength), made.controller}};
    const std::vector<uint8_t> withFile = encodeState(made);
    if (validStateFileName(made.files[0].name)) {
      back = decodeState(withFile, roundError);
      check(back && *back == made);
    } else {
      check(withFile.empty());
    }
  }
  return 0;
}
