/*
 * Checks that listing devices succeeds with an empty list, and gives the same answer again after
 * the audio shutdown.
 */
#include "monitor/audio_devices.h"
#include "monitor/audio_system.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

using nlohmann::json;

TEST(MonitorNone, ListsNoDevices) {
  EXPECT_EQ(audioDevices(), json::parse(R"({"ok":true,"devices":[]})"));
  shutDownAudio();
  EXPECT_EQ(audioDevices(), json::parse(R"({"ok":true,"devices":[]})"));
}

}  // namespace
}  // namespace kelp
