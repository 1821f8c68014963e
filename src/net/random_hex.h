#pragma once

#include <cstddef>
#include <string>

namespace kelp::bridge {

// 2 * byteCount lower-case hexadecimal digits drawn from /dev/urandom, or from
// std::random_device when the device cannot be read in full. Used for the
// session token, so the source must be the system's cryptographic one.
// Safe from any thread.
std::string randomHex(std::size_t byteCount);

}  // namespace kelp::bridge
