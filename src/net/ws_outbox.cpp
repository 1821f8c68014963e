#include "net/ws_outbox.h"

#include "net/lingering_close.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kelp::bridge {

namespace {

// Writes as much of the two pieces as the socket takes now, without waiting.
// The count written (0 when the socket is full), or -1 when the peer is gone.
long sendNow(std::int64_t socket, const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
             std::size_t bodySize) {
  iovec parts[2] = {{const_cast<std::uint8_t*>(head), headSize}, {const_cast<std::uint8_t*>(body), bodySize}};
  int first = parts[0].iov_len == 0 ? 1 : 0;
  const int count = parts[1].iov_len == 0 ? 1 : 2;
  long written = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = static_cast<std::size_t>(count - first);
    const ssize_t n = ::sendmsg(static_cast<int>(socket), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return written;
    if (n <= 0) return -1;
    written += n;
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return written;
}

// Room the close frame needs in the socket beyond what is on the wire: its
// header and a reason of at most 123 bytes, with some to spare.
constexpr std::size_t kCloseFrameRoom = 256;
// A remainder beyond this is not given room: the close frame stays behind it.
constexpr std::size_t kMostRoomMade = 8u << 20;

// Lets the socket take `need` more bytes than it holds now, so that a close
// frame reaches a peer that reads only later. The system doubles what it is
// asked for and counts its own bookkeeping against the buffer: asking for the
// current size plus the bytes leaves room for them twice over. It caps the
// size at the system's maximum, which must not leave the buffer smaller
// than it was (an unset buffer grows on its own beyond that maximum).
void growSendBuffer(std::int64_t socket, std::size_t need) {
  if (need > kMostRoomMade) return;
  const int fd = static_cast<int>(socket);
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0 || current <= 0) return;
  long most = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> most;
  if (most <= 0) return;
  const long wanted = std::min(static_cast<long>(current) + static_cast<long>(need), most);
  if (2 * wanted <= current) return;
  const int asked = static_cast<int>(wanted);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
}

}  // namespace

WsOutbox::WsOutbox(std::int64_t socket, Limits limits, std::function<void()> onStall, std::function<void(End)> onEnd)
    : socket_(socket),
      outbox_(socket_,
              Outbox::Policy{
                  .audioRoom = limits.maxAudioBytes,
                  .refuseAudioBeyond = Outbox::kUnbounded,
                  .stallBeyond = limits.maxKeptBytes,
                  .stallLimit = limits.stallLimit,
                  .closeFlushLimit = limits.closeFlushLimit,
              },
              std::move(onStall), [onEnd = std::move(onEnd)](End why, const std::vector<std::uint64_t>&) {
                if (onEnd) onEnd(why);
              }) {}

long WsOutbox::Socket::writeNow(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                                std::size_t bodySize) {
  return sendNow(socket_, head, headSize, body, bodySize);
}

void WsOutbox::Socket::awaitRoom(std::chrono::milliseconds most) {
  pollfd p{static_cast<int>(socket_), POLLOUT, 0};
  ::poll(&p, 1, static_cast<int>(most.count()));  // EINTR and time-outs alike: the outbox looks again
}

void WsOutbox::Socket::makeRoom(std::size_t ahead) { growSendBuffer(socket_, ahead + kCloseFrameRoom); }

void WsOutbox::Socket::hangUp(bool lastWritten) {
  // Wakes a reader from its recv. Once the close frame is in the socket's
  // hands, the end of stream follows only when the peer has it (see
  // endWhenDelivered), and the owner closes its descriptor without a
  // shutdown.
  if (lastWritten) {
    ::shutdown(static_cast<int>(socket_), SHUT_RD);
    endWhenDelivered(socket_);
  } else {
    ::shutdown(static_cast<int>(socket_), SHUT_RDWR);
  }
}

}  // namespace kelp::bridge
