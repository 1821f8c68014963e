#include "net/ws_connection.h"

#include "net/socket_io.h"
#include "net/ws_test_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

namespace kelp::bridge {
namespace {

using test::Bytes;
using test::bytesOf;
using test::clientFrame;
using test::RawPeer;

constexpr std::uint64_t kLimit = 1024;

// A WsConnection on one end of a socket pair, a raw peer on the other.
struct Pair {
  explicit Pair(WsOutbox::Limits limits = {}, std::uint64_t maxMessageBytes = kLimit) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Any read the connection should not make fails instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connection = std::make_shared<WsConnection>(fds[0], maxMessageBytes, limits);
    peer = std::make_unique<RawPeer>(fds[1]);
  }
  std::shared_ptr<WsConnection> connection;
  std::unique_ptr<RawPeer> peer;
};

void expectClose(RawPeer& peer, int code, const std::string& reason) {
  const auto f = peer.next();
  ASSERT_TRUE(f.has_value()) << "no close frame";
  ASSERT_EQ(f->opcode, Opcode::Close);
  const auto c = RawPeer::closeOf(*f);
  EXPECT_EQ(c.code, code);
  EXPECT_EQ(c.reason, reason);
  // Nothing follows a close frame, and the socket is shut down after it.
  EXPECT_TRUE(peer.seesEndOfStream());
}

TEST(WsConnection, AssemblesFragmentsAndAnswersAPingBetweenThem) {
  Pair p;
  Bytes wire;
  for (const auto& f :
       {clientFrame(Opcode::Text, bytesOf("one "), false), clientFrame(Opcode::Ping, bytesOf("are you there")),
        clientFrame(Opcode::Continuation, bytesOf("two "), false), clientFrame(Opcode::Pong, bytesOf("unasked")),
        clientFrame(Opcode::Continuation, bytesOf("three"), true), clientFrame(Opcode::Binary, Bytes{1, 2, 3})}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  p.peer->send(wire);

  bool isBinary = true;
  Bytes payload;
  ASSERT_TRUE(p.connection->receive(isBinary, payload));
  EXPECT_FALSE(isBinary);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "one two three");
  const auto pong = p.peer->next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, Opcode::Pong);
  EXPECT_EQ(std::string(pong->payload.begin(), pong->payload.end()), "are you there");

  ASSERT_TRUE(p.connection->receive(isBinary, payload));
  EXPECT_TRUE(isBinary);
  EXPECT_EQ(payload, (Bytes{1, 2, 3}));
}

TEST(WsConnection, ClosesWithTheRightCodeOnProtocolErrors) {
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"continuation first", {clientFrame(Opcode::Continuation, bytesOf("x"))}, 1002, "unexpected continuation"},
      {"new message inside fragments",
       {clientFrame(Opcode::Text, bytesOf("a"), false), clientFrame(Opcode::Binary, bytesOf("b"))},
       1002,
       "new message inside a fragmented one"},
      {"fragments above the limit",
       {clientFrame(Opcode::Binary, Bytes(600), false), clientFrame(Opcode::Continuation, Bytes(425))},
       1009,
       "message too big"},
      {"one frame above the limit",
       {clientFrame(Opcode::Binary, Bytes(kLimit + 1))},
       1002,
       "frame larger than the bridge accepts"},
      {"unmasked", {clientFrame(Opcode::Text, bytesOf("hi"), true, false)}, 1002, "client frames must be masked"},
      {"reserved bits", {Bytes{0xF1, 0x80, 0, 0, 0, 0}}, 1002, "reserved bits set"},
      {"peer close", {clientFrame(Opcode::Close, Bytes{0x03, 0xE8, 'b', 'y', 'e'})}, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    for (const auto& f : c.frames) p.peer->send(f);
    bool isBinary = false;
    Bytes payload;
    EXPECT_FALSE(p.connection->receive(isBinary, payload));
    EXPECT_TRUE(p.connection->isClosed());
    expectClose(*p.peer, c.code, c.reason);
    EXPECT_FALSE(p.connection->receive(isBinary, payload));
  }
}

TEST(WsConnection, AcceptsAMessageOfExactlyTheLimitInFragments) {
  Pair p;
  p.peer->send(clientFrame(Opcode::Binary, Bytes(1000, 7), false));
  p.peer->send(clientFrame(Opcode::Continuation, Bytes(kLimit - 1000, 8)));
  bool isBinary = false;
  Bytes payload;
  ASSERT_TRUE(p.connection->receive(isBinary, payload));
  EXPECT_EQ(payload.size(), kLimit);
  EXPECT_EQ(payload.back(), 8);
}

// A message refused under a caller's smaller limit is refused from its frame
// header: no payload has to arrive for the close.
TEST(WsConnection, ReceiveAtMostRefusesFromTheHeaderWithTheCallersCode) {
  constexpr std::uint64_t kSmall = 100;
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
  };
  const Case cases[] = {
      {"header of a frame over it", {encodeFrameHeader(Opcode::Binary, kSmall + 1, true, 7)}},
      {"header announcing far more than the connection takes", {encodeFrameHeader(Opcode::Text, 1ull << 40, true, 7)}},
      {"fragments over it",
       {clientFrame(Opcode::Text, Bytes(60, 'a'), false), encodeFrameHeader(Opcode::Continuation, 41, true, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    for (const auto& f : c.frames) p.peer->send(f);
    bool isBinary = false;
    Bytes payload;
    EXPECT_FALSE(p.connection->receiveAtMost(kSmall, 4003, "not authorized", isBinary, payload));
    expectClose(*p.peer, 4003, "not authorized");
  }

  // Up to the limit, in fragments and with a ping between them, it is a
  // message; the connection's own limit applies again to the next receive.
  Pair p;
  p.peer->send(clientFrame(Opcode::Text, Bytes(60, 'a'), false));
  p.peer->send(clientFrame(Opcode::Ping, bytesOf("?")));
  p.peer->send(clientFrame(Opcode::Continuation, Bytes(kSmall - 60, 'b')));
  p.peer->send(clientFrame(Opcode::Binary, Bytes(kLimit, 'c')));
  bool isBinary = true;
  Bytes payload;
  ASSERT_TRUE(p.connection->receiveAtMost(kSmall, 4003, "not authorized", isBinary, payload));
  EXPECT_FALSE(isBinary);
  EXPECT_EQ(payload.size(), kSmall);
  const auto pong = p.peer->next();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, Opcode::Pong);
  ASSERT_TRUE(p.connection->receive(isBinary, payload));
  EXPECT_EQ(payload, Bytes(kLimit, 'c'));
}

TEST(WsConnection, ReceivesLargeFramesArrivingInPiecesBackToBack) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  constexpr std::uint64_t kBig = 3 << 20;
  auto connection = std::make_shared<WsConnection>(fds[0], kBig);
  RawPeer peer(fds[1]);
  Bytes first(kBig), second(70000);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 17);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i * 5 + 1);
  Bytes wire = clientFrame(Opcode::Binary, first);
  const Bytes next = clientFrame(Opcode::Binary, second);
  wire.insert(wire.end(), next.begin(), next.end());
  std::thread writer([&] {
    // Odd-sized pieces, so frame boundaries fall inside reads.
    for (std::size_t off = 0; off < wire.size(); off += 99991) {
      peer.send(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(off),
                      wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), off + 99991))));
    }
  });
  bool isBinary = false;
  Bytes payload;
  ASSERT_TRUE(connection->receive(isBinary, payload));
  EXPECT_TRUE(payload == first);
  ASSERT_TRUE(connection->receive(isBinary, payload));
  EXPECT_TRUE(payload == second);
  writer.join();
}

TEST(WsConnection, CloseSendsOneTruncatedFrameAndStopsSending) {
  Pair p;
  const std::string reason(200, 'r');
  p.connection->close(4003, reason);
  p.connection->close(1000, "again");
  EXPECT_FALSE(p.connection->sendText("late"));
  EXPECT_TRUE(p.connection->isClosed());
  expectClose(*p.peer, 4003, reason.substr(0, 120));
}

TEST(WsConnection, PrimedBytesAreReadBeforeTheSocket) {
  Pair p;
  const Bytes first = clientFrame(Opcode::Text, bytesOf("primed"));
  Bytes primed = first;
  const Bytes partial = clientFrame(Opcode::Text, bytesOf("second"));
  primed.insert(primed.end(), partial.begin(), partial.begin() + 3);  // a frame's start
  p.connection->prime(primed);
  bool isBinary = true;
  Bytes payload;
  ASSERT_TRUE(p.connection->receive(isBinary, payload));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "primed");
  // The rest of the partial frame comes from the socket.
  p.peer->send(Bytes(partial.begin() + 3, partial.end()));
  ASSERT_TRUE(p.connection->receive(isBinary, payload));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "second");
}

TEST(WsConnection, PeerDisconnectEndsReceiveSilently) {
  Pair p;
  p.peer->send(clientFrame(Opcode::Text, bytesOf("half"), false));
  ::shutdown(p.peer->fd(), SHUT_WR);
  bool isBinary = false;
  Bytes payload;
  EXPECT_FALSE(p.connection->receive(isBinary, payload));
  EXPECT_TRUE(p.connection->isClosed());
  EXPECT_FALSE(p.peer->next(std::chrono::milliseconds(200)).has_value());  // no close frame was sent
}

TEST(WsConnection, CloseFromAnotherThreadWakesTheReader) {
  Pair p;
  std::thread closer([c = p.connection] { c->close(4001, "bye"); });
  bool isBinary = false;
  Bytes payload;
  EXPECT_FALSE(p.connection->receive(isBinary, payload));
  closer.join();
  expectClose(*p.peer, 4001, "bye");
}

WsOutbox::Limits outboxLimits(std::chrono::milliseconds stall, std::chrono::milliseconds flush) {
  WsOutbox::Limits l;
  l.maxAudioBytes = 64u << 20;
  l.stallLimit = stall;
  l.closeFlushLimit = flush;
  return l;
}

// True once the connection has shut its sending down, seen without reading.
bool peerSeesShutdown(RawPeer& peer) {
  pollfd pf{peer.fd(), POLLRDHUP, 0};
  return ::poll(&pf, 1, 10000) == 1 && (pf.revents & POLLRDHUP);
}

// The peer never reads, so a large frame fills the socket and waits. Sending
// does not wait for it; close neither, and ends a blocked receive at once; the
// close frame cannot follow half a frame, so after the flush time the socket
// is shut down without it.
TEST(WsConnection, CloseWhileAFrameIsStuckEndsReadingAtOnceAndTheSocketAfterTheFlushTime) {
  Pair p(outboxLimits(std::chrono::seconds(60), std::chrono::milliseconds(200)));
  EXPECT_TRUE(p.connection->sendBinary(Bytes(16 << 20, 1)));  // returns with most of it waiting
  std::thread reader([c = p.connection] {
    bool isBinary = false;
    Bytes payload;
    EXPECT_FALSE(c->receive(isBinary, payload));
  });
  p.connection->close(4001, "stuck");
  reader.join();
  EXPECT_TRUE(p.connection->isClosed());
  EXPECT_FALSE(p.connection->sendText("late"));
  EXPECT_TRUE(peerSeesShutdown(*p.peer));
  EXPECT_FALSE(p.peer->next().has_value()) << "the big frame cannot have arrived whole";
  EXPECT_TRUE(p.peer->seesEndOfStream());
  EXPECT_FALSE(p.connection->closedForNotReading());
}

// A client that takes nothing for the stall limit while frames wait for it:
// the blocked receive ends, what waited is dropped (binary frames counted),
// and a client that reads after all gets the frame that was on the wire,
// then the close frame 1008 "client not reading".
TEST(WsConnection, AClientThatStopsReadingIsClosedWith1008) {
  Pair p(outboxLimits(std::chrono::milliseconds(300), std::chrono::seconds(10)), 8 << 20);
  std::thread reader([c = p.connection] {
    bool isBinary = false;
    Bytes payload;
    EXPECT_FALSE(c->receive(isBinary, payload));
  });
  const Bytes big(4 << 20, 7);
  EXPECT_TRUE(p.connection->sendBinary(big));
  EXPECT_TRUE(p.connection->sendText("waits behind"));
  EXPECT_TRUE(p.connection->sendBinary(Bytes(100, 8)));
  reader.join();  // ends when the stall closes the connection
  EXPECT_TRUE(p.connection->isClosed());
  EXPECT_TRUE(p.connection->closedForNotReading());
  EXPECT_EQ(p.connection->droppedBinary(), 1u);
  EXPECT_FALSE(p.connection->sendBinary(Bytes(100, 9)));

  const auto first = p.peer->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->opcode, Opcode::Binary);
  EXPECT_TRUE(first->payload == big);
  expectClose(*p.peer, WsConnection::kCloseNotReading, WsConnection::kCloseNotReadingReason);
}

// A TCP pair on loopback: the connection's end accepted, the peer's connected
// with a small receive buffer, so that little fills them.
std::pair<int, int> loopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  // A fixed sending buffer, well below the frames the test sends: the system
  // would otherwise grow it to take them whole.
  const int sending = 65536;
  ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &sending, sizeof sending);
  return {server, client};
}

// A client that stops reading, and reads again only once the bridge has
// closed it and let the connection go, still finds the frame that was on the
// wire whole, then the close frame 1008, then the end of the stream, not a
// reset.
TEST(WsConnection, AClientThatReadsOnlyAfterItsCloseFinds1008AndAnOrderlyEnd) {
  const auto [server, client] = loopbackPair();
  auto connection = std::make_shared<WsConnection>(
      server, 8 << 20, outboxLimits(std::chrono::milliseconds(300), std::chrono::milliseconds(500)));
  RawPeer peer(client);
  std::thread reader([c = connection] {
    bool isBinary = false;
    Bytes payload;
    EXPECT_FALSE(c->receive(isBinary, payload));
  });
  const Bytes big(1 << 20, 7);
  EXPECT_TRUE(connection->sendBinary(big));
  EXPECT_TRUE(connection->sendText("dropped at the stall"));
  reader.join();  // ends when the stall closes the connection
  ASSERT_TRUE(connection->closedForNotReading());
  connection->awaitClosed();
  connection.reset();  // as the session lets it go

  const auto first = peer.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->opcode, Opcode::Binary);
  EXPECT_TRUE(first->payload == big);
  const auto last = peer.next();
  ASSERT_TRUE(last.has_value()) << "no close frame";
  ASSERT_EQ(last->opcode, Opcode::Close);
  const auto c = RawPeer::closeOf(*last);
  EXPECT_EQ(c.code, WsConnection::kCloseNotReading);
  EXPECT_EQ(c.reason, WsConnection::kCloseNotReadingReason);
  pollfd pf{client, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  std::uint8_t byte = 0;
  errno = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0) << "errno " << errno;
}

// As above, for a client that goes on sending all the while and reads only
// well after the connection was let go: what it sends must not turn the
// socket's close into a reset, which would throw away the close frame still
// waiting to leave.
TEST(WsConnection, AClientThatKeepsSendingStillFinds1008WhenItReadsLate) {
  const auto [server, client] = loopbackPair();
  auto connection = std::make_shared<WsConnection>(
      server, 8 << 20, outboxLimits(std::chrono::milliseconds(300), std::chrono::milliseconds(500)));
  RawPeer peer(client);
  std::thread reader([c = connection] {
    bool isBinary = false;
    Bytes payload;
    while (c->receive(isBinary, payload)) {}  // the client's frames, until the close
  });
  std::atomic<bool> reading{false};
  std::thread sender([fd = client, &reading] {
    const Bytes ping = clientFrame(Opcode::Binary, Bytes(64, 1));
    while (!reading.load() && sendAll(fd, ping.data(), ping.size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const Bytes big(1 << 20, 7);
  EXPECT_TRUE(connection->sendBinary(big));
  reader.join();  // ends when the stall closes the connection
  ASSERT_TRUE(connection->closedForNotReading());
  connection->awaitClosed();
  connection.reset();
  // Longer than the connection waits on its own for the peer to take its
  // frames, while the client's frames keep arriving.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  reading.store(true);
  sender.join();

  const auto first = peer.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->payload == big);
  const auto last = peer.next();
  ASSERT_TRUE(last.has_value()) << "no close frame";
  ASSERT_EQ(last->opcode, Opcode::Close);
  EXPECT_EQ(RawPeer::closeOf(*last).code, WsConnection::kCloseNotReading);
}

TEST(WsConnection, ConcurrentSendersNeverInterleaveFrames) {
  Pair p(outboxLimits(std::chrono::seconds(60), std::chrono::seconds(2)));  // no frame dropped
  constexpr int kPerThread = 8;
  constexpr std::size_t kSize = 300000;  // far beyond one socket buffer
  auto sender = [c = p.connection](std::uint8_t fill) {
    const Bytes message(kSize, fill);
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(c->sendBinary(message));
  };
  std::thread a(sender, 0xAA);
  std::thread b(sender, 0xBB);
  int seen[2] = {0, 0};
  for (int i = 0; i < 2 * kPerThread; ++i) {
    const auto f = p.peer->next();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->payload.size(), kSize);
    const std::uint8_t fill = f->payload[0];
    ASSERT_TRUE(fill == 0xAA || fill == 0xBB);
    EXPECT_EQ(std::count(f->payload.begin(), f->payload.end(), fill), static_cast<std::ptrdiff_t>(kSize));
    ++seen[fill == 0xBB];
  }
  a.join();
  b.join();
  EXPECT_EQ(seen[0], kPerThread);
  EXPECT_EQ(seen[1], kPerThread);
}

// A batch arrives as separate whole messages in order, also when it is far
// larger than the socket takes at once, and what is sent after it follows it.
TEST(WsConnection, TextsSentTogetherArriveAsTheirOwnMessagesInOrder) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{30}, std::size_t{200}, std::size_t{70000}}) {
    Pair p(outboxLimits(std::chrono::seconds(60), std::chrono::seconds(2)));
    std::vector<std::string> texts;
    for (int i = 0; i < 17; ++i) texts.push_back(std::string(size, static_cast<char>('a' + i)));
    ASSERT_TRUE(p.connection->sendTexts(texts)) << size;
    ASSERT_TRUE(p.connection->sendText("after")) << size;
    for (const std::string& t : texts) {
      const auto f = p.peer->next();
      ASSERT_TRUE(f.has_value()) << size;
      EXPECT_EQ(f->opcode, Opcode::Text);
      EXPECT_TRUE(f->fin);
      EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), t) << size;
    }
    const auto last = p.peer->next();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(std::string(last->payload.begin(), last->payload.end()), "after");
  }
}

TEST(WsConnection, TextsSentTogetherAfterTheCloseAreRefused) {
  Pair p;
  EXPECT_TRUE(p.connection->sendTexts({}));
  p.connection->close(1000, "");
  EXPECT_FALSE(p.connection->sendTexts({"x", "y"}));
  expectClose(*p.peer, 1000, "");
}

TEST(WsConnection, SendToAVanishedPeerFailsAndCloses) {
  Pair p;
  p.peer.reset();  // closes the far end
  const Bytes big(1 << 20, 1);
  EXPECT_FALSE(p.connection->sendBinary(big));
  EXPECT_TRUE(p.connection->isClosed());
  EXPECT_FALSE(p.connection->sendText("x"));
}

}  // namespace
}  // namespace kelp::bridge
