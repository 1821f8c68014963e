#include "net/ws_server.h"

#include "net/connection_slots.h"
#include "net/handshake.h"
#include "net/socket_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelp::bridge {

using Clock = std::chrono::steady_clock;

struct WsServer::Shared {
  Shared(std::vector<std::string> origins, std::string protocol, std::uint64_t maxBytes)
      : allowedOrigins(std::move(origins)), subprotocol(std::move(protocol)), maxMessageBytes(maxBytes) {}

  // Written before start, read-only afterwards: no lock needed.
  const std::vector<std::string> allowedOrigins;
  const std::string subprotocol;
  const std::uint64_t maxMessageBytes;
  Handler handler;
  // Who holds the connection slots; locks of its own.
  const std::shared_ptr<ConnectionSlots> slots = std::make_shared<ConnectionSlots>(ConnectionSlots::Limits{
      WsServer::kConnectionSlots, WsServer::kMaxIncompleteHeads, WsServer::kAdmissionGrace, WsServer::kAdmissionWait});
};

namespace {

constexpr std::size_t kHeadReadBlock = 2048;
// Connections the kernel completes before we accept them. While heads are
// being dropped for newer connections, a short queue overflows and a new
// client's connect waits a second or more for its retransmitted SYN; room
// for as many as we serve keeps real clients from that wait.
constexpr int kListenBacklog = WsServer::kConnectionSlots;
constexpr std::size_t kMaxHead = 16384;

// Waits for the socket to become readable until the deadline; false when it
// passes first. The wait is rounded up to whole milliseconds, so that false
// means the deadline has passed, never that it is a fraction of one away.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Reads the request head into buffer until its blank line; false when the
// client leaves, the deadline passes or the head was dropped. A head still
// unfinished once its grace has passed counts as incomplete from then on.
bool readHead(ConnectionSlot& slot, int fd, std::string& buffer, std::size_t& headEnd) {
  // One deadline for the whole head, so trickling bytes cannot extend it.
  const auto start = Clock::now();
  const auto graceEnd = start + WsServer::kAdmissionGrace;
  const auto deadline = start + WsServer::kHeadDeadline;
  char block[kHeadReadBlock];
  for (;;) {
    long n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Connected before writing its head, as a page opening many
      // connections at once does: not yet a slow head.
      if (Clock::now() < graceEnd && waitReadable(fd, graceEnd)) continue;
      slot.markIncomplete();
      n = waitReadable(fd, deadline) ? recvSome(fd, block, sizeof block) : -1;
    } else if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) return false;
    // The terminator may straddle two reads: search from a little before.
    const std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(block, static_cast<std::size_t>(n));
    headEnd = buffer.find("\r\n\r\n", from);
    if (headEnd != std::string::npos || buffer.size() >= kMaxHead) return true;
  }
}

void serveConnection(const WsServer::Shared& shared, ConnectionSlot& slot, std::int64_t socket) {
  const int fd = static_cast<int>(socket);
  std::string buffer;
  std::size_t headEnd = std::string::npos;
  const bool whole = readHead(slot, fd, buffer, headEnd);
  if (!slot.leaveHeads() || !whole) {
    closeSocket(socket);
    return;
  }

  HandshakeRequest request;
  if (!parseHandshake(buffer, request)) {
    const std::string answer = httpResponse(400, "Bad Request", "");
    sendAll(socket, answer.data(), answer.size());
    closeSocket(socket);
    return;
  }
  const HandshakeDecision decision = decideHandshake(request, shared.allowedOrigins, shared.subprotocol);
  sendAll(socket, decision.response.data(), decision.response.size());
  if (!decision.accept) {
    closeSocket(socket);
    return;
  }

  auto connection = std::make_shared<WsConnection>(socket, shared.maxMessageBytes);
  connection->setOrigin(request.origin);
  const std::size_t rest = headEnd + 4;
  if (rest < buffer.size()) {
    connection->prime(std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(rest), buffer.end()));
  }
  std::string().swap(buffer);
  slot.enterUntrusted(fd, *connection);
  // Holds the socket open until the slot has left the untrusted list, so a
  // drop can never shut down a descriptor number that was reused.
  const std::shared_ptr<WsConnection> keep = connection;
  try {
    shared.handler(std::move(connection));
  } catch (...) {
    // An escaping exception would end the whole process from this detached
    // thread; losing one session is the lesser harm.
  }
  slot.leaveUntrusted();
}

}  // namespace

WsServer::WsServer(std::vector<std::string> allowedOrigins, std::string subprotocol, std::uint64_t maxMessageBytes)
    : shared_(std::make_shared<Shared>(std::move(allowedOrigins), std::move(subprotocol), maxMessageBytes)) {}

WsServer::~WsServer() {
  stop();
  if (listenSocket_ != -1) {
    closeSocket(listenSocket_);
    listenSocket_ = -1;
  }
}

int WsServer::listen(int port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "could not create a socket";
    return -1;
  }
  listenSocket_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    error = "could not listen on 127.0.0.1:" + std::to_string(port);
    closeSocket(listenSocket_);
    listenSocket_ = -1;
    return -1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) return ntohs(bound.sin_port);
  return port;
}

void WsServer::start(Handler handler) {
  shared_->handler = std::move(handler);
  running_.exchange(true);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void WsServer::acceptLoop() {
  if (!running_.load()) return;
  while (running_.load()) {
    const int client = ::accept4(static_cast<int>(listenSocket_), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (!running_.load()) return;
      // Out of descriptors or memory: the pending connection stays queued and
      // accept would fail again at once, so pause instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint64_t id = 0;
    if (!shared_->slots->admit(client, id)) {
      closeSocket(client);
      continue;
    }
    try {
      std::thread([shared = shared_, slot = ConnectionSlot{shared_->slots, id}, client]() mutable {
        serveConnection(*shared, slot, client);
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this client: drop it and keep serving the others. The
      // lambda (and its slot) was destroyed, which gave the slot back.
      closeSocket(client);
    }
  }
}

void WsServer::stop() {
  if (!running_.exchange(false)) return;
  // Shut down first so the blocked accept returns, and close only after the
  // join so the descriptor cannot be reused under the accept thread.
  if (listenSocket_ != -1) ::shutdown(static_cast<int>(listenSocket_), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  closeSocket(listenSocket_);
  listenSocket_ = -1;
}

}  // namespace kelp::bridge
