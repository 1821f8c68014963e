/*
 * Turns a list of DeviceInfo into the reply a client sees, and turns a name or uid from the client
 * back into an index in such a list. Both directions pass texts through the same length rule, so
 * the lookup compares exactly what the reply showed. Nothing is kept between calls, so an index
 * holds only for the list it was found in.
 */
#include "monitor/device_list.h"

#include <string_view>

namespace kelp {
namespace {

// The longest name a client is shown.
constexpr std::size_t kMaxNameBytes = 511;

// 511 bytes pass whole; 512 give an empty string.
std::string shown(const std::string& text) { return text.size() > kMaxNameBytes ? std::string() : text; }

// The rate must be above 0, as effectiveRate ensures. For example, 96 frames at 48000 are 2 ms.
double latencyMs(std::int32_t channels, double frames, double rate) {
  return channels > 0 ? frames * 1000.0 / rate : 0.0;
}

}  // namespace

std::string displayName(const DeviceInfo& device) { return shown(device.name); }

double effectiveRate(const DeviceInfo& device) {
  // Written as "not above 0" so that NaN takes the substitute too.
  return device.sampleRate > 0.0 ? device.sampleRate : 48000.0;
}

nlohmann::json devicesReply(const std::vector<DeviceInfo>& devices) {
  // Made an array explicitly, so that no devices gives [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const DeviceInfo& d : devices) {
    const double rate = effectiveRate(d);
    list.push_back({{"name", displayName(d)},
                    {"uid", shown(d.uid)},
                    {"inputs", d.inputs},
                    {"outputs", d.outputs},
                    {"sampleRate", rate},
                    {"bufferFrames", d.bufferFrames},
                    {"inputLatencyMs", latencyMs(d.inputs, d.inputLatencyFrames, rate)},
                    {"outputLatencyMs", latencyMs(d.outputs, d.outputLatencyFrames, rate)},
                    {"defaultInput", d.defaultInput},
                    {"defaultOutput", d.defaultOutput}});
  }
  return {{"ok", true}, {"devices", std::move(list)}};
}

int findDevice(std::string name, bool wantInput, const std::vector<DeviceInfo>& devices) {
  constexpr std::string_view kDecoration = "Default - ";
  if (name.starts_with(kDecoration)) name.erase(0, kDecoration.size());
  const auto wanted = [wantInput](const DeviceInfo& d) { return (wantInput ? d.inputs : d.outputs) > 0; };
  // A bare "Default - " is empty by now and also means the default device.
  if (name.empty() || name == "default") {
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (wantInput ? devices[i].defaultInput : devices[i].defaultOutput) return static_cast<int>(i);
    return -1;
  }
  // The uid "audioDevices" gave names one device exactly, whatever its name.
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (wanted(devices[i]) && !devices[i].uid.empty() && shown(devices[i].uid) == name) return static_cast<int>(i);
  // Holds the first device whose name merely begins the wanted one, while the search goes on for
  // an exact match. With "Mic" and "Mic 2" listed, "Mic 2" first makes 0 the candidate, then
  // returns 1. Empty names are skipped because every text starts with an empty one.
  int candidate = -1;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceInfo& d = devices[i];
    if (!wanted(d)) continue;
    const std::string display = displayName(d);
    if (display == name) return static_cast<int>(i);
    // A browser may add a word after the system's own name, e.g. "(USB)".
    if (candidate < 0 && !display.empty() && name.starts_with(display)) candidate = static_cast<int>(i);
  }
  return candidate;
}

}  // namespace kelp
