/*
 * Fills a buffer with random bytes from the system and spells each byte as two digits, high half
 * first, so 0xA7 becomes "a7".
 */
#include "net/random_hex.h"

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace kelp::bridge {

std::string randomHex(std::size_t byteCount) {
  std::vector<std::uint8_t> bytes(byteCount, 0);
  bool filled = false;
  {
    std::ifstream device("/dev/urandom", std::ios::binary);
    if (device) {
      device.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(byteCount));
      // gcount tells how many bytes really arrived, so a read that ends early counts as a failure
      // and not as a partly random result.
      filled = static_cast<std::size_t>(device.gcount()) == byteCount;
    }
  }
  if (!filled) {
    // Refill from the start so no byte of a short read survives.
    std::random_device fallback("/dev/urandom");
    for (auto& b : bytes) b = static_cast<std::uint8_t>(fallback() & 0xFF);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(byteCount * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace kelp::bridge
