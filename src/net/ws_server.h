#pragma once

#include "net/ws_connection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {

// The loopback WebSocket listener: an accept thread plus one detached thread
// per TCP connection, which runs the upgrade and then the handler for the
// whole session. Connection threads share only a reference-counted copy of
// the configuration and handler, never the server itself, so they may
// outlive it safely.
class WsServer {
 public:
  using Handler = std::function<void(std::shared_ptr<WsConnection>)>;

  // Most connections (request heads being read and sessions) served at once.
  // A connection accepted beyond that takes the slot of the oldest head found
  // incomplete, else of the oldest session whose peer has not yet shown who
  // it is (WsConnection::markTrusted) and has sent nothing since its upgrade
  // for longer than kAdmissionGrace. It waits for such a slot up to
  // kAdmissionWait, and is closed at once when every slot holds a trusted
  // session. A real client proves itself right after its upgrade, so neither
  // slow heads nor upgraded connections that never say hello can keep it out.
  static constexpr int kMaxConnectionThreads = 64;
  // Most request heads found incomplete at once (their client sent part of a
  // head and waits, or nothing yet, for longer than kAdmissionGrace); beyond
  // that the oldest is dropped. A head that arrives whole within the grace,
  // as a browser sends it, never counts here, so a flood of slow heads cannot
  // keep real clients out.
  static constexpr int kMaxIncompleteHeads = 16;
  // No connection younger than this is dropped for a newer one: a head is
  // judged incomplete only once it has been unfinished this long after the
  // accept, and a session may be dropped only once it has been silent this
  // long after its upgrade (one whose first frame has begun never is). A page
  // opening many connections at once writes each head, and then each hello,
  // well within it, however many other connections arrive meanwhile.
  static constexpr std::chrono::milliseconds kAdmissionGrace{1000};
  // How long a connection accepted while no slot can be freed waits for one:
  // long enough for the youngest connection's graces, its head's and then
  // its session's, to pass.
  static constexpr std::chrono::milliseconds kAdmissionWait{3 * kAdmissionGrace};
  // The whole head must arrive within this time of the accept. A browser
  // sends it in one piece right after connecting; a slow head holds a slot
  // no longer than this.
  static constexpr std::chrono::milliseconds kHeadDeadline{3000};

  WsServer(std::vector<std::string> allowedOrigins, std::string subprotocol, std::uint64_t maxMessageBytes);
  // Stops, and closes the listening socket even if the server never started.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Owner's thread, before start: binds 127.0.0.1:port (0 picks a free port).
  // Returns the bound port, or -1 with error set.
  int listen(int port, std::string& error);

  // Owner's thread, once, after a successful listen: installs the handler and
  // starts accepting. The handler runs on connection threads, concurrently.
  // Throws std::system_error if the accept thread cannot be created.
  void start(Handler handler);

  // Any thread, idempotent: stops accepting and joins the accept thread.
  // Sessions already running carry on.
  void stop();

  struct Shared;  // what connection threads share

 private:
  void acceptLoop();

  std::shared_ptr<Shared> shared_;
  std::int64_t listenSocket_ = -1;  // owner's thread and the accept thread
  std::thread acceptThread_;
  std::atomic<bool> running_{false};
};

}  // namespace kelp::bridge
