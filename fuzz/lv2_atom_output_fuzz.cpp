// Hostile input: what an LV2 plug-in leaves in its atom output's buffer (sizes it never checked, events running past
// them).
#include "plugins/lv2/lv2_events.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelp::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr LV2_URID kSequence = 7;
  if (size > (1u << 20)) return 0;
  // The buffer is exactly the input, 8-byte aligned as a port's is; ASan
  // sees any read past it.
  std::vector<uint64_t> words((size + 7) / 8 + 1, 0);
  std::memcpy(words.data(), data, size);
  auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(words.data());
  if (size >= sizeof(LV2_Atom)) sequence->atom.type = kSequence;
  const auto* begin = reinterpret_cast<const uint8_t*>(words.data());
  const uint8_t* previous = nullptr;
  forEachLv2Event(*sequence, static_cast<uint32_t>(size), kSequence, [&](const LV2_Atom_Event& ev) {
    const auto* at = reinterpret_cast<const uint8_t*>(&ev);
    // Each event whole inside the buffer and within the size the plug-in
    // wrote, each after the one before.
    const uint64_t end = static_cast<uint64_t>(at - begin) + sizeof ev + ev.body.size;
    if (end > size || end > sizeof(LV2_Atom) + uint64_t{sequence->atom.size}) std::abort();
    if (previous && at <= previous) std::abort();
    previous = at;
  });
  return 0;
}
