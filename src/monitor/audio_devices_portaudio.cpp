// The device list over PortAudio: every device of every host API PortAudio
// was built with (ALSA, JACK, OSS), in PortAudio's order.
#include "monitor/audio_devices.h"
#include "monitor/device_list.h"
#include "monitor/portaudio_system.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kelp {
namespace {

std::uint32_t framesOf(double seconds, double rate) {
  const double frames = std::round(seconds * rate);
  return frames > 0.0 && std::isfinite(frames) ? static_cast<std::uint32_t>(frames) : 0;
}

DeviceInfo describe(PaDeviceIndex index, const PaDeviceInfo& info) {
  DeviceInfo d;
  d.name = info.name != nullptr ? info.name : "";
  const PaHostApiInfo* api = Pa_GetHostApiInfo(info.hostApi);
  const std::string apiName = api != nullptr && api->name != nullptr ? api->name : "";
  // Device indices change as devices come and go; the host API and the
  // device name are what stays the same across runs.
  d.uid = apiName + ": " + d.name;
  d.inputs = std::max(info.maxInputChannels, 0);
  d.outputs = std::max(info.maxOutputChannels, 0);
  d.sampleRate = info.defaultSampleRate;
  const double rate = effectiveRate(d);
  const std::uint32_t lowIn = d.inputs > 0 ? framesOf(info.defaultLowInputLatency, rate) : 0;
  const std::uint32_t lowOut = d.outputs > 0 ? framesOf(info.defaultLowOutputLatency, rate) : 0;
  // PortAudio has no buffer size of its own to report. Under JACK the ports'
  // latencies are the server's periods (capture one, playback one per period
  // queued), so the smaller is the server's buffer; elsewhere the low-latency
  // size is the buffer a stream opened with the default latency would get.
  const bool jack = api != nullptr && api->type == paJACK;
  if (jack && lowIn > 0 && lowOut > 0)
    d.bufferFrames = std::min(lowIn, lowOut);
  else
    d.bufferFrames = lowOut > 0 ? lowOut : lowIn;
  // The latencies stay unrounded: the client adds them up itself.
  d.inputLatencyFrames = d.inputs > 0 ? info.defaultLowInputLatency * rate + d.bufferFrames : 0.0;
  d.outputLatencyFrames = d.outputs > 0 ? info.defaultLowOutputLatency * rate + d.bufferFrames : 0.0;
  d.defaultInput = index == Pa_GetDefaultInputDevice();
  d.defaultOutput = index == Pa_GetDefaultOutputDevice();
  return d;
}

}  // namespace

nlohmann::json audioDevices() {
  std::vector<DeviceInfo> devices;
  const PortAudioHold hold;
  if (hold.ready()) {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i)
      if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) devices.push_back(describe(i, *info));
  }
  return devicesReply(devices);
}

}  // namespace kelp
