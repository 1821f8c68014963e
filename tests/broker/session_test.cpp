#include "bridge_client.h"
#include "broker_process.h"

#include "formats/audio_frame.h"
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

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
  EXPECT_EQ(text, R"({"editors":false,"formats":["vst3"],"maxBlock":65536,"ok":true,"platform":"linux","protocol":1,)"
                  R"("type":"hello","version":")" +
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
       R"({"error":"version","ok":false,"protocol":1,"type":"hello"})"},
      {"no protocol",
       {"text", hello({{"protocol", nullptr}, {"token", "wrong"}})},
       R"({"error":"version","ok":false,"protocol":1,"type":"hello"})"},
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

TEST_F(SessionTest, SilentClientIsClosedWith4001AfterAboutFiveSeconds) {
  const std::vector<Json> seen = pythonPeer(broker.port(), Json::array({Json::array({"until_close"})}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["close"], 4001);
  EXPECT_EQ(seen[0]["reason"], "hello expected");
  EXPECT_GE(seen[0]["seconds"].get<double>(), 4.5);
  EXPECT_LE(seen[0]["seconds"].get<double>(), 8.0);
}

TEST_F(SessionTest, RepliesCarryTheRequestIdUnchanged) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  for (const Json& id : {Json("abc"), Json{{"n", 1}}, Json(-7), Json(1.5), Json(nullptr)}) {
    client.sendText(toJsonText({{"cmd", "monitorStop"}, {"id", id}}));
    const Json reply = client.nextJson();
    EXPECT_EQ(reply, (Json{{"ok", true}, {"type", "reply"}, {"id", id}})) << id;
  }
  client.sendText(R"({"cmd":"monitorStop"})");
  EXPECT_EQ(client.nextJson(), (Json{{"ok", true}, {"type", "reply"}})) << "no id in, no id out";
}

TEST_F(SessionTest, MalformedTextIsAnsweredAndTheSessionGoesOn) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  for (const char* bad : {"{not json", "", "\xff\xfe"}) {
    client.sendText(bad);
    std::string text;
    ASSERT_TRUE(client.next(text));
    EXPECT_EQ(text, R"({"error":"Malformed message.","type":"error"})") << bad;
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

}  // namespace
}  // namespace kelp::bridge::testing
