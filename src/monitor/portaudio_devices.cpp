// PortAudio's device list in the terms every layer shares: every device of
// every host API PortAudio was built with (ALSA, JACK, OSS), in its order.
#include "monitor/portaudio_devices.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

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
  // PortAudio's low latencies already hold the buffering (JACK's port
  // latencies count the server's periods; ALSA's is the buffer a stream gets),
  // so the buffer is not added again. Unrounded: the client adds them up.
  d.inputLatencyFrames = d.inputs > 0 ? info.defaultLowInputLatency * rate : 0.0;
  d.outputLatencyFrames = d.outputs > 0 ? info.defaultLowOutputLatency * rate : 0.0;
  d.defaultInput = index == Pa_GetDefaultInputDevice();
  d.defaultOutput = index == Pa_GetDefaultOutputDevice();
  return d;
}

}  // namespace

PortAudioDevices listPortAudioDevices() {
  PortAudioDevices devices;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    devices.info.push_back(describe(i, *info));
    devices.index.push_back(i);
    devices.jack.push_back(api != nullptr && api->type == paJACK);
  }
  return devices;
}

}  // namespace kelp
