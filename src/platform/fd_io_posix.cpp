/*
 * Loops over write() and read() so that callers see neither signal interruptions nor, when
 * writing, partial transfers.
 */
#include "platform/fd_io.h"

#include <cerrno>
#include <unistd.h>

namespace kelp::bridge::platform {

bool writeAll(int fd, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // A pipe may accept 3 of 10 bytes; the next pass then sends the other 7.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::uint64_t readSome(int fd, void* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, capacity);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<std::uint64_t>(r) : 0;
  }
}

}  // namespace kelp::bridge::platform
