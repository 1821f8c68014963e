#pragma once

#include "monitor/device_list.h"

#include <portaudio.h>

#include <vector>

namespace kelp {

// PortAudio's devices, in its order, in the terms the reply and the name
// lookup share, with what opening one needs. Only while a PortAudioHold is
// ready.
struct PortAudioDevices {
  std::vector<DeviceInfo> info;
  std::vector<PaDeviceIndex> index;  // PortAudio's index of info[i]
  std::vector<bool> jack;            // info[i] is a JACK device
};

PortAudioDevices listPortAudioDevices();

}  // namespace kelp
