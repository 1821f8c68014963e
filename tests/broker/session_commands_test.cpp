#include "bridge_client.h"
#include "broker_process.h"

#include <gtest/gtest.h>

namespace kelp::bridge::testing {
namespace {

class SessionCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  RunningBroker broker{dir / "cache", {}};
};

TEST_F(SessionCommandsTest, BadCommandsAreAnsweredAndTheSessionGoesOn) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  struct Case {
    const char* message;
    const char* reply;
  } cases[] = {
      {"[1,2,3]", R"({"error":"A command must be a JSON object.","ok":false,"type":"reply"})"},
      {"\"list\"", R"({"error":"A command must be a JSON object.","ok":false,"type":"reply"})"},
      {R"({"cmd":7,"id":1})",
       R"({"error":"The command name (\"cmd\") must be a string.","id":1,"ok":false,"type":"reply"})"},
      {R"({"id":2})", R"({"error":"Unknown plugin instance.","id":2,"ok":false,"type":"reply"})"},
      {R"({"cmd":"frobnicate","id":3})", R"({"error":"Unknown plugin instance.","id":3,"ok":false,"type":"reply"})"},
      {R"({"cmd":"quit","instance":1,"id":4})",
       R"({"error":"Unknown plugin instance.","id":4,"ok":false,"type":"reply"})"},
      {R"({"cmd":"unload","instance":4294967296,"id":5})",
       R"({"error":"Unknown plugin instance.","id":5,"ok":false,"type":"reply"})"},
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

TEST_F(SessionCommandsTest, BrokerCommandsWithoutAnInstance) {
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

TEST(SessionCommands, ScanProgressEventsReachTheClientBeforeTheReply) {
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
  EXPECT_EQ(load["ok"], true) << load;
  EXPECT_EQ(load["instance"], 1u) << load;
}

}  // namespace
}  // namespace kelp::bridge::testing
