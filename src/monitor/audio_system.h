#pragma once

namespace kelp {

// Releases the audio layer the device list and the monitor opened, once the
// monitor is stopped; a later call of either opens it again. The broker calls
// it as it shuts down; any thread.
void shutDownAudio();

}  // namespace kelp
