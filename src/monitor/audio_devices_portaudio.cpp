// The device list over PortAudio.
#include "monitor/audio_devices.h"
#include "monitor/portaudio_devices.h"
#include "monitor/portaudio_system.h"

namespace kelp {

nlohmann::json audioDevices() {
  const PortAudioHold hold;
  return devicesReply(hold.ready() ? listPortAudioDevices().info : std::vector<DeviceInfo>{});
}

}  // namespace kelp
