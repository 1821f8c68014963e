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

  // The connection slots (net/connection_slots.h says who may hold one and
  // who loses one to a newer connection): most connections, request heads
  // being read and sessions, served at once. The listen backlog has as many
  // places.
  static constexpr int kConnectionSlots = 64;
  // Most request heads found incomplete at once; beyond that the oldest is
  // dropped.
  static constexpr int kMaxIncompleteHeads = 16;
  // No connection younger than this is dropped for a newer one. A page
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
