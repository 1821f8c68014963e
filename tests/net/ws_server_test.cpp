#include "net/ws_server.h"

#include "net/ws_client.h"
#include "net/ws_test_peer.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <netinet/in.h>
#include <thread>

namespace kelp::bridge {
namespace {

using test::Bytes;
using test::bytesOf;
using test::clientFrame;
using test::RawPeer;

const std::string kOrigin = "https://app.example";
const std::string kProtocol = "kelp-plugin-bridge.v1";

std::string requestHead(int port, const std::string& origin = kOrigin) {
  return "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
         kProtocol + "\r\nOrigin: " + origin + "\r\n\r\n";
}

// A TCP connection to addr:port, or -1.
int tcpConnect(int port, const char* addr = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Echoes every message; "close-me" makes the server close with 4003. It
// trusts every peer at once, as a session does once its hello is accepted.
void echo(const std::shared_ptr<WsConnection>& c) {
  c->markTrusted();
  bool isBinary = false;
  Bytes payload;
  while (c->receive(isBinary, payload)) {
    if (!isBinary && std::string(payload.begin(), payload.end()) == "close-me") {
      c->close(4003, "go away");
      return;
    }
    if (isBinary) {
      c->sendBinary(payload);
    } else {
      c->sendText(std::string(payload.begin(), payload.end()));
    }
  }
}

struct EchoServer {
  explicit EchoServer(WsServer::Handler handler = echo, std::uint64_t limit = 33554432)
      : server(std::make_unique<WsServer>(std::vector<std::string>{kOrigin}, kProtocol, limit)) {
    std::string error;
    port = server->listen(0, error);
    EXPECT_GT(port, 0) << error;
    server->start(std::move(handler));
  }
  std::unique_ptr<WsServer> server;
  int port = -1;
};

void expectEcho(WsClient& client, const std::string& text) {
  ASSERT_TRUE(client.sendText(text));
  bool isBinary = true;
  Bytes payload;
  ASSERT_TRUE(client.receive(isBinary, payload));
  EXPECT_FALSE(isBinary);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), text);
}

TEST(WsServer, ListensOnAnEphemeralLoopbackPortOnly) {
  WsServer server({kOrigin}, kProtocol, 1024);
  std::string error;
  const int port = server.listen(0, error);
  ASSERT_GT(port, 0) << error;

  WsServer second({kOrigin}, kProtocol, 1024);
  EXPECT_EQ(second.listen(port, error), -1);
  EXPECT_EQ(error, "could not listen on 127.0.0.1:" + std::to_string(port));

  // Another loopback address reaches the same interface but not our socket.
  EXPECT_EQ(tcpConnect(port, "127.0.0.2"), -1);
}

TEST(WsServer, EchoesThroughOurClientAndRefusesAForeignOrigin) {
  EchoServer s;
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect(s.port, kOrigin, kProtocol, error)) << error;
  expectEcho(client, "hello");
  const Bytes blob(100000, 0x42);
  ASSERT_TRUE(client.sendBinary(blob));
  bool isBinary = false;
  Bytes payload;
  ASSERT_TRUE(client.receive(isBinary, payload));
  EXPECT_TRUE(isBinary);
  EXPECT_EQ(payload, blob);

  WsClient foreign;
  EXPECT_FALSE(foreign.connect(s.port, "https://evil.example", kProtocol, error));
  EXPECT_EQ(error, "HTTP/1.1 403 Forbidden");
}

TEST(WsServer, ServesAHeadSentInPiecesAndAFrameSentWithIt) {
  EchoServer s;
  {
    RawPeer peer(tcpConnect(s.port));
    const std::string head = requestHead(s.port);
    for (std::size_t i = 0; i < head.size(); i += 7) peer.send(head.substr(i, 7));
    EXPECT_EQ(peer.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  }
  RawPeer peer(tcpConnect(s.port));
  Bytes packet = bytesOf(requestHead(s.port));
  const Bytes frame = clientFrame(Opcode::Text, bytesOf("first"));
  packet.insert(packet.end(), frame.begin(), frame.end());
  peer.send(packet);
  EXPECT_NE(peer.readUntil("\r\n\r\n").find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  const auto echoed = peer.next();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(std::string(echoed->payload.begin(), echoed->payload.end()), "first");
}

TEST(WsServer, RefusesBadHeadsWithTheirAnswersAndHangsUp) {
  EchoServer s;
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"over-long head", std::string(16384, 'a'),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"malformed", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"foreign origin", requestHead(s.port, "https://evil.example"),
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(tcpConnect(s.port));
    peer.send(c.sent);
    EXPECT_EQ(peer.readUntil("\r\n\r\n"), c.answer);
    EXPECT_TRUE(peer.seesEndOfStream());
  }
  // A client that leaves without a word gets no answer, and the server goes on.
  {
    RawPeer silent(tcpConnect(s.port));
    ::shutdown(silent.fd(), SHUT_WR);
    EXPECT_EQ(silent.readUntil("\r\n"), "");
    EXPECT_TRUE(silent.seesEndOfStream());
  }
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect(s.port, kOrigin, kProtocol, error)) << error;
  expectEcho(client, "still here");
}

TEST(WsServer, StopEndsAcceptingButNotRunningSessions) {
  EchoServer s;
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect(s.port, kOrigin, kProtocol, error)) << error;
  s.server->stop();
  s.server->stop();
  EXPECT_EQ(tcpConnect(s.port), -1);
  expectEcho(client, "after stop");
  // The session thread must not depend on the server object at all.
  s.server.reset();
  expectEcho(client, "after destruction");

  WsServer neverStarted({kOrigin}, kProtocol, 1024);
  neverStarted.stop();  // returns at once
}

TEST(WsServer, DestroyingAServerThatNeverStartedFreesItsPort) {
  int port;
  {
    WsServer server({kOrigin}, kProtocol, 1024);
    std::string error;
    port = server.listen(0, error);
    ASSERT_GT(port, 0);
    const int fd = tcpConnect(port);  // queued in the backlog
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(tcpConnect(port), -1);
}

TEST(WsServer, HandlerMayKeepTheConnectionForOtherThreads) {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<WsConnection> kept;
  EchoServer s([&](std::shared_ptr<WsConnection> c) {
    std::lock_guard<std::mutex> lock(m);
    kept = std::move(c);
    cv.notify_all();
  });
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect(s.port, kOrigin, kProtocol, error)) << error;
  std::shared_ptr<WsConnection> c;
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return kept != nullptr; }));
    c = kept;
  }
  // The handler has returned; the connection lives on in other hands.
  std::thread([c] { c->sendText("from elsewhere"); }).join();
  bool isBinary = true;
  Bytes payload;
  ASSERT_TRUE(client.receive(isBinary, payload));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "from elsewhere");
  c->close(1000, "");
  kept.reset();
  c.reset();
  EXPECT_FALSE(client.receive(isBinary, payload));
}

TEST(WsServer, ClosesAConnectionAtOnceWhenEverySlotHoldsASession) {
  EchoServer s;
  std::vector<std::unique_ptr<WsClient>> sessions;
  for (int i = 0; i < WsServer::kConnectionSlots; ++i) {
    sessions.push_back(std::make_unique<WsClient>());
    std::string error;
    ASSERT_TRUE(sessions.back()->connect(s.port, kOrigin, kProtocol, error)) << i << ": " << error;
  }
  RawPeer extra(tcpConnect(s.port));
  extra.send(requestHead(s.port));
  EXPECT_EQ(extra.readUntil("\r\n"), "");
  EXPECT_TRUE(extra.seesEndOfStream());

  // Once a session ends, a new client is served again.
  sessions.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    WsClient client;
    std::string error;
    served = client.connect(s.port, kOrigin, kProtocol, error);
  }
  EXPECT_TRUE(served);
  expectEcho(*sessions.front(), "still served");
}

// Whether the peer's socket has an end of stream (or anything) to read now.
bool hungUp(const RawPeer& peer) {
  pollfd p{peer.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Heads still incomplete are limited on their own: beyond the limit the
// oldest go first, and the newest stay until their deadline.
TEST(WsServer, DropsTheOldestIncompleteHeadsBeyondTheirLimit) {
  EchoServer s;
  constexpr int kOpened = WsServer::kMaxIncompleteHeads + 24;
  const std::string part = requestHead(s.port).substr(0, 40);
  std::vector<std::unique_ptr<RawPeer>> heads;
  for (int i = 0; i < kOpened; ++i) {
    heads.push_back(std::make_unique<RawPeer>(tcpConnect(s.port)));
    heads.back()->send(part);
  }
  // Well within the head deadline, which would close them all.
  for (int i = 0; i < kOpened - WsServer::kMaxIncompleteHeads; ++i) {
    EXPECT_TRUE(heads[static_cast<std::size_t>(i)]->seesEndOfStream(WsServer::kHeadDeadline / 2)) << i;
  }
  for (int i = kOpened - WsServer::kMaxIncompleteHeads; i < kOpened; ++i) {
    EXPECT_FALSE(hungUp(*heads[static_cast<std::size_t>(i)])) << i;
  }
  // A whole head is served beside them.
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect(s.port, kOrigin, kProtocol, error)) << error;
  expectEcho(client, "beside slow heads");
}

// One local process keeps 200 request heads half-sent, opening a new one as
// soon as one is dropped; real clients, each sending its head whole, are all
// served beside them.
TEST(WsServer, ServesRealClientsBesideAFloodOfSlowHeads) {
  EchoServer s;
  constexpr int kSlowHeads = 200;
  constexpr int kRealClients = 30;
  constexpr int kMaxReopened = 200000;  // bounds the flood whatever the server does
  const std::string part = requestHead(s.port).substr(0, 40);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::atomic<int> reopened{0};
  std::thread flood([&] {
    std::vector<pollfd> fds;
    for (int i = 0; i < kSlowHeads; ++i) {
      const int fd = tcpConnect(s.port);
      if (fd >= 0) ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      fds.push_back({fd, POLLIN, 0});
      opened.fetch_add(1);
    }
    // A bound for a server that never drops; while the flood runs, each real
    // client waits about a second for a slot, and more on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!stop.load() && reopened.load() < kMaxReopened && std::chrono::steady_clock::now() < until) {
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      for (pollfd& p : fds) {
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0) ::close(p.fd);
        p.fd = tcpConnect(s.port);
        if (p.fd >= 0) ::send(p.fd, part.data(), part.size(), MSG_NOSIGNAL);
        p.revents = 0;
        reopened.fetch_add(1);
      }
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
  // The flood is under way: all its heads have been opened once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opened.load() < kSlowHeads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  int served = 0;
  for (int i = 0; i < kRealClients; ++i) {
    WsClient client;
    std::string error;
    if (!client.connect(s.port, kOrigin, kProtocol, error)) continue;
    const std::string text = "client " + std::to_string(i);
    bool isBinary = true;
    Bytes payload;
    if (client.sendText(text) && client.receive(isBinary, payload) &&
        std::string(payload.begin(), payload.end()) == text)
      ++served;
  }
  stop = true;
  flood.join();
  EXPECT_EQ(opened.load(), kSlowHeads) << "the flood never got going";
  EXPECT_GT(reopened.load(), 0) << "no slow head was ever dropped";
  EXPECT_EQ(served, kRealClients) << reopened.load() << " slow heads opened again";
}

// A page opening many connections at once, as one with many tabs may,
// connects them all before its event loop writes any head. Before, each head
// found empty counted as incomplete at once, so every connection past that
// limit took the slot of an older one: of 17, the first was dropped.
TEST(WsServer, ServesConnectionsOpenedAtOnceBeforeTheirHeads) {
  EchoServer s;
  constexpr int kOpened = WsServer::kMaxIncompleteHeads + 8;
  std::vector<std::unique_ptr<RawPeer>> tabs;
  for (int i = 0; i < kOpened; ++i) tabs.push_back(std::make_unique<RawPeer>(tcpConnect(s.port)));
  // The heads follow a moment later, well within the grace: that delay is
  // what is tested, not a wait for the server.
  std::this_thread::sleep_for(WsServer::kAdmissionGrace / 4);
  for (auto& tab : tabs) tab->send(requestHead(s.port));
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tabs[i]->readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    const std::string text = "tab " + std::to_string(i);
    tabs[i]->send(clientFrame(Opcode::Text, bytesOf(text)));
    const auto echoed = tabs[i]->next();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(std::string(echoed->payload.begin(), echoed->payload.end()), text);
  }
}

// A session that trusts its peer only once it has said "hello", as the
// bridge's sessions do; then echoes.
void echoAfterHello(const std::shared_ptr<WsConnection>& c) {
  bool isBinary = false;
  Bytes payload;
  if (!c->receive(isBinary, payload) || std::string(payload.begin(), payload.end()) != "hello") return;
  c->markTrusted();
  c->sendText("hello");
  echo(c);
}

// One local process keeps 200 upgraded connections that never say hello,
// opening a new one as soon as one is dropped; real clients that say hello
// at once are all served beside them, and once trusted they are never
// dropped for the flood.
TEST(WsServer, ServesRealClientsBesideAFloodOfSilentUpgrades) {
  EchoServer s(echoAfterHello);
  constexpr int kSilent = 200;
  constexpr int kRealClients = 30;
  constexpr int kMaxReopened = 200000;  // bounds the flood whatever the server does
  const std::string head = requestHead(s.port);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::atomic<int> reopened{0};
  auto open = [&] {
    const int fd = tcpConnect(s.port);
    if (fd >= 0) ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
  };
  std::thread flood([&] {
    std::vector<pollfd> fds;
    for (int i = 0; i < kSilent; ++i) {
      fds.push_back({open(), POLLIN, 0});
      opened.fetch_add(1);
    }
    char sink[4096];
    // A bound for a server that never drops; while the flood runs, each real
    // client waits about a second for a slot, and more on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!stop.load() && reopened.load() < kMaxReopened && std::chrono::steady_clock::now() < until) {
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      for (pollfd& p : fds) {
        if (p.fd >= 0 && p.revents == 0) continue;
        // The upgrade's answer is read and ignored; an end of stream means
        // the server dropped this one.
        if (p.fd >= 0 && (p.revents & (POLLERR | POLLHUP)) == 0 && ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
          p.revents = 0;
          continue;
        }
        if (p.fd >= 0) ::close(p.fd);
        p.fd = open();
        p.revents = 0;
        reopened.fetch_add(1);
      }
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opened.load() < kSilent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

  // A real client is never dropped between its connect and its head, nor
  // between its upgrade and its hello: each is served at its first attempt
  // (the attempts only count what a page would otherwise have to retry).
  constexpr int kAttempts = 3;
  std::vector<std::unique_ptr<WsClient>> clients;
  int retries = 0;
  for (int i = 0; i < kRealClients; ++i) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto client = std::make_unique<WsClient>();
      std::string error;
      bool isBinary = true;
      Bytes payload;
      if (client->connect(s.port, kOrigin, kProtocol, error) && client->sendText("hello") &&
          client->receive(isBinary, payload) && std::string(payload.begin(), payload.end()) == "hello") {
        clients.push_back(std::move(client));
        break;
      }
      ++retries;
    }
  }
  // The flood goes on past the clients' hellos: trusted sessions keep their slots.
  const int before = reopened.load();
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reopened.load() < before + 2 * kSilent && std::chrono::steady_clock::now() < later) std::this_thread::yield();
  for (std::size_t i = 0; i < clients.size(); ++i) expectEcho(*clients[i], "still here " + std::to_string(i));
  stop = true;
  flood.join();
  EXPECT_GT(reopened.load(), before) << "no silent connection was ever dropped";
  EXPECT_EQ(clients.size(), static_cast<std::size_t>(kRealClients))
      << reopened.load() << " silent connections opened again, " << retries << " connections again";
  EXPECT_EQ(retries, 0);
}

// A page may take a moment between its upgrade and its hello while another
// local process opens 100 upgraded connections that never say hello. Before,
// each connection past the limit took the slot of the oldest one not yet
// trusted, so the page lost its slot before its hello. Now it keeps it while
// it is young, and past that for as long as its hello is on its way (its
// first bytes have come); once its hello is in it keeps it for good.
TEST(WsServer, KeepsAClientBetweenItsUpgradeAndItsHelloBesideAFlood) {
  struct Case {
    const char* what;
    std::size_t sentAtOnce;  // bytes of the hello frame sent before the flood has been served
  };
  const Bytes hello = clientFrame(Opcode::Text, bytesOf("hello"));
  for (const Case c : {Case{"says hello a moment after its upgrade", 0}, Case{"has begun its hello", 3}}) {
    SCOPED_TRACE(c.what);
    EchoServer s(echoAfterHello);
    const std::string head = requestHead(s.port);
    RawPeer page(tcpConnect(s.port));
    page.send(head);
    ASSERT_EQ(page.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    if (c.sentAtOnce != 0) page.send(Bytes(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(c.sentAtOnce)));
    // The flood has a thread of its own: its connects may wait for the
    // server's accept, and the page's hello must not wait for them.
    constexpr int kSilent = 100;
    std::vector<std::unique_ptr<RawPeer>> silent;
    std::thread flood([&] {
      for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<RawPeer>(tcpConnect(s.port)));
        silent.back()->send(head);
      }
    });
    struct Join {
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } joinFlood{flood};
    bool floodServed = false;
    if (c.sentAtOnce == 0) {
      // The page's script says hello a moment after its upgrade, well within
      // the grace: that delay is what is tested, not a wait for the server.
      std::this_thread::sleep_for(WsServer::kAdmissionGrace / 4);
    } else {
      // The last of the flood is served only once older silent ones have
      // been dropped, past the page's grace: the page is not among them.
      flood.join();
      EXPECT_EQ(silent.back()->readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
      floodServed = true;
    }
    page.send(Bytes(hello.begin() + static_cast<std::ptrdiff_t>(c.sentAtOnce), hello.end()));
    const auto answer = page.next();
    ASSERT_TRUE(answer.has_value()) << "the page lost its slot before its hello";
    EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), "hello");
    // Trusted now, it stays while the rest of the flood is served.
    if (flood.joinable()) flood.join();
    if (!floodServed) {
      EXPECT_EQ(silent.back()->readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    }
    page.send(clientFrame(Opcode::Text, bytesOf("still here")));
    const auto echoed = page.next();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(std::string(echoed->payload.begin(), echoed->payload.end()), "still here");
  }
}

TEST(WsServer, HangsUpOnAClientThatNeverFinishesItsHead) {
  EchoServer s;
  // The server's deadline runs from its accept, which follows the connect's
  // start but may come before the connect returns here: the clock of the
  // lower bound starts before either connect.
  const auto start = std::chrono::steady_clock::now();
  RawPeer silent(tcpConnect(s.port));
  RawPeer trickling(tcpConnect(s.port));
  // A byte a second: each read is quick, but the head as a whole never ends.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = requestHead(s.port);
    for (std::size_t i = 0; i < head.size() - 2 && !done; ++i) {
      if (::send(trickling.fd(), &head[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  EXPECT_TRUE(silent.seesEndOfStream(std::chrono::seconds(20)));
  EXPECT_TRUE(trickling.seesEndOfStream(std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, WsServer::kHeadDeadline);
  done = true;
  trickle.join();
}

// Runs the Python peer against an echo server; it prints a line per check.
TEST(WsServer, TalksToPythonWebsockets) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_FAIL() << "/usr/bin/python3 is missing";
  EchoServer s;
  const std::string script = std::string(KELP_SOURCE_DIR) + "/tests/net/ws_python_peer.py";
  testing::SpawnOptions options;
  options.err = testing::Stream::IntoStdout;
  const testing::Finished run = testing::runToEnd(
      {"/usr/bin/python3", script, std::to_string(s.port), kOrigin, kProtocol, "https://evil.example"}, options,
      std::chrono::seconds(60));
  const std::string& output = run.out;
  ASSERT_TRUE(run.status) << "python peer timed out\n" << output;
  EXPECT_EQ(*run.status, 0) << output;
  for (const char* check : {"text echo", "2 MiB binary echo", "fragmented text echo", "fragmented binary echo",
                            "ping answered", "closing handshake", "server close", "foreign origin refused"}) {
    EXPECT_NE(output.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n" << output;
  }
}

}  // namespace
}  // namespace kelp::bridge
