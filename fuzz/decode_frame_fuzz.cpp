// Hostile input: a binary WebSocket message from any page that reached the bridge, handed to the host as an audio
// frame.
#include "formats/audio_frame.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace kelp::bridge;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool knownError(const std::string& e) {
  static const char* texts[] = {
      "audio frame shorter than its header",
      "audio frame has the wrong magic",
      "audio frame protocol version is not supported",
      "unknown audio frame kind",
      "audio frame exceeds the channel, block or event limits",
      "audio frame lists events without the events flag",
      "audio frame length does not match its header",
      "audio frame has an invalid MIDI event",
      "audio frame contains a non-finite sample",
  };
  for (const char* t : texts) {
    if (e == t) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto frame = decodeFrame(data, size, error);

  auto route = peekFrameRoute(data, size);
  check(route.has_value() == (size >= kFrameHeaderBytes));

  // A frame decoded into a used one must come out the same, whether the old
  // storage has another size (first call) or the same size (second call).
  AudioFrame reused;
  reused.samples.assign(size > 0 ? data[0] * 37u : 0u, 5.0f);
  reused.events.resize(size > 1 ? data[1] % 7 : 0);
  std::string reusedError;
  bool reusedOk = decodeFrameInto(data, size, reused, reusedError);
  check(reusedOk == frame.has_value());
  if (reusedOk) {
    check(reused == *frame);
    reusedOk = decodeFrameInto(data, size, reused, reusedError);
    check(reusedOk);
  }

  if (!frame) {
    check(knownError(error));
    check(reusedError == error);
    return 0;
  }
  check(error.empty());
  check(reused == *frame);
  const AudioFrame& f = *frame;
  check(route->instanceId == f.instanceId && route->seq == f.seq);

  // Limits are never exceeded.
  check(f.kind >= 1 && f.kind <= 3);
  check(f.channels >= 1 && f.channels <= kMaxFrameChannels);
  check(f.frames <= kMaxFrameBlock);
  check(f.events.size() <= kMaxFrameEvents);
  check(f.samples.size() == static_cast<size_t>(f.channels) * f.frames);
  for (float s : f.samples) check(s == s && s <= 1000000.0f && s >= -1000000.0f);
  for (const NoteEvent& e : f.events) {
    // Of a kind the table has, and valid as that kind says.
    const EventKind* kind = findEventKind(e.type);
    check(kind != nullptr && kind->valid(e));
    check(e.type <= 1 && e.channel <= 15 && e.note < 128 && e.velocity < 128);
    check(f.frames == 0 ? e.offset == 0 : e.offset < f.frames);
  }

  // Re-encoding gives the input back, the last header word (an error frame's
  // reason) included, apart from the events flag, which the encoder sets from
  // the events themselves.
  std::vector<uint8_t> expected(data, data + size);
  if (f.events.empty()) expected[18] &= 0xFE;
  check(encodeFrame(f) == expected);
  return 0;
}
