#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kelp {

// What a "monitorStart" command asks for; the session fills it from the
// command's members of the same names.
struct MonitorSettings {
  std::string input;         // input device name as the client knows it
  std::string output;        // output device name
  std::int32_t channel = 0;  // input channel, counted from 0
  double gainDb = 0.0;
  std::int32_t bufferFrames = 64;  // requested device I/O buffer, in frames
};

// The one live monitor of the process. Each call returns the command's reply
// object ({"ok": ...}); any session thread, serialised by the monitor's lock.
nlohmann::json monitorStart(const MonitorSettings& settings);
nlohmann::json monitorSet(double gainDb);
nlohmann::json monitorStop();
nlohmann::json monitorStatus();

}  // namespace kelp
