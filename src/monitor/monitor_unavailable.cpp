// The monitor of a build whose audio layer cannot run one: no device is ever
// opened, so the four commands answer as an idle monitor whose input lookup
// fails.
#include "monitor/live_monitor.h"

namespace kelp {

nlohmann::json monitorStart(const MonitorSettings&) {
  // The input lookup is the first step that fails.
  return {{"ok", false}, {"error", "The microphone was not found. Check it is plugged in."}};
}

nlohmann::json monitorSet(double) { return {{"ok", false}, {"error", "The monitor is not running."}}; }

nlohmann::json monitorStop() { return {{"ok", true}}; }

nlohmann::json monitorStatus() { return {{"ok", true}, {"running", false}}; }

}  // namespace kelp
