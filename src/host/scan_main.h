#pragma once

#include <string>

namespace kelp::bridge {

// The scan children: report one VST3 module, or the Audio Unit list, as one
// framed JSON message on standard output. Each returns 0 when it ends normally.
int runScanVst3(const std::string& path);
int runScanAu();

}  // namespace kelp::bridge
