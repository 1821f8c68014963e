/*
 * Runs the WebSocket client against a small loopback server whose replies are scripted per test
 * and sent from its own thread. The server takes one connection, reads the request head and passes
 * it to the script, which answers with an accept key worked out from that head or with a reply
 * that must fail. The server's destructor waits for the script, so what the script stored may be
 * read once the server is gone. A client declared after the server is destroyed first.
 */
#include "net/ws_client.h"

#include "net/handshake.h"
#include "net/ws_test_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <thread>

namespace kelp::bridge {
namespace {

using test::Bytes;
using test::bytesOf;
using test::RawPeer;

// A one-connection scripted server: accepts, reads the request head and hands
// the peer to the script.
class ScriptedServer {
 public:
  // When this returns, the socket is listening and port holds the number the system picked for
  // port 0. A client may connect at once, because the connection waits in the backlog until the
  // thread accepts it.
  explicit ScriptedServer(std::function<void(RawPeer&, const std::string& head)> script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listenFd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      RawPeer peer(fd);
      const std::string head = peer.readUntil("\r\n\r\n");
      script(peer, head);
    });
  }
  ~ScriptedServer() {
    // Joining before the close keeps the descriptor valid for accept. It also means a test has to
    // connect once, or accept and this join would wait for good.
    thread_.join();
    ::close(listenFd_);
  }
  int port = 0;

 private:
  int listenFd_ = -1;
  std::thread thread_;
};

std::string keyOf(const std::string& head) {
  const auto at = head.find("Sec-WebSocket-Key: ");
  // The searched prefix is 19 characters long and the key 24, the base64 form of 16 bytes.
  return head.substr(at + 19, 24);
}

std::string switching(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\nSec-WebSocket-Protocol: p\r\n\r\n";
}

TEST(WsClient, SendsAValidRequestAndMaskedFramesAndSkipsPings) {
  // These outlive the inner block below. Leaving that block joins the script thread, so both
  // values are final before the checks after it read them.
  std::string seenHead;
  Bytes seenPayload;
  int port = 0;
  {
    ScriptedServer server([&](RawPeer& peer, const std::string& head) {
      seenHead = head;
      // The answer, a ping, a text and a lone continuation all in one write.
      Bytes reply = bytesOf(switching(websocketAccept(keyOf(head))));
      for (const auto& f :
           {encodeServerFrame(Opcode::Ping, nullptr, 0), encodeServerFrame(Opcode::Text, bytesOf("hi").data(), 2),
            encodeServerFrame(Opcode::Continuation, bytesOf("c").data(), 1)}) {
        reply.insert(reply.end(), f.begin(), f.end());
      }
      peer.send(reply);
      // Read the client's frame as a server would: masking required.
      const auto f = peer.next(std::chrono::seconds(10), true);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->opcode, Opcode::Binary);
      seenPayload = f->payload;
    });
    port = server.port;
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect(server.port, "https://o.example", "p", error)) << error;
    // Starts as the opposite of the expected value, so the false below has to come from receive.
    bool isBinary = true;
    Bytes payload;
    ASSERT_TRUE(client.receive(isBinary, payload));
    EXPECT_FALSE(isBinary);
    EXPECT_EQ(payload, bytesOf("hi"));
    ASSERT_TRUE(client.receive(isBinary, payload));
    EXPECT_EQ(payload, bytesOf("c"));  // fragments are not joined
    ASSERT_TRUE(client.sendBinary(Bytes{9, 8, 7}));
  }
  HandshakeRequest request;
  ASSERT_TRUE(parseHandshake(seenHead, request));
  // The server's own decision code judges the client's request, so the two sides are tested
  // against each other.
  EXPECT_TRUE(decideHandshake(request, {"https://o.example"}, "p").accept) << seenHead;
  EXPECT_EQ(request.host, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(seenPayload, (Bytes{9, 8, 7}));
}

TEST(WsClient, ReportsEachHandshakeFailure) {
  struct Case {
    const char* what;
    std::function<void(RawPeer&, const std::string&)> script;
    const char* error;
  };
  // An answer other than 101 is reported by its status line. In the last case the script returns
  // in the middle of the head and the peer closes, so the lost connection is the error.
  const Case cases[] = {
      {"wrong accept", [](RawPeer& p, const std::string&) { p.send(switching("AAAAAAAAAAAAAAAAAAAAAAAAAAA=")); },
       "bad accept key"},
      {"refused", [](RawPeer& p, const std::string&) { p.send(httpResponse(403, "Forbidden", "")); },
       "HTTP/1.1 403 Forbidden"},
      {"hung up", [](RawPeer& p, const std::string&) { p.send("HTTP/1.1 101 Swi"); },
       "connection closed during handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    WsClient client;
    std::string error;
    EXPECT_FALSE(client.connect(server.port, "https://o.example", "p", error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(WsClient, ConnectFailsWithoutAListenerAndReceiveEndsOnClose) {
  int port;
  {
    ScriptedServer server([](RawPeer& p, const std::string& head) {
      p.send(switching(websocketAccept(keyOf(head))));
      // 0x03E8 is 1000, the normal-closure status code, high byte first.
      const std::uint8_t code[] = {0x03, 0xE8};
      p.send(encodeServerFrame(Opcode::Close, code, 2));
    });
    port = server.port;
    WsClient client;
    std::string error;
    ASSERT_TRUE(client.connect(port, "o", "p", error)) << error;
    bool isBinary = false;
    Bytes payload;
    EXPECT_FALSE(client.receive(isBinary, payload));
  }
  WsClient client;
  std::string error;
  // Leaving the block closed the listener, so nothing accepts on the same port now.
  EXPECT_FALSE(client.connect(port, "o", "p", error));
  EXPECT_EQ(error, "connect failed");
  EXPECT_FALSE(client.sendText("nothing to send on"));
}

// The wait with a limit: a ping is skipped, a frame that is partly in when
// the time runs out is kept and completed by the next call, and the close
// frame ends it as it ends receive.
TEST(WsClient, ReceiveForWaitsAtMostItsLimitAndKeepsAFrameThatIsPartlyIn) {
  using namespace std::chrono_literals;
  // The promise, the future and the frames are declared ahead of the server because its thread
  // uses them until the destructor has joined it.
  std::promise<void> timedOut;
  std::future<void> timedOutSeen = timedOut.get_future();
  const Bytes text = encodeServerFrame(Opcode::Text, bytesOf("whole").data(), 5);
  const Bytes binary = encodeServerFrame(Opcode::Binary, Bytes{1, 2}.data(), 2);
  const std::uint8_t code[] = {0x03, 0xE8};
  const Bytes close = encodeServerFrame(Opcode::Close, code, 2);
  ScriptedServer server([&](RawPeer& peer, const std::string& head) {
    Bytes reply = bytesOf(switching(websocketAccept(keyOf(head))));
    const Bytes ping = encodeServerFrame(Opcode::Ping, nullptr, 0);
    reply.insert(reply.end(), ping.begin(), ping.end());
    // The text frame is 7 bytes, 2 of header and 5 of payload. These 3 are the header and the 'w',
    // so a frame has begun but cannot be finished.
    reply.insert(reply.end(), text.begin(), text.begin() + 3);
    peer.send(reply);
    // The limit lets the thread end even when the test returns early and never sets the promise.
    timedOutSeen.wait_for(10s);
    Bytes rest(text.begin() + 3, text.end());
    rest.insert(rest.end(), binary.begin(), binary.end());
    rest.insert(rest.end(), close.begin(), close.end());
    peer.send(rest);
  });
  WsClient client;
  std::string error;
  ASSERT_TRUE(client.connect(server.port, "o", "p", error)) << error;
  bool isBinary = true;
  Bytes payload;
  // However much of the first write has arrived, no whole message is in, so both waits must time
  // out without losing the bytes already read.
  EXPECT_EQ(client.receiveFor(isBinary, payload, 0ms), WsClient::Received::TimedOut);
  EXPECT_EQ(client.receiveFor(isBinary, payload, 100ms), WsClient::Received::TimedOut);
  // Only now does the server send the other 4 bytes, with the binary and close frames right behind
  // them.
  timedOut.set_value();
  ASSERT_EQ(client.receiveFor(isBinary, payload, 10s), WsClient::Received::Message);
  EXPECT_FALSE(isBinary);
  EXPECT_EQ(payload, bytesOf("whole"));
  ASSERT_EQ(client.receiveFor(isBinary, payload, 10s), WsClient::Received::Message);
  EXPECT_TRUE(isBinary);
  EXPECT_EQ(payload, (Bytes{1, 2}));
  EXPECT_EQ(client.receiveFor(isBinary, payload, 10s), WsClient::Received::Closed);
}

}  // namespace
}  // namespace kelp::bridge
