#include "platform/fd_io.h"

#include <cerrno>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kelp::bridge::platform {

bool writeAll(int fd, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      awaitWritable(fd, -1);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::int64_t writeSomeNow(int fd, const void* head, std::size_t headSize, const void* body, std::size_t bodySize) {
  iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
  const int first = headSize == 0 ? 1 : 0;
  const int count = bodySize == 0 ? 1 : 2;
  if (first >= count) return 0;
  for (;;) {
    // One call: a write to a non-blocking pipe that comes back short found
    // the pipe full, and another would take nothing.
    const ssize_t n = ::writev(fd, parts + first, count - first);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void awaitWritable(int fd, int timeoutMs) {
  // A reader that has gone makes the descriptor ready too, and the next
  // write then fails.
  pollfd room{fd, POLLOUT, 0};
  while (::poll(&room, 1, timeoutMs) < 0 && errno == EINTR) {}
}

std::uint64_t readSome(int fd, void* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, capacity);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<std::uint64_t>(r) : 0;
  }
}

}  // namespace kelp::bridge::platform
