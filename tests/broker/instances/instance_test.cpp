/*
 * Checks that an instance keeps what is needed to load a plug-in again, and that its host can be
 * swapped while work is pending. The first two tests start no host: they compare the load command
 * built from a recipe, and feed command and answer pairs straight to the instance. The last one
 * runs two fake hosts, leaves a block and a request unanswered on the first, replaces its link,
 * and then reads the recorder and the request's result to see how each ended.
 */
#include "broker/instances/instance.h"

#include "broker/instances/fake_host.h"
#include "formats/audio_frame.h"
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using testing::fakeHost;
using testing::Recorder;

// The fractional 256.5 and 97.25 would show any rounding to whole numbers, and both are exact in
// binary, so the tests can compare them with plain equality.
LoadRecipe gainRecipe() {
  PluginDescriptor gain;
  gain.format = "vst3";
  gain.uid = "4B454C50544553540801000000000000";
  gain.name = "Kelp Gain";
  gain.path = "/usr/lib/vst3/KelpGain.vst3";
  return {gain, {Json(44100), Json(256.5), Json(1), Json(97.25)}, "S1BTVAEAAAA="};
}

TEST(LoadRecipe, TheLoadCommandCarriesTheClientsNumbersAsTheySentThem) {
  const LoadRecipe recipe = gainRecipe();
  EXPECT_EQ(recipe.loadCommand(), Json({{"cmd", "load"},
                                        {"plugin", recipe.descriptor.toJson()},
                                        {"sampleRate", 44100},
                                        {"maxBlock", 256.5},
                                        {"channels", 1},
                                        {"tempo", 97.25},
                                        {"state", "S1BTVAEAAAA="}}));
}

// A getState takes the new settings from the answer, a setState from the command. The setParam
// case carries a state in both places and must still change nothing. An answer with no state, with
// a number as state, or that is an array rather than an object leaves the old settings in place.
TEST(Instance, KeepsTheSettingsAGetStateReadOrASetStateSet) {
  struct Case {
    const char* cmd;
    Json command;
    Json answer;
    const char* kept;  // the recipe's state afterwards, from "S1BTVAEAAAA="
  } cases[] = {
      {"getState", {{"cmd", "getState"}}, {{"ok", true}, {"state", "R0VU"}}, "R0VU"},
      {"setState", {{"cmd", "setState"}, {"state", "U0VU"}}, {{"ok", true}}, "U0VU"},
      // Only those two say what the plug-in's settings are.
      {"setParam", {{"cmd", "setParam"}, {"state", "U0VU"}}, {{"ok", true}, {"state", "R0VU"}}, "S1BTVAEAAAA="},
      {"getState", {{"cmd", "getState"}}, {{"ok", true}}, "S1BTVAEAAAA="},
      {"getState", {{"cmd", "getState"}}, {{"ok", true}, {"state", 5}}, "S1BTVAEAAAA="},
      {"getState", {{"cmd", "getState"}}, Json::array(), "S1BTVAEAAAA="},
  };
  for (const Case& c : cases) {
    Instance instance(1, gainRecipe(), {});
    instance.keepStateOf(c.cmd, c.command, c.answer);
    const LoadRecipe recipe = instance.recipe();
    EXPECT_EQ(recipe.state, c.kept) << c.cmd << " " << c.answer;
    EXPECT_EQ(recipe.setup.maxBlock, 256.5) << "only the settings change";
  }
}

// A restart puts a new host in the old one's place: whoever waited on the old
// host hears at once that it stopped, its block in flight is answered, its end
// is no crash, and what comes next goes to the new host.
TEST(Instance, AReplacedLinkAnswersWhatWaitedOnItAndTheNewOneServes) {
  ::signal(SIGPIPE, SIG_IGN);
  Instance instance(7, gainRecipe(), {});
  // Holding the old link here keeps it valid after the instance lets go of it, so its end can
  // still be examined.
  const std::shared_ptr<ChildLink> old = instance.link();
  Recorder oldHeard;
  oldHeard.attach(*old);
  std::string error;
  ASSERT_TRUE(old->start(fakeHost("echo"), error)) << error;
  // From here the old host takes blocks without ever answering them, and
  // then stops reading altogether.
  ASSERT_TRUE(old->request({{"cmd", "swallow"}, {"blocks", -1}}, 5000, error)) << error;
  // The block is a bare header, zero except for the instance id at byte 8 and the sequence number
  // at byte 12. The error frame expected later must carry the same two values.
  std::vector<std::uint8_t> block(kFrameHeaderBytes);
  const std::uint32_t seq = 41;
  std::memcpy(block.data() + 8, &instance.id, sizeof instance.id);
  std::memcpy(block.data() + 12, &seq, sizeof seq);
  ASSERT_TRUE(old->writeAudio(block.data(), block.size()));
  auto waiting = std::async(std::launch::async, [old] {
    std::string e;
    const char* code = nullptr;
    const std::optional<Json> reply = old->request({{"cmd", "deaf"}}, 60000, e, &code);
    return std::make_pair(reply, e + " / " + (code ? code : "none"));
  });

  const auto next = std::make_shared<ChildLink>();
  Recorder nextHeard;
  nextHeard.attach(*next);
  ASSERT_TRUE(next->start(fakeHost("echo"), error)) << error;
  // Read before the swap, while the old host is still running, for the process check at the end.
  const std::int32_t oldPid = old->pid();
  instance.replaceLink(next);

  EXPECT_EQ(instance.link(), next);
  // The 20 seconds are well below the request's own 60, so an answer by now cannot come from its
  // time-out.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the request on the old host was left to its time-out";
  const auto [reply, said] = waiting.get();
  EXPECT_FALSE(reply);
  EXPECT_EQ(said, std::string("The plugin stopped. / ") + kCodeStopped);
  {
    // Nothing waits here: the error frame and the exit must have arrived by the time the pending
    // request has failed.
    std::lock_guard<std::mutex> lock(oldHeard.mutex);
    EXPECT_EQ(oldHeard.audio,
              std::vector<std::vector<std::uint8_t>>{encodeFrame(errorFrame(instance.id, seq, kBlockHostDied))});
    EXPECT_EQ(oldHeard.exits, std::vector<std::string>{""}) << "a host the bridge replaced did not crash";
  }
  EXPECT_FALSE(old->alive());
  // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
  // has waited for still counts as existing, so this also requires the old host to have been
  // reaped.
  EXPECT_NE(::kill(oldPid, 0), 0) << "the old host outlived its replacement";

  const std::optional<Json> echoed = instance.link()->request({{"cmd", "ping"}}, 5000, error);
  ASSERT_TRUE(echoed) << error;
  EXPECT_EQ((*echoed)["echo"]["cmd"], "ping");
  EXPECT_TRUE(next->alive());
  std::lock_guard<std::mutex> lock(nextHeard.mutex);
  EXPECT_TRUE(nextHeard.exits.empty());
}

}  // namespace
}  // namespace kelp::bridge
