/*
 * Wraps the raw socket calls in loops that hide signal interruptions, narrowing the 64-bit handle
 * to a descriptor.
 */
#include "net/socket_io.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace kelp::bridge {

void closeSocket(std::int64_t socket) {
  if (socket == kNoSocket) return;
  // The shutdown wakes a thread blocked in recv, which close alone would not.
  const int fd = static_cast<int>(socket);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool sendAll(std::int64_t socket, const void* data, std::size_t size, int extraFlags) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(static_cast<int>(socket), p, size, MSG_NOSIGNAL | extraFlags);
    if (n < 0 && errno == EINTR) continue;
    // Earlier passes may have sent part of the data; the caller isn't told how much.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long recvSome(std::int64_t socket, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A size of 0 also yields 0, just like end of stream.
    return static_cast<long>(n);
  }
}

}  // namespace kelp::bridge
