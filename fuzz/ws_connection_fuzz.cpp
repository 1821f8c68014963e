// Hostile input: everything a connected WebSocket client may send after the upgrade.
#include "net/ws_connection.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace kelp::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Stays well inside one socket buffer, so writing it all before reading
  // cannot block.
  if (size < 1 || size > 65536) return 0;
  constexpr std::uint64_t kLimit = 4096;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  {
    auto connection = std::make_shared<WsConnection>(fds[0], kLimit);
    // The first byte chooses how much arrives together with the request head.
    const std::size_t primed = std::min<std::size_t>(data[0], size - 1);
    connection->prime(std::vector<std::uint8_t>(data + 1, data + 1 + primed));
    const std::uint8_t* rest = data + 1 + primed;
    std::size_t left = size - 1 - primed;
    while (left > 0) {
      const ssize_t n = ::send(fds[1], rest, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      rest += n;
      left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    bool isBinary = false;
    std::vector<std::uint8_t> payload;
    std::size_t messages = 0;
    while (connection->receive(isBinary, payload)) {
      if (payload.size() > kLimit) std::abort();
      if (++messages > size) std::abort();  // every message costs at least 2 input bytes
    }
    if (!connection->isClosed()) std::abort();
    if (connection->sendText("after the end")) std::abort();
  }  // the connection closes fds[0]
  ::close(fds[1]);
  return 0;
}
