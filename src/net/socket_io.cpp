/*
 * Turns partial and interrupted socket calls into plain results. Both senders loop until the
 * kernel has taken every byte; a false return may leave part of the data sent, with no count of
 * it. recvSome leaves the assembling of pieces to its caller. No state is kept between calls.
 */
#include "net/socket_io.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kelp::bridge {

void closeSocket(std::int64_t socket) {
  if (socket == kNoSocket) return;
  const int fd = static_cast<int>(socket);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool sendAll(std::int64_t socket, const void* data, std::size_t size, int extraFlags) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(static_cast<int>(socket), p, size, MSG_NOSIGNAL | extraFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendAllGather(std::int64_t socket, const void* head, std::size_t headSize, const void* body,
                   std::size_t bodySize) {
  iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
  int first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    const ssize_t n = ::sendmsg(static_cast<int>(socket), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    // Steps over the pieces sent in full, then trims the one cut short. With a 10-byte head, a
    // 100-byte body and n = 30, the head is done, left is 20, and the next round sends the body's
    // last 80 bytes.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

long recvSome(std::int64_t socket, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace kelp::bridge
