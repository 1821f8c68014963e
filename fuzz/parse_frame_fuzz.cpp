// Hostile input: bytes a WebSocket peer sends, parsed frame by frame.
#include "net/frame_codec.h"

#include <cstdlib>
#include <string>

using namespace kelp::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool requireMask = data[0] & 1;
  const std::uint64_t max = (data[0] & 2) ? 33554432 : (data[0] >> 2);
  const std::uint8_t* p = data + 1;
  std::size_t n = size - 1;
  while (n > 0) {
    ParsedFrame f;
    std::string error;
    const int r = parseFrame(p, n, requireMask, max, f, error);
    if (r == 0) return 0;
    if (r < 0) {
      if (error.empty()) std::abort();
      return 0;
    }
    if (f.consumed == 0 || f.consumed > n || f.payload.size() > max) std::abort();
    // One byte short of the frame is never a frame.
    ParsedFrame shorter;
    if (parseFrame(p, f.consumed - 1, requireMask, max, shorter, error) != 0) std::abort();
    // Re-encoding the frame as the server would gives back the same message.
    const auto again = encodeServerFrame(f.opcode, f.payload.data(), f.payload.size());
    ParsedFrame round;
    if (parseFrame(again.data(), again.size(), false, max, round, error) != 1 || round.payload != f.payload ||
        round.opcode != f.opcode || round.consumed != again.size()) {
      std::abort();
    }
    p += f.consumed;
    n -= f.consumed;
  }
  return 0;
}
