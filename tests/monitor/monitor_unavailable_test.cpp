#include "monitor/live_monitor.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

using nlohmann::json;

TEST(MonitorUnavailable, NeverStartsAndAnswersAsIdle) {
  MonitorSettings settings;
  settings.input = "Built-in Microphone";
  settings.output = "Built-in Output";
  EXPECT_EQ(
      monitorStart(settings),
      json::parse(
          R"({"ok":false,"error":"The microphone was not found. Check it is plugged in.","code":"device-not-found"})"));
  // A failed start leaves nothing running, so the other three answer as idle.
  EXPECT_EQ(monitorStatus(), json::parse(R"({"ok":true,"running":false})"));
  EXPECT_EQ(monitorSet(-6.0),
            json::parse(R"({"ok":false,"error":"The monitor is not running.","code":"monitor-not-running"})"));
  EXPECT_EQ(monitorStop(), json::parse(R"({"ok":true})"));
}

}  // namespace
}  // namespace kelp
