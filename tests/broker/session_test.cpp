#include "bridge_client.h"
#include "broker_process.h"
#include "proc_status.h"

#include "formats/audio_frame.h"
#include "formats/protocol.h"
#include "kelp_build_config.h"
#include "net/hand_off_code.h"
#include "net/random_hex.h"

#include <gtest/gtest.h>

#include "net/ws_test_peer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace kelp::bridge::testing {
namespace {

// Runs the Python peer with these steps and returns the JSON lines it printed.
std::vector<Json> pythonPeer(int port, const Json& steps) {
  const std::string command = "/usr/bin/python3 " KELP_SOURCE_DIR "/tests/broker/ws_peer.py " + std::to_string(port) +
                              " " + kDevOrigin + " '" + toJsonText(steps) + "'";
  std::vector<Json> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return lines;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, pipe)) {
    Json j;
    std::string error;
    if (parseJsonText(buf, j, error)) lines.push_back(j);
  }
  ::pclose(pipe);
  return lines;
}

std::string hello(const Json& extra) {
  Json h{{"type", "hello"}, {"protocol", 1}, {"token", kTestToken}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      h.erase(k);
    else
      h[k] = v;
  }
  return toJsonText(h);
}

class SessionTest : public ::testing::Test {
 protected:
  TempDir dir;
  RunningBroker broker{dir / "cache", {}};
};

TEST_F(SessionTest, AcceptedHelloReplyNamesWhatThisBuildHosts) {
  BridgeClient client;
  std::string error;
  ASSERT_TRUE(client.connect(broker.port(), error)) << error;
  client.sendText(hello({}));
  std::string text;
  ASSERT_TRUE(client.next(text));
  const std::string formats = build::kLv2 ? R"(["vst3","lv2"])" : R"(["vst3"])";
  EXPECT_EQ(text, R"({"editors":false,"formats":)" + formats +
                      R"(,"maxBlock":65536,"ok":true,"platform":"linux",)"
                      R"("protocol":1,"type":"hello","version":")" +
                      std::string(kBridgeVersion) + R"("})");
  // After the hello, "hello" is just another command.
  EXPECT_EQ(client.call({{"type", "hello"}, {"cmd", "hello"}})["error"], "Unknown plugin instance.");
}

// Every way a first message fails: the bridge closes with 4003, and only a
// hello of another protocol version gets an answer first.
TEST_F(SessionTest, RefusedHellosCloseWith4003) {
  const std::string wrongByte = std::string(kTestToken).replace(3, 1, "X");
  struct Case {
    const char* what;
    Json first;         // ["text", ...] or ["binary", ...]
    const char* reply;  // expected text before the close, or null
  } cases[] = {
      {"wrong token", {"text", hello({{"token", "nope"}})}, nullptr},
      {"one wrong byte", {"text", hello({{"token", wrongByte}})}, nullptr},
      {"no token", {"text", hello({{"token", nullptr}})}, nullptr},
      {"token not a string", {"text", hello({{"token", 5}})}, nullptr},
      {"not a hello", {"text", hello({{"type", "list"}})}, nullptr},
      {"an array", {"text", "[1,2]"}, nullptr},
      {"not JSON", {"text", "hello?"}, nullptr},
      {"binary", {"binary", "7b7d"}, nullptr},
      {"protocol 2",
       {"text", hello({{"protocol", 2}})},
       R"({"code":"unsupported-protocol","error":"version","ok":false,"protocol":1,"type":"hello"})"},
      {"no protocol",
       {"text", hello({{"protocol", nullptr}, {"token", "wrong"}})},
       R"({"code":"unsupported-protocol","error":"version","ok":false,"protocol":1,"type":"hello"})"},
  };
  for (const auto& c : cases) {
    const std::vector<Json> seen = pythonPeer(broker.port(), Json::array({c.first, Json::array({"until_close"})}));
    ASSERT_FALSE(seen.empty()) << c.what;
    std::size_t i = 0;
    if (c.reply) {
      ASSERT_GE(seen.size(), 2u) << c.what;
      EXPECT_EQ(seen[i++].value("text", ""), c.reply) << c.what;
    }
    ASSERT_EQ(seen.size(), i + 1) << c.what << ": " << Json(seen);
    EXPECT_EQ(seen[i]["close"], 4003) << c.what;
    EXPECT_EQ(seen[i]["reason"], "not authorized") << c.what;
  }
}

// A launcher's hand-off code in place of the token: one session, from the
// origin it was made for, within its lifetime; everything else is refused
// as a wrong token is.
TEST_F(SessionTest, AHandOffCodeOpensOneSessionFromItsOriginWithinItsLifetime) {
  auto helloWith = [&](const Json& members, const std::string& origin) {
    BridgeClient client;
    std::string error;
    if (!client.connect(broker.port(), error, origin)) return "no connection: " + error;
    client.sendText(hello(members));
    const Json reply = client.nextJson();
    if (reply.is_object() && reply.value("ok", false)) return std::string("accepted");
    client.waitClosed();
    return "closed " + std::to_string(client.closeCode()) + " " + client.closeReason();
  };
  const std::string refused = "closed 4003 not authorized";
  const std::string code = newHandOffCode(kTestToken, kDevOrigin);
  const Json withCode{{"token", nullptr}, {"code", code}};
  EXPECT_EQ(helloWith(withCode, "http://127.0.0.1:5173"), refused) << "another admitted origin";
  EXPECT_EQ(helloWith({{"token", nullptr}, {"code", code}, {"protocol", 2}}, kDevOrigin), refused)
      << "a hello of another version";
  EXPECT_EQ(helloWith(withCode, kDevOrigin), "accepted") << "the refusals above spent nothing";
  EXPECT_EQ(helloWith(withCode, kDevOrigin), refused) << "a second use";
  EXPECT_EQ(helloWith({{"code", code}}, kDevOrigin), refused) << "a spent code beside the right token";

  const std::int64_t expiredAt = handOffClockMs() - kHandOffCodeLifetime.count() - 1000;
  const struct {
    const char* what;
    Json members;
  } cases[] = {
      {"expired", {{"token", nullptr}, {"code", makeHandOffCode(kTestToken, kDevOrigin, expiredAt, randomHex(16))}}},
      {"another token's", {{"token", nullptr}, {"code", newHandOffCode("another token", kDevOrigin)}}},
      {"the token as a code", {{"token", nullptr}, {"code", kTestToken}}},
      {"not a string", {{"token", nullptr}, {"code", 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(helloWith(c.members, kDevOrigin), refused) << c.what;
  EXPECT_EQ(helloWith({}, kDevOrigin), "accepted") << "the token still opens sessions";
}

TEST_F(SessionTest, SilentClientIsClosedWith4001AfterAboutFiveSeconds) {
  const std::vector<Json> seen = pythonPeer(broker.port(), Json::array({Json::array({"until_close"})}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["close"], 4001);
  EXPECT_EQ(seen[0]["reason"], "hello expected");
  EXPECT_GE(seen[0]["seconds"].get<double>(), 4.5);
  EXPECT_LE(seen[0]["seconds"].get<double>(), 8.0);
}

// A string or a number comes back as it came; any other id comes back as
// null, so that no client can make a reply as large or as deep as it likes.
TEST_F(SessionTest, RepliesCarryAStringOrNumberIdUnchangedAndNullForAnyOther) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  const Json deep = Json::parse(std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']'));
  struct Case {
    Json sent;
    Json echoed;
  } cases[] = {
      {"abc", "abc"},
      {-7, -7},
      {1.5, 1.5},
      {18446744073709551615ull, 18446744073709551615ull},
      {Json{{"n", 1}}, nullptr},
      {Json::array({1}), nullptr},
      {deep, nullptr},
      {true, nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    client.sendText(toJsonText({{"cmd", "monitorStop"}, {"id", c.sent}}));
    const Json reply = client.nextJson();
    EXPECT_EQ(reply, (Json{{"ok", true}, {"type", "reply"}, {"id", c.echoed}})) << c.sent;
  }
  client.sendText(R"({"cmd":"monitorStop"})");
  EXPECT_EQ(client.nextJson(), (Json{{"ok", true}, {"type", "reply"}})) << "no id in, no id out";
}

// Messages nested deeper than the limit, wherever the nesting is (the id, a
// member the bridge reads, one it does not, one a plug-in would get) are
// refused before they are parsed, and the bridge and every session go on;
// up to the limit, and brackets inside strings, are no nesting at all.
TEST_F(SessionTest, DeeplyNestedMessagesAreRefusedAndTheBridgeLives) {
  BridgeClient client;
  BridgeClient other;
  ASSERT_TRUE(broker.connect(client));
  ASSERT_TRUE(broker.connect(other));
  const auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "0" + std::string(levels, '}');
  };
  const std::string refused =
      R"({"code":"bad-request","error":"The message nests arrays and objects too deeply.","type":"error"})";
  const std::string ok = R"({"id":1,"ok":true,"type":"reply"})";
  struct Case {
    const char* what;
    std::string message;
    std::string reply;
  } cases[] = {
      {"an id nested 100,000 levels", R"({"cmd":"list","id":)" + arrays(100000) + "}", refused},
      {"a member nested 70,000 levels", R"({"cmd":"setState","id":1,"instance":1,"state":)" + objects(70000) + "}",
       refused},
      {"a member of no command", R"({"cmd":"monitorStop","id":1,"x":)" + arrays(kMaxJsonDepth) + "}", refused},
      {"a message that is only nesting", arrays(1000000), refused},
      {"a member at the limit", R"({"cmd":"monitorStop","id":1,"x":)" + arrays(kMaxJsonDepth - 1) + "}", ok},
      {"brackets in a string", R"({"cmd":"monitorStop","id":1,"x":"[\"[)" + std::string(100000, '{') + "\"}", ok},
  };
  for (const Case& c : cases) {
    client.sendText(c.message);
    std::string text;
    ASSERT_TRUE(client.next(text)) << c.what;
    EXPECT_EQ(text, c.reply) << c.what;
    EXPECT_EQ(other.call({{"cmd", "list"}}).value("ok", false), true) << c.what;
  }
  EXPECT_EQ(client.call({{"cmd", "list"}}).value("ok", false), true);
}

TEST_F(SessionTest, MalformedTextIsAnsweredAndTheSessionGoesOn) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  for (const char* bad : {"{not json", "", "\xff\xfe"}) {
    client.sendText(bad);
    std::string text;
    ASSERT_TRUE(client.next(text));
    EXPECT_EQ(text, R"({"code":"bad-request","error":"Malformed message.","type":"error"})") << bad;
  }
  EXPECT_EQ(client.call({{"cmd", "list"}})["ok"], true);
}

TEST_F(SessionTest, AudioForAnInstanceNotOwnedGetsAFailureFrame) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  AudioFrame block;
  block.instanceId = 7;
  block.seq = 0x01020304;
  block.channels = 2;
  block.frames = 4;
  block.samples.assign(8, 0.25f);
  client.sendBinary(std::vector<std::uint8_t>(39, 0));  // too short: no answer at all
  client.sendBinary(encodeFrame(block));

  std::string text;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(client.next(text, &bytes));
  ASSERT_TRUE(text.empty()) << "expected a binary answer, got " << text;
  AudioFrame failure;
  failure.kind = kFrameError;
  failure.instanceId = 7;
  failure.seq = 0x01020304;
  failure.channels = 1;
  failure.reason = kBlockUnknownInstance;
  EXPECT_EQ(bytes, encodeFrame(failure));
  // Nothing else was queued for the short message: the next answer is this reply.
  EXPECT_EQ(client.call({{"cmd", "monitorStatus"}})["ok"], true);
}

TEST_F(SessionTest, CommandsRunConcurrently) {
  // A scan of nothing and a list, sent back to back, both answered; the
  // replies may come in any order.
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  client.sendText(R"({"cmd":"scan","id":"a"})");
  client.sendText(R"({"cmd":"list","id":"b"})");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const Json reply = client.nextJson();
    ASSERT_EQ(reply["type"], "reply");
    EXPECT_EQ(reply["ok"], true);
    ids.insert(reply["id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
}

// ------------------------------------------------------------ memory

namespace memory {

using test::Bytes;
using test::RawPeer;

// What the broker may hold beyond its idle size while clients send large
// messages or after they have: half of one 32 MiB message.
constexpr long kMarginKiB = 16L * 1024;

// A raw connection to the broker that has passed the upgrade, or one whose
// fd() is -1.
std::unique_ptr<RawPeer> upgradedPeer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::make_unique<RawPeer>(-1);
  }
  auto peer = std::make_unique<RawPeer>(fd);
  peer->send("GET /v1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
             std::string(kSubprotocol) + "\r\nOrigin: " + kDevOrigin + "\r\n\r\n");
  if (peer->readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0) != 0) return std::make_unique<RawPeer>(-1);
  return peer;
}

// The header (and mask key) of a masked client frame announcing size bytes.
Bytes frameHeader(Opcode op, std::size_t size, bool fin = true) {
  Bytes h = encodeFrameHeader(op, size, true, 0x11223344);
  if (!fin) h[0] &= 0x7F;
  return h;
}

// Sends bytes until they are out or the broker stops taking them; true when all went.
bool sendWhileTaken(int fd, const Bytes& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The close frame the peer gets next, or code -1.
test::ClosePayload nextClose(RawPeer& peer) {
  for (;;) {
    const std::optional<ParsedFrame> f = peer.next();
    if (!f) return {};
    if (f->opcode == Opcode::Close) return RawPeer::closeOf(*f);
  }
}

std::string paddedHello(std::size_t size) {
  std::string text = hello({{"pad", ""}});
  if (text.size() < size) text = hello({{"pad", std::string(size - text.size(), 'p')}});
  return text;
}

}  // namespace memory

// A first message larger than a hello can be is refused from its frame
// header alone: 4003 at once, whether or not any of its payload follows.
TEST_F(SessionTest, AFirstMessageTooLargeForAHelloIsRefusedFromItsHeader) {
  using namespace memory;
  const std::size_t limit = kMaxHelloBytes + 6 * std::string(kTestToken).size();
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
  } cases[] = {
      {"32 MiB announced, no payload", {frameHeader(Opcode::Text, kMaxMessageBytes)}},
      {"binary, one byte over", {frameHeader(Opcode::Binary, limit + 1)}},
      {"text, one byte over, with payload", {test::clientFrame(Opcode::Text, Bytes(limit + 1, 'x'))}},
      {"fragments over it",
       {test::clientFrame(Opcode::Text, Bytes(limit / 2, 'x'), false), frameHeader(Opcode::Continuation, limit)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto peer = upgradedPeer(broker.port());
    ASSERT_GE(peer->fd(), 0);
    for (const Bytes& f : c.frames) peer->send(f);
    const test::ClosePayload close = nextClose(*peer);
    EXPECT_EQ(close.code, kCloseNotAuthorized);
    EXPECT_EQ(close.reason, kCloseNotAuthorizedReason);
  }
  // A hello padded to the limit is still a hello.
  const auto peer = upgradedPeer(broker.port());
  ASSERT_GE(peer->fd(), 0);
  const std::string text = paddedHello(limit);
  ASSERT_EQ(text.size(), limit);
  peer->send(test::clientFrame(Opcode::Text, test::bytesOf(text)));
  const std::optional<ParsedFrame> reply = peer->next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(std::string(reply->payload.begin(), reply->payload.end()).find(R"("ok":true)"), std::string::npos);
}

// 63 clients without the token each start a 32 MiB first message: the broker
// stays near its idle size during and after, and each gets 4003.
TEST_F(SessionTest, UnknownClientsSendingHugeFirstMessagesCostNoMemory) {
  using namespace memory;
  const pid_t pid = broker.process().pid();
  const long idle = residentKiB(pid);
  ASSERT_GT(idle, 0);

  constexpr int kClients = 63;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(upgradedPeer(broker.port()));
    ASSERT_GE(peers.back()->fd(), 0) << i;
  }
  std::atomic<long> peak{idle};
  std::atomic<int> running{kClients};
  std::vector<std::thread> senders;
  const Bytes chunk(1 << 20, 0x5A);
  for (auto& peer : peers) {
    senders.emplace_back([&, fd = peer->fd()] {
      if (sendWhileTaken(fd, frameHeader(Opcode::Binary, kMaxMessageBytes))) {
        for (std::uint64_t sent = 0; sent < kMaxMessageBytes && sendWhileTaken(fd, chunk); sent += chunk.size()) {}
      }
      running.fetch_sub(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak.load(), residentKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a sampling period, not a wait for an event
  }
  peak = std::max(peak.load(), residentKiB(pid));
  int refused = 0;
  for (auto& peer : peers) {
    const test::ClosePayload close = nextClose(*peer);
    if (close.code == kCloseNotAuthorized && close.reason == kCloseNotAuthorizedReason) ++refused;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(refused, kClients);
  EXPECT_LE(peak.load(), idle + kMarginKiB) << "idle " << idle << " KiB";
  EXPECT_LE(residentKiB(pid), idle + kMarginKiB) << "idle " << idle << " KiB";
}

// After the hello, messages up to 32 MiB are taken; once they have been
// handled and the clients go quiet, the broker is back near its idle size.
TEST_F(SessionTest, LargeMessagesAfterTheHelloLeaveNoLargeBuffersBehind) {
  using namespace memory;
  const pid_t pid = broker.process().pid();
  const long idle = residentKiB(pid);
  ASSERT_GT(idle, 0);
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<BridgeClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<BridgeClient>());
    ASSERT_TRUE(broker.connect(*clients.back())) << i;
  }
  // A size above the allocator's own largest threshold for mapping a block
  // for itself, then sizes it would raise that threshold to once freed, which
  // makes the next ones come from its heaps; every one is an audio frame for an instance nobody owns,
  // so each is answered with a failure frame once the broker has handled it.
  for (const std::size_t size :
       {std::size_t{kMaxMessageBytes}, std::size_t{20} << 20, std::size_t{12} << 20, std::size_t{6} << 20}) {
    for (auto& client : clients) {
      AudioFrame block;
      block.instanceId = 99;
      block.seq = static_cast<std::uint32_t>(size);
      std::vector<std::uint8_t> bytes = encodeFrame(block);
      bytes.resize(size, 0x33);
      ASSERT_TRUE(client->sendBinary(bytes));
    }
    for (auto& client : clients) {
      const std::optional<AudioFrame> failure = client->nextFrame();
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->seq, size);
    }
  }
  // Each session frees its buffers as it goes back to reading, just after its
  // failure frame went out: wait for that, with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long now = residentKiB(pid);
  while (now > idle + kMarginKiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a sampling period
    now = residentKiB(pid);
  }
  EXPECT_LE(now, idle + kMarginKiB) << "idle " << idle << " KiB";
  for (auto& client : clients) EXPECT_EQ(client->call({{"cmd", "monitorStatus"}})["ok"], true);
}

// Upgraded connections that never say hello lose their slots to newer ones
// once every slot is taken; clients past their hello keep theirs.
TEST_F(SessionTest, SilentUpgradesNeverTakeTheSlotOfAClientPastItsHello) {
  using namespace memory;
  std::vector<std::unique_ptr<BridgeClient>> known;
  for (int i = 0; i < 10; ++i) {
    known.push_back(std::make_unique<BridgeClient>());
    std::string error;
    ASSERT_TRUE(known.back()->connect(broker.port(), error) && known.back()->hello()) << error;
  }
  // Twice as many as there are slots, each kept open.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 128; ++i) {
    silent.push_back(upgradedPeer(broker.port()));
    ASSERT_GE(silent.back()->fd(), 0) << i;
  }
  for (auto& client : known) EXPECT_EQ(client->call({{"cmd", "list"}}).value("ok", false), true);
  BridgeClient late;
  std::string error;
  EXPECT_TRUE(late.connect(broker.port(), error) && late.hello()) << error;
}

}  // namespace
}  // namespace kelp::bridge::testing
