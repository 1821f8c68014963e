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
      monitorStart(1, settings),
      json::parse(
          R"({"ok":false,"error":"The microphone was not found. Check it is plugged in.","code":"device-not-found"})"));
  // A failed start leaves nothing running, so the other three answer as
  // idle, to its owner and to any other.
  for (const MonitorOwner owner : {1U, 2U}) {
    EXPECT_EQ(monitorStatus(owner), json::parse(R"({"ok":true,"running":false})"));
    EXPECT_EQ(monitorSet(owner, -6.0),
              json::parse(R"({"ok":false,"error":"The monitor is not running.","code":"monitor-not-running"})"));
    EXPECT_EQ(monitorStop(owner), json::parse(R"({"ok":true})"));
  }
  monitorShutdown();
}

}  // namespace
}  // namespace kelp
