#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelp::bridge {

// SHA-1 (FIPS 180-4) of the given bytes, 20 bytes in the standard order.
// Used only for the WebSocket accept value, where collisions do not matter.
// Pure; safe from any thread.
std::array<std::uint8_t, 20> sha1(const std::uint8_t* data, std::size_t size);

}  // namespace kelp::bridge
