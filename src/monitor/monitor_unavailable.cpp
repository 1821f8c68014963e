// The monitor of a build whose audio layer cannot run one: no device is ever
// opened, so the four commands answer as an idle monitor whose input lookup
// fails.
#include "monitor/live_monitor.h"
#include "monitor/monitor_settings.h"

namespace kelp {

// The input lookup is the first step that fails.
nlohmann::json monitorStart(const MonitorSettings&) { return monitorFailedReply(kMonitorNoInput); }

nlohmann::json monitorSet(double) { return monitorSetReply(false); }

nlohmann::json monitorStop() { return monitorStopReply(); }

nlohmann::json monitorStatus() { return monitorIdleReply(); }

}  // namespace kelp
