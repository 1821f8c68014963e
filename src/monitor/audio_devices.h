#pragma once

#include <nlohmann/json.hpp>

namespace kelp {

// The "audioDevices" reply: {"ok": true, "devices": [...]}, one object per
// device the audio layer lists. Never fails; takes no lock; any thread.
nlohmann::json audioDevices();

}  // namespace kelp
