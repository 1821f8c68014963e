#include "bridge_client.h"
#include "broker_process.h"

#include "formats/audio_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace kelp::bridge::testing {
namespace {

// Runs the Python peer with these steps and returns the JSON lines it printed.
std::vector<Json> pythonPeer(int port, const Json& steps) {
  const std::string command = "/usr/bin/python3 " KELP_SOURCE_DIR "/tests/broker/ws_peer.py " +
                              std::to_string(port) + " " + kDevOrigin + " '" + toJsonText(steps) + "'";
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
    if (v.is_null()) h.erase(k);
    else h[k] = v;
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
  EXPECT_EQ(text,
            R"({"editors":false,"formats":["vst3"],"maxBlock":65536,"ok":true,"platform":"linux","protocol":1,)"
            R"("type":"hello","version":"0.2.0"})");
  // After the hello, "hello" is just another command.
  EXPECT_EQ(client.call({{"type", "hello"}, {"cmd", "hello"}})["error"], "Unknown plugin instance.");
}

// Every way a first message fails: the bridge closes with 4003, and only a
// hello of another protocol version gets an answer first.
TEST_F(SessionTest, RefusedHellosCloseWith4003) {
  const std::string wrongByte = std::string(kTestToken).replace(3, 1, "X");
  struct Case {
    const char* what;
    Json first;  // ["text", ...] or ["binary", ...]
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
      {"protocol 2", {"text", hello({{"protocol", 2}})},
       R"({"error":"version","ok":false,"protocol":1,"type":"hello"})"},
      {"no protocol", {"text", hello({{"protocol", nullptr}, {"token", "wrong"}})},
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

TEST_F(SessionTest, BadMessagesAreAnsweredAndTheSessionGoesOn) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  struct Case {
    const char* message;
    const char* reply;
  } cases[] = {
      {"{not json", R"({"error":"Malformed message.","type":"error"})"},
      {"[1,2,3]", R"({"error":"A command must be a JSON object.","ok":false,"type":"reply"})"},
      {"\"list\"", R"({"error":"A command must be a JSON object.","ok":false,"type":"reply"})"},
      {R"({"cmd":7,"id":1})", R"({"error":"The command name (\"cmd\") must be a string.","id":1,"ok":false,"type":"reply"})"},
      {R"({"id":2})", R"({"error":"Unknown plugin instance.","id":2,"ok":false,"type":"reply"})"},
      {R"({"cmd":"frobnicate","id":3})", R"({"error":"Unknown plugin instance.","id":3,"ok":false,"type":"reply"})"},
      {R"({"cmd":"quit","instance":1,"id":4})", R"({"error":"Unknown plugin instance.","id":4,"ok":false,"type":"reply"})"},
      {R"({"cmd":"unload","instance":4294967296,"id":5})", R"({"error":"Unknown plugin instance.","id":5,"ok":false,"type":"reply"})"},
      {R"({"cmd":"params","instance":"1","id":6})",
       R"({"error":"[json.exception.type_error.302] type must be number, but is string","id":6,"ok":false,"type":"reply"})"},
      {R"({"cmd":"scan","force":"yes","id":7})",
       R"({"error":"[json.exception.type_error.302] type must be boolean, but is string","id":7,"ok":false,"type":"reply"})"},
  };
  for (const auto& c : cases) {
    client.sendText(c.message);
    std::string text;
    ASSERT_TRUE(client.next(text)) << c.message;
    EXPECT_EQ(text, c.reply) << c.message;
  }
  EXPECT_EQ(client.call({{"cmd", "list"}})["ok"], true);
}

TEST_F(SessionTest, BrokerCommandsWithoutAnInstance) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  const auto bare = [&](Json command) {
    Json reply = client.call(std::move(command));
    reply.erase("id");
    reply.erase("type");
    return reply;
  };
  EXPECT_EQ(bare({{"cmd", "list"}}),
            Json::parse(R"({"ok":true,"plugins":[],"failures":[],"scannedAt":0,"scanning":false})"));
  EXPECT_EQ(bare({{"cmd", "audioDevices"}}), Json::parse(R"({"ok":true,"devices":[]})"));
  EXPECT_EQ(bare({{"cmd", "monitorStart"}}),
            Json::parse(R"({"ok":false,"error":"The microphone was not found. Check it is plugged in."})"));
  EXPECT_EQ(bare({{"cmd", "monitorStart"}, {"channel", 1e300}, {"bufferFrames", -1e300}})["ok"], false);
  EXPECT_EQ(bare({{"cmd", "monitorStart"}, {"input", 3}})["error"],
            "[json.exception.type_error.302] type must be string, but is number");
  EXPECT_EQ(bare({{"cmd", "monitorSet"}, {"gainDb", -3}}),
            Json::parse(R"({"ok":false,"error":"The monitor is not running."})"));
  EXPECT_EQ(bare({{"cmd", "monitorStatus"}}), Json::parse(R"({"ok":true,"running":false})"));
  EXPECT_EQ(bare({{"cmd", "load"}}), Json::parse(R"({"ok":false,"error":"Choose a plugin to load."})"));
  EXPECT_EQ(bare({{"cmd", "load"}, {"plugin", "ZamComp"}}),
            Json::parse(R"({"ok":false,"error":"Choose a plugin to load."})"));
  EXPECT_EQ(bare({{"cmd", "load"}, {"instance", 3}, {"plugin", {{"format", "vst3"}, {"uid", "00"}}}}),
            Json::parse(R"({"ok":false,"error":"This plugin is not installed on this computer.","missing":true})"));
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

TEST(SessionScan, ProgressEventsReachTheClientBeforeTheReply) {
  TempDir dir;
  RunningBroker broker(dir / "cache", {"--vst3-path", linkTestBundles(dir, {"KelpMultiClass", "KelpCrashOnLoad"})});
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  std::vector<Json> events;
  const Json reply = client.call({{"cmd", "scan"}, {"force", true}}, &events);
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "event");
    EXPECT_EQ(events[i]["event"], "scanProgress");
    EXPECT_EQ(events[i]["done"], i + 1);
    EXPECT_EQ(events[i]["total"], 2);
  }
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["plugins"].size(), 2u);
  ASSERT_EQ(reply["failures"].size(), 1u);
  EXPECT_EQ(reply["failures"][0]["error"], "crashed while loading");
  Json list = client.call({{"cmd", "list"}});
  for (const char* k : {"plugins", "failures", "scannedAt", "scanning", "ok"}) EXPECT_EQ(list[k], reply[k]) << k;

  // "load" finds the plug-in in the catalogue now.
  const Json load = client.call({{"cmd", "load"}, {"plugin", reply["plugins"][0]}});
  EXPECT_EQ(load["ok"], false);
  EXPECT_FALSE(load.contains("missing")) << load;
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
