#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::bridge::platform {

// Blocking descriptor I/O shared by both ends of the child pipes.

// Writes all n bytes, continuing partial writes and retrying EINTR. False on
// any other error or a write of 0 bytes; n == 0 is true at once.
bool writeAll(int fd, const void* bytes, std::size_t n);

// One read of up to capacity bytes, retrying EINTR. The positive count, or 0
// for end of stream and for any error.
std::uint64_t readSome(int fd, void* buffer, std::size_t capacity);

}  // namespace kelp::bridge::platform
