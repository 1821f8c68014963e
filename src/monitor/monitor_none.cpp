// The device list of a build without an audio device backend: the system
// shows no devices. A backend replaces this file behind the same headers.
#include "monitor/audio_devices.h"
#include "monitor/audio_system.h"

namespace kelp {

nlohmann::json audioDevices() { return {{"ok", true}, {"devices", nlohmann::json::array()}}; }

void shutDownAudio() {}

}  // namespace kelp
