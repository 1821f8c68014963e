// The monitor of a build whose audio layer cannot run one: no device is ever
// opened, so the four commands answer as an idle monitor whose input lookup
// fails.
#include "monitor/live_monitor.h"
#include "monitor/monitor_settings.h"

namespace kelp {

// The input lookup is the first step that fails, so no monitor ever runs and
// none has an owner.
nlohmann::json monitorStart(MonitorOwner, const MonitorSettings&, MonitorStoppedHandler) {
  return monitorFailedReply(kMonitorNoInput);
}

nlohmann::json monitorSet(MonitorOwner, double) { return monitorSetReply(false); }

nlohmann::json monitorStop(MonitorOwner) { return monitorStopReply(); }

nlohmann::json monitorStatus(MonitorOwner) { return monitorIdleReply(); }

void monitorShutdown() {}

}  // namespace kelp
