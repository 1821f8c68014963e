/*
 * Each test starts a broker of its own, sends it commands as a client and compares the JSON that
 * comes back. The fixture's tests run against a broker with no plug-in path and cover refusals and
 * the replies of an empty catalogue. The two free-standing tests link test bundles into a
 * temporary directory and scan them first, because a load finds its plug-in through the catalogue
 * that a scan fills. Most checks are on exact error texts and codes, so a change of wording in the
 * broker must be made here too.
 */
#include "bridge_client.h"
#include "broker_process.h"

#include <gtest/gtest.h>

namespace kelp::bridge::testing {
namespace {

class SessionCommandsTest : public ::testing::Test {
 protected:
  // Must stay above the broker: members are built in this order and destroyed in reverse, so the
  // directory exists before the broker is given a path in it and goes away after the broker has.
  TempDir dir;
  RunningBroker broker{dir / "cache", {}};
};

// Replies are compared as raw text, so the order of their members counts as well. A message that
// is not an object has no id to echo, and its reply has none either.
TEST_F(SessionCommandsTest, BadCommandsAreAnsweredAndTheSessionGoesOn) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  // The instance 4294967296 is 2^32, which cut to 32 bits would be 0; it has to be answered as
  // unknown and not wrapped to some other number. An instance of the wrong type is a bad request
  // instead.
  struct Case {
    const char* message;
    const char* reply;
  } cases[] = {
      {"[1,2,3]", R"({"code":"bad-request","error":"A command must be a JSON object.","ok":false,"type":"reply"})"},
      {"\"list\"", R"({"code":"bad-request","error":"A command must be a JSON object.","ok":false,"type":"reply"})"},
      {R"({"cmd":7,"id":1})",
       R"({"code":"bad-request","error":"The command name (\"cmd\") must be a string.","id":1,"ok":false,"type":"reply"})"},
      {R"({"id":2})",
       R"({"code":"bad-request","error":"The command has no name (\"cmd\").","id":2,"ok":false,"type":"reply"})"},
      {R"({"cmd":"frobnicate","id":3})",
       R"({"code":"unknown-instance","error":"Unknown plugin instance.","id":3,"ok":false,"type":"reply"})"},
      {R"({"cmd":"quit","instance":1,"id":4})",
       R"({"code":"unknown-instance","error":"Unknown plugin instance.","id":4,"ok":false,"type":"reply"})"},
      {R"({"cmd":"unload","instance":4294967296,"id":5})",
       R"({"code":"unknown-instance","error":"Unknown plugin instance.","id":5,"ok":false,"type":"reply"})"},
      {R"({"cmd":"params","instance":"1","id":6})",
       R"({"code":"bad-request","error":"\"instance\" must be a number.","id":6,"ok":false,"type":"reply"})"},
      {R"({"cmd":"scan","force":"yes","id":7})",
       R"({"code":"bad-request","error":"\"force\" must be a boolean.","id":7,"ok":false,"type":"reply"})"},
  };
  for (const auto& c : cases) {
    client.sendText(c.message);
    std::string text;
    // Stops at a missing answer, since a late one would be taken for the reply to the next case.
    ASSERT_TRUE(client.next(text)) << c.message;
    EXPECT_EQ(text, c.reply) << c.message;
  }
  EXPECT_EQ(client.call({{"cmd", "list"}})["ok"], true);
}

// A monitor gain is a finite number of decibels up to +24; -60 and below are
// silence, as before. The check comes before any device is looked for.
TEST_F(SessionCommandsTest, MonitorGainOutsideItsRangeIsRefused) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  // These replies are members without braces; the loop adds the braces, the id and the type before
  // parsing.
  const std::string refused =
      R"("code":"bad-request","error":"\"gainDb\" must be a number of decibels no higher than 24.","ok":false)";
  const std::string noDevice =
      R"("code":"device-not-found","error":"The microphone was not found. Check it is plugged in.","ok":false)";
  const std::string notRunning = R"("code":"monitor-not-running","error":"The monitor is not running.","ok":false)";
  struct Case {
    std::string message;
    std::string reply;  // without its "id" and "type"
  };
  // Both commands are left open after "gainDb": so that each case can append its number and the
  // closing brace, as in 24.5}. Writing the number as text sends it exactly as spelled.
  const std::string start = R"({"id":1,"cmd":"monitorStart","input":"kelp test: no such device","gainDb":)";
  const std::string set = R"({"id":1,"cmd":"monitorSet","gainDb":)";
  // An accepted gain shows by the next error along: 24 passes the check and fails on the missing
  // device, or on the monitor that is not running, while 24.5 is refused before either.
  const Case cases[] = {
      {start + "24.5}", refused},    {start + "40}", refused},  {start + "1e308}", refused},
      {set + "40}", refused},        {set + "1e308}", refused}, {start + "24}", noDevice},
      {start + "-1e308}", noDevice}, {set + "24}", notRunning}, {set + "-90}", notRunning},
  };
  for (const Case& c : cases) {
    client.sendText(c.message);
    std::string text;
    ASSERT_TRUE(client.next(text)) << c.message;
    // Compared as parsed JSON, so here the order of members does not matter.
    EXPECT_EQ(Json::parse(text), Json::parse("{" + c.reply + R"(,"id":1,"type":"reply"})")) << c.message;
  }
}

TEST_F(SessionCommandsTest, BrokerCommandsWithoutAnInstance) {
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  // Drops the id and type that replies carry, leaving the members that belong to the command
  // itself.
  const auto bare = [&](Json command) {
    Json reply = client.call(std::move(command));
    reply.erase("id");
    reply.erase("type");
    return reply;
  };
  // A scannedAt of 0 goes with a catalogue that has not been scanned yet, as the cache directory
  // is new for this test.
  EXPECT_EQ(bare({{"cmd", "list"}}),
            Json::parse(R"({"ok":true,"plugins":[],"failures":[],"scannedAt":0,"scanning":false})"));
  // Whatever devices this machine has: the test must not start a monitor on
  // the developer's own microphone and speakers, so it names devices that
  // do not exist.
  const Json devices = bare({{"cmd", "audioDevices"}});
  EXPECT_EQ(devices["ok"], true) << devices;
  EXPECT_TRUE(devices["devices"].is_array()) << devices;
  constexpr const char* kNoDevice = "kelp test: no such device";
  EXPECT_EQ(
      bare({{"cmd", "monitorStart"}, {"input", kNoDevice}}),
      Json::parse(
          R"({"ok":false,"error":"The microphone was not found. Check it is plugged in.","code":"device-not-found"})"));
  // Both numbers are far outside the range of any integer type. The calls that follow show that
  // the broker survived them.
  EXPECT_EQ(bare({{"cmd", "monitorStart"}, {"input", kNoDevice}, {"channel", 1e300}, {"bufferFrames", -1e300}})["ok"],
            false);
  EXPECT_EQ(bare({{"cmd", "monitorStart"}, {"input", 3}})["error"], "\"input\" must be a string.");
  EXPECT_EQ(bare({{"cmd", "monitorSet"}, {"gainDb", -3}}),
            Json::parse(R"({"ok":false,"error":"The monitor is not running.","code":"monitor-not-running"})"));
  EXPECT_EQ(bare({{"cmd", "monitorStatus"}}), Json::parse(R"({"ok":true,"running":false})"));
  // A missing plug-in and one given as a bare string, in the next check, get the same answer.
  EXPECT_EQ(bare({{"cmd", "load"}}),
            Json::parse(R"({"ok":false,"error":"Choose a plugin to load.","code":"bad-request"})"));
  EXPECT_EQ(bare({{"cmd", "load"}, {"plugin", "ZamComp"}}),
            Json::parse(R"({"ok":false,"error":"Choose a plugin to load.","code":"bad-request"})"));
  EXPECT_EQ(
      bare({{"cmd", "load"},
            {"instance", 3},
            {"plugin", {{"format", "vst3"}, {"uid", "00000000000000000000000000000000"}}}}),
      Json::parse(
          R"({"ok":false,"error":"This plugin is not installed on this computer.","code":"not-installed","missing":true})"));
}

// A member of the wrong JSON type, whether the bridge reads it or the
// plug-in's host does, is answered with a sentence that names the member and
// the type it needs, never with the JSON library's own text; the plug-in
// goes on working.
TEST(SessionCommands, WrongTypedMembersAreNamedWithTheTypeTheyNeed) {
  TempDir dir;
  RunningBroker broker(dir / "cache", {"--vst3-path", linkTestBundles(dir, {"KelpEffects"})});
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  ASSERT_TRUE(client.call({{"cmd", "scan"}}).value("ok", false));
  const Json gain = {{"format", "vst3"}, {"uid", "4B454C50544553540801000000000000"}};
  const Json loaded = client.call({{"cmd", "load"}, {"plugin", gain}});
  ASSERT_TRUE(loaded.value("ok", false)) << loaded;
  // The rows for the plug-in's host need this live instance; with an unknown one they would be
  // answered before the member is looked at.
  const Json id = loaded["instance"];
  // JSON types are not converted into one another: 1 is no boolean, true is no number, and a null
  // instance counts as a wrong type.
  struct Case {
    Json command;
    const char* error;
  } cases[] = {
      // The bridge's own reads.
      {{{"cmd", "scan"}, {"force", "yes"}}, R"("force" must be a boolean.)"},
      {{{"cmd", "scan"}, {"force", 1}}, R"("force" must be a boolean.)"},
      {{{"cmd", "load"}, {"plugin", {{"format", 3}, {"uid", "00"}}}}, R"("format" must be a string.)"},
      {{{"cmd", "load"}, {"plugin", {{"format", "vst3"}, {"uid", {1, 2}}}}}, R"("uid" must be a string.)"},
      {{{"cmd", "load"}, {"plugin", gain}, {"sampleRate", "48000"}}, R"("sampleRate" must be a number.)"},
      {{{"cmd", "load"}, {"plugin", gain}, {"maxBlock", true}}, R"("maxBlock" must be a number.)"},
      {{{"cmd", "load"}, {"plugin", gain}, {"channels", Json::array()}}, R"("channels" must be a number.)"},
      {{{"cmd", "load"}, {"plugin", gain}, {"tempo", Json::object()}}, R"("tempo" must be a number.)"},
      {{{"cmd", "load"}, {"plugin", gain}, {"state", 5}}, R"("state" must be a string.)"},
      {{{"cmd", "unload"}, {"instance", "1"}}, R"("instance" must be a number.)"},
      {{{"cmd", "params"}, {"instance", nullptr}}, R"("instance" must be a number.)"},
      {{{"cmd", "monitorStart"}, {"output", false}}, R"("output" must be a string.)"},
      {{{"cmd", "monitorStart"}, {"channel", "0"}}, R"("channel" must be a number.)"},
      {{{"cmd", "monitorStart"}, {"bufferFrames", Json::array()}}, R"("bufferFrames" must be a number.)"},
      {{{"cmd", "monitorSet"}, {"gainDb", "-6"}}, R"("gainDb" must be a number.)"},
      // The plug-in's host's reads.
      {{{"cmd", "setParam"}, {"instance", id}, {"param", "1"}, {"value", 0.5}}, R"("param" must be a number.)"},
      {{{"cmd", "setParam"}, {"instance", id}, {"param", 1}, {"value", "0.5"}}, R"("value" must be a number.)"},
      {{{"cmd", "setTempo"}, {"instance", id}, {"tempo", "fast"}}, R"("tempo" must be a number.)"},
      {{{"cmd", "prepare"}, {"instance", id}, {"sampleRate", "44100"}}, R"("sampleRate" must be a number.)"},
      {{{"cmd", "prepare"}, {"instance", id}, {"maxBlock", nullptr}}, R"("maxBlock" must be a number.)"},
      {{{"cmd", "prepare"}, {"instance", id}, {"channels", "2"}}, R"("channels" must be a number.)"},
      {{{"cmd", "setState"}, {"instance", id}, {"state", 1}}, R"("state" must be a string.)"},
      {{{"cmd", "openEditor"}, {"instance", id}, {"title", 7}}, R"("title" must be a string.)"},
  };
  for (const Case& c : cases) {
    const Json reply = client.call(c.command);
    // The default is true so that a reply without "ok" fails the check.
    EXPECT_EQ(reply.value("ok", true), false) << c.command;
    EXPECT_EQ(reply.value("error", ""), c.error) << c.command;
    EXPECT_EQ(reply.dump().find("json.exception"), std::string::npos) << reply;
  }
  // Nothing of that disturbed the plug-in, nor used up an instance.
  EXPECT_EQ(client.call({{"cmd", "setParam"}, {"instance", id}, {"param", 1}, {"value", 0.5}}).value("ok", false),
            true);
  const Json again = client.call({{"cmd", "load"}, {"plugin", gain}});
  // Instance numbers go up by one per successful load. Had the seven refused loads above each used
  // one, this would be id + 8.
  EXPECT_EQ(again.value("instance", 0), id.get<int>() + 1) << again;
}

TEST(SessionCommands, ScanProgressEventsReachTheClientBeforeTheReply) {
  TempDir dir;
  RunningBroker broker(dir / "cache", {"--vst3-path", linkTestBundles(dir, {"KelpMultiClass", "KelpCrashOnLoad"})});
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  std::vector<Json> events;
  const Json reply = client.call({{"cmd", "scan"}, {"force", true}}, &events);
  // One event per bundle, not per plug-in: the two bundles give done 1 and 2 of 2, and the one
  // that crashes is counted too.
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "event");
    EXPECT_EQ(events[i]["event"], "scanProgress");
    EXPECT_EQ(events[i]["done"], i + 1);
    EXPECT_EQ(events[i]["total"], 2);
  }
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["plugins"].size(), 2u);
  // Must hold before the first failure is indexed below.
  ASSERT_EQ(reply["failures"].size(), 1u);
  EXPECT_EQ(reply["failures"][0]["error"], "crashed while loading");
  Json list = client.call({{"cmd", "list"}});
  // The id and type are left out, as they belong to the single reply and not to the catalogue.
  for (const char* k : {"plugins", "failures", "scannedAt", "scanning", "ok"}) EXPECT_EQ(list[k], reply[k]) << k;

  // "load" finds the plug-in in the catalogue now.
  const Json load = client.call({{"cmd", "load"}, {"plugin", reply["plugins"][0]}});
  EXPECT_EQ(load["ok"], true) << load;
  // The first instance of a new broker is 1, so the scan has used up no number.
  EXPECT_EQ(load["instance"], 1u) << load;
}

}  // namespace
}  // namespace kelp::bridge::testing
