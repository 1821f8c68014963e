#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kelp {

// One device as the audio layer reports it, in the layer's own terms; the
// reply and the name lookup are built from a list of these, so both work
// the same over any layer and can be checked without one.
struct DeviceInfo {
  std::string name;  // display name, UTF-8
  std::string uid;   // stable text that names the device across runs
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  double sampleRate = 0.0;  // nominal; not above 0 (or NaN) when unknown
  std::uint32_t bufferFrames = 0;
  double inputLatencyFrames = 0.0;  // everything between the pins and the callback
  double outputLatencyFrames = 0.0;
  bool defaultInput = false;
  bool defaultOutput = false;
};

// The rate the latencies are divided by: the nominal one, or 48000 when the
// device gives none.
double effectiveRate(const DeviceInfo& device);

// The name a client is shown for the device: its own, or empty when too long
// to show whole (a cut name could match another device).
std::string displayName(const DeviceInfo& device);

// The "audioDevices" reply for this list, in its order.
nlohmann::json devicesReply(const std::vector<DeviceInfo>& devices);

// The index in devices of the device a client's uid (as "audioDevices" gives
// it) or name means for the wanted direction, or -1. Takes the name by value: it strips the browser's
// "Default - " decoration from its own copy.
int findDevice(std::string name, bool wantInput, const std::vector<DeviceInfo>& devices);

}  // namespace kelp
