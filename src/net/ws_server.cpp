#include "net/ws_server.h"

#include "net/handshake.h"
#include "net/socket_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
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

  // A connection whose request head is still being read.
  struct Head {
    std::uint64_t id;
    int fd;           // stays open while listed: its thread closes it only after leaving the list
    bool incomplete;  // its thread found the head unfinished and waits for more
  };

  // Accept thread: takes a slot for a new socket, making room by dropping
  // the oldest incomplete head, else the oldest silent session past its
  // grace, when needed; false when every slot holds a trusted session, or no
  // room came within kAdmissionWait.
  bool admit(int fd, std::uint64_t& id);
  // Connection thread: its head is still unfinished after the grace; from
  // now on it may be dropped for a newer connection.
  void markIncomplete(std::uint64_t id);
  // Connection thread: its head phase is over (whole, failed or timed out).
  // False when it had been dropped first: then the thread only closes.
  bool leaveHeads(std::uint64_t id);
  // Connection thread, after the upgrade: its session may be dropped for a
  // newer connection until its peer is trusted, but only while it has sent
  // nothing, and not within the grace. connection must outlive its listing.
  void enterUntrusted(std::uint64_t id, int fd, const WsConnection& connection);
  // Any thread (the session's, through WsConnection::markTrusted): the
  // session keeps its slot for good.
  void trust(std::uint64_t id);
  // Connection thread, once its session has ended: false when it had been
  // dropped.
  bool leaveUntrusted(std::uint64_t id);
  // Connection thread, last: gives its slot back.
  void release(bool dropped);

 private:
  // Under slotMutex: the oldest incomplete head loses its slot. Its socket
  // is shut down, which wakes its thread, and its slot is free once that
  // thread has ended.
  bool dropOldestIncomplete();
  // Under slotMutex: the oldest session not yet trusted that has been silent
  // since its upgrade for the grace loses its slot, the same way. It stays
  // listed (as dropped) until its thread leaves, so its descriptor is never
  // reused while listed.
  bool dropOldestUntrusted(Clock::time_point now);
  // Under slotMutex: one slot is being made free, an incomplete head's first.
  bool dropOne(Clock::time_point now) { return dropOldestIncomplete() || dropOldestUntrusted(now); }
  int incompleteCount() const;
  // Under slotMutex: whether a slot may still be freed without one ending,
  // now or once a grace has passed.
  bool mayDropLater() const;
  // Under slotMutex: when the next silent session's grace ends; max when none waits for its end.
  Clock::time_point nextGraceEnd(Clock::time_point now) const;

  // A session whose peer has not shown who it is yet.
  struct Untrusted {
    std::uint64_t id;
    int fd;                          // stays open while listed: its connection is kept until it leaves the list
    const WsConnection* connection;  // likewise kept by its thread while listed
    Clock::time_point upgraded;
    bool dropped;

    // Whether its first frame has begun: bytes read by its session, or
    // waiting in the socket for a session thread that has not read yet.
    bool heardFrom() const {
      int waiting = 0;
      return connection->heardFrom() || (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0);
    }
  };

  std::mutex slotMutex;               // guards threads, dropping, heads, untrusted and nextId
  std::condition_variable slotFreed;  // a thread ended or a head became incomplete
  int threads = 0;                    // connection threads alive, one slot each
  int dropping = 0;                   // of those, dropped heads whose thread has not ended yet
  std::list<Head> heads;              // oldest first
  std::list<Untrusted> untrusted;     // oldest first
  std::uint64_t nextId = 0;
};

bool WsServer::Shared::dropOldestIncomplete() {
  for (auto it = heads.begin(); it != heads.end(); ++it) {
    if (!it->incomplete) continue;
    ::shutdown(it->fd, SHUT_RDWR);
    heads.erase(it);
    ++dropping;
    return true;
  }
  return false;
}

bool WsServer::Shared::dropOldestUntrusted(Clock::time_point now) {
  for (Untrusted& u : untrusted) {
    if (u.dropped || now - u.upgraded < kAdmissionGrace || u.heardFrom()) continue;
    ::shutdown(u.fd, SHUT_RDWR);
    u.dropped = true;
    ++dropping;
    return true;
  }
  return false;
}

int WsServer::Shared::incompleteCount() const {
  int n = 0;
  for (const Head& h : heads) n += h.incomplete ? 1 : 0;
  return n;
}

bool WsServer::Shared::mayDropLater() const {
  if (dropping != 0 || !heads.empty()) return true;
  for (const Untrusted& u : untrusted)
    if (!u.dropped) return true;
  return false;
}

Clock::time_point WsServer::Shared::nextGraceEnd(Clock::time_point now) const {
  // The list is oldest first, so the first one still in its grace ends first.
  for (const Untrusted& u : untrusted)
    if (!u.dropped && now - u.upgraded < kAdmissionGrace) return u.upgraded + kAdmissionGrace;
  return Clock::time_point::max();
}

bool WsServer::Shared::admit(int fd, std::uint64_t& id) {
  std::unique_lock<std::mutex> lock(slotMutex);
  while (incompleteCount() >= kMaxIncompleteHeads) dropOldestIncomplete();
  // A dropped connection's thread ends at once; a head is whole or judged
  // incomplete within its grace; a silent session may go once its grace has
  // passed. The wait outlasts the grace, so a flood of young connections
  // delays a newcomer but does not turn it away.
  const auto deadline = Clock::now() + kAdmissionWait;
  while (threads >= kMaxConnectionThreads) {
    const auto now = Clock::now();
    if (dropOne(now)) continue;
    if (!mayDropLater()) return false;  // every slot holds a trusted session
    if (now >= deadline) return false;
    // Woken when a thread ends or a head becomes incomplete; a grace ending
    // wakes nobody, so that is waited for by time.
    slotFreed.wait_until(lock, std::min(deadline, nextGraceEnd(now)));
  }
  ++threads;
  id = nextId++;
  heads.push_back({id, fd, false});
  return true;
}

void WsServer::Shared::markIncomplete(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (Head& h : heads) {
    if (h.id != id) continue;
    if (!h.incomplete) {
      h.incomplete = true;
      // The limit holds between accepts too; this head may be the one to go.
      while (incompleteCount() > kMaxIncompleteHeads) dropOldestIncomplete();
      slotFreed.notify_all();
    }
    return;
  }
}

bool WsServer::Shared::leaveHeads(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (auto it = heads.begin(); it != heads.end(); ++it) {
    if (it->id == id) {
      heads.erase(it);
      return true;
    }
  }
  return false;
}

void WsServer::Shared::enterUntrusted(std::uint64_t id, int fd, const WsConnection& connection) {
  std::lock_guard<std::mutex> lock(slotMutex);
  untrusted.push_back({id, fd, &connection, Clock::now(), false});
  slotFreed.notify_all();  // an accept waiting for room times its wait by this one's grace from now
}

void WsServer::Shared::trust(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (auto it = untrusted.begin(); it != untrusted.end(); ++it) {
    if (it->id != id) continue;
    if (!it->dropped) untrusted.erase(it);  // a dropped one is on its way out anyway
    return;
  }
}

bool WsServer::Shared::leaveUntrusted(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(slotMutex);
  for (auto it = untrusted.begin(); it != untrusted.end(); ++it) {
    if (it->id != id) continue;
    const bool dropped = it->dropped;
    untrusted.erase(it);
    return !dropped;
  }
  return true;  // trusted: no longer listed
}

void WsServer::Shared::release(bool dropped) {
  std::lock_guard<std::mutex> lock(slotMutex);
  --threads;
  if (dropped) --dropping;
  slotFreed.notify_all();
}

namespace {

constexpr std::size_t kHeadReadBlock = 2048;
// Connections the kernel completes before we accept them. While heads are
// being dropped for newer connections, a short queue overflows and a new
// client's connect waits a second or more for its retransmitted SYN; room
// for as many as we serve keeps real clients from that wait.
constexpr int kListenBacklog = WsServer::kMaxConnectionThreads;
constexpr std::size_t kMaxHead = 16384;

// Waits for the socket to become readable until the deadline; false when it
// passes first.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// One connection's slot, from the accept to the end of its thread however
// that comes; and its place among the heads being read until it leaves them.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<WsServer::Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : shared_(std::move(other.shared_)),
        id_(other.id_),
        state_(other.state_),
        markedIncomplete_(other.markedIncomplete_) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (!shared_) return;
    leaveHeads();
    leaveUntrusted();
    shared_->release(state_ == State::Dropped);
  }

  WsServer::Shared& shared() const { return *shared_; }
  void markIncomplete() {
    if (!markedIncomplete_) shared_->markIncomplete(id_);
    markedIncomplete_ = true;
  }
  // Must come before the socket is closed. False when the head was dropped
  // for a newer connection.
  bool leaveHeads() {
    if (state_ == State::Reading) state_ = shared_->leaveHeads(id_) ? State::Left : State::Dropped;
    return state_ == State::Left;
  }
  // After the upgrade: until trusted, the session may be dropped. The hook
  // is what WsConnection::markTrusted calls.
  void enterUntrusted(int fd, WsConnection& connection) {
    shared_->enterUntrusted(id_, fd, connection);
    state_ = State::Untrusted;
    connection.setTrustHook([shared = shared_, id = id_] { shared->trust(id); });
  }
  // Must come before the socket is closed.
  void leaveUntrusted() {
    if (state_ == State::Untrusted) state_ = shared_->leaveUntrusted(id_) ? State::Left : State::Dropped;
  }

 private:
  enum class State { Reading, Left, Untrusted, Dropped };
  std::shared_ptr<WsServer::Shared> shared_;  // empty once moved from
  std::uint64_t id_;
  State state_ = State::Reading;
  bool markedIncomplete_ = false;
};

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

void serveConnection(ConnectionSlot& slot, std::int64_t socket) {
  const int fd = static_cast<int>(socket);
  std::string buffer;
  std::size_t headEnd = std::string::npos;
  const bool whole = readHead(slot, fd, buffer, headEnd);
  if (!slot.leaveHeads() || !whole) {
    closeSocket(socket);
    return;
  }
  const WsServer::Shared& shared = slot.shared();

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
    if (!shared_->admit(client, id)) {
      closeSocket(client);
      continue;
    }
    try {
      std::thread([slot = ConnectionSlot{shared_, id}, client]() mutable { serveConnection(slot, client); }).detach();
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
