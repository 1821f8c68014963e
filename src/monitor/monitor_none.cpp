// The monitor layer of a build without an audio device backend: the system
// shows no devices, so no monitor can ever run. A backend replaces this file
// behind the same two headers.
#include "monitor/audio_devices.h"
#include "monitor/live_monitor.h"

namespace kelp {

nlohmann::json audioDevices() { return {{"ok", true}, {"devices", nlohmann::json::array()}}; }

nlohmann::json monitorStart(const MonitorSettings&) {
  // With no device listed, the input lookup is the first step that fails.
  return {{"ok", false}, {"error", "The microphone was not found. Check it is plugged in."}};
}

nlohmann::json monitorSet(double) { return {{"ok", false}, {"error", "The monitor is not running."}}; }

nlohmann::json monitorStop() { return {{"ok", true}}; }

nlohmann::json monitorStatus() { return {{"ok", true}, {"running", false}}; }

}  // namespace kelp
