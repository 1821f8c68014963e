#pragma once

// Writing a header and a payload as one stream without first copying them
// together: what the benchmarks' plain TCP baseline sends its messages with.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kelp::bridge::test {

// As sendAll (net/socket_io.h) for two pieces, with sendmsg; continues
// partial writes and retries EINTR, and false as soon as a send reports 0 or
// an error.
inline bool sendAllGather(std::int64_t socket, const void* head, std::size_t headSize, const void* body,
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

}  // namespace kelp::bridge::test
