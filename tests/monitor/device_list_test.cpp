#include "monitor/device_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelp {
namespace {

using nlohmann::json;

// The uid is derived from the name, six bytes longer, and the rate is 48000, so a test sets just
// the fields it is about.
DeviceInfo device(std::string name, std::int32_t inputs, std::int32_t outputs) {
  DeviceInfo d;
  d.name = std::move(name);
  d.uid = "ALSA: " + d.name;
  d.inputs = inputs;
  d.outputs = outputs;
  d.sampleRate = 48000.0;
  return d;
}

TEST(DevicesReply, HasTheTenKeysInListOrder) {
  DeviceInfo out = device("Speakers", 0, 2);
  out.bufferFrames = 512;
  out.outputLatencyFrames = 572;  // 10 + 20 + 30 + 512
  out.inputLatencyFrames = 999;   // said of a direction without channels: not shown
  out.defaultOutput = true;
  const json reply = devicesReply({device("Mic", 1, 0), out});
  ASSERT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["devices"].size(), 2u);
  EXPECT_EQ(reply["devices"][0]["name"], "Mic");
  const json& d = reply["devices"][1];
  EXPECT_EQ(d.size(), 10u);
  EXPECT_EQ(d["name"], "Speakers");
  EXPECT_EQ(d["uid"], "ALSA: Speakers");
  EXPECT_EQ(d["inputs"], 0);
  EXPECT_EQ(d["outputs"], 2);
  EXPECT_EQ(d["sampleRate"], 48000.0);
  EXPECT_EQ(d["bufferFrames"], 512u);
  EXPECT_EQ(d["inputLatencyMs"], 0.0);
  EXPECT_DOUBLE_EQ(d["outputLatencyMs"].get<double>(), 572.0 * 1000.0 / 48000.0);  // 11.9166..., unrounded
  EXPECT_EQ(d["defaultInput"], false);
  EXPECT_EQ(d["defaultOutput"], true);
}

TEST(DevicesReply, RateWithoutValueIsTakenAs48000ForTheLatencyToo) {
  // NaN compares false with everything, so a check for rate <= 0 alone would let it through. The
  // replacement rate must also serve the latency: 480 frames * 1000 / 48000 = 10 ms.
  for (const double rate : {0.0, -44100.0, std::numeric_limits<double>::quiet_NaN()}) {
    DeviceInfo d = device("Odd", 2, 0);
    d.sampleRate = rate;
    d.inputLatencyFrames = 480;
    const json shown = devicesReply({d})["devices"][0];
    EXPECT_EQ(shown["sampleRate"], 48000.0) << rate;
    EXPECT_DOUBLE_EQ(shown["inputLatencyMs"].get<double>(), 10.0) << rate;
  }
}

TEST(DevicesReply, NamesLongerThan511BytesAreShownEmpty) {
  // Both sides of the limit: 511 bytes are kept whole, while 512 give an empty string, not a
  // shortened one. The second uid has 518 bytes and comes back empty too.
  const json shown = devicesReply({device(std::string(511, 'a'), 1, 0), device(std::string(512, 'b'), 1, 0)});
  EXPECT_EQ(shown["devices"][0]["name"], std::string(511, 'a'));
  EXPECT_EQ(shown["devices"][1]["name"], "");
  EXPECT_EQ(shown["devices"][1]["uid"], "");
  EXPECT_EQ(devicesReply({}), json::parse(R"({"ok":true,"devices":[]})"));
}

TEST(FindDevice, MatchesAsABrowserNamesDevices) {
  std::vector<DeviceInfo> devices{
      device("Speakers", 0, 2),          // 0
      device("Studio Mic", 2, 0),        // 1
      device("Studio", 2, 2),            // 2
      device("Studio Mic (USB)", 0, 2),  // 3: outputs only
      device("", 2, 2),                  // 4: unnamed
      device("USB", 1, 1),               // 5
      device("USB", 1, 1),               // 6: same name, later
  };
  devices[2].defaultInput = true;
  devices[0].defaultOutput = true;
  devices[6].uid = "JACK: USB";
  struct Case {
    const char* name;
    bool input;
    int expected;
  };
  const Case cases[] = {
      {"Studio Mic", true, 1},               // exact
      {"Default - Studio Mic", true, 1},     // browser decoration dropped
      {"Studio Mic (USB)", true, 1},         // exact beats nothing; first prefix in order is "Studio Mic"
      {"Studio Mic (USB)", false, 3},        // exact among outputs
      {"Studio Mic (Bluetooth)", false, 2},  // "Studio" is the only output prefix
      {"Studio Mic", false, 2},              // the input of that name has no outputs
      {"Speakers", true, -1},                // exact name, wrong direction
      {"default", true, 2},                  // the system's defaults
      {"default", false, 0},
      {"", true, 2},
      {"Default - ", false, 0},
      {"Default - default", true, 2},
      {"USB", true, 5},              // first of two equal names
      {"ALSA: Speakers", false, 0},  // the uid "audioDevices" gives
      {"JACK: USB", true, 6},        // the uid tells equal names apart
      {"ALSA: Speakers", true, -1},  // a uid, wrong direction
      {"ALSA: Speaker", false, -1},  // a uid is never a prefix
      {"Headphones", false, -1},
      {"Default -Studio Mic", true, -1},  // the decoration is exact
  };
  for (const Case& c : cases) EXPECT_EQ(findDevice(c.name, c.input, devices), c.expected) << c.name << " " << c.input;
}

TEST(FindDevice, NoDefaultAndNoDevices) {
  // With no device flagged as default the answer is -1, even though Mic has an input: the first
  // usable device is not substituted.
  EXPECT_EQ(findDevice("default", true, {device("Mic", 1, 0)}), -1);
  EXPECT_EQ(findDevice("Mic", true, {}), -1);
}

}  // namespace
}  // namespace kelp
