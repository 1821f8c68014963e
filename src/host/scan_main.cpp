#include "host/scan_main.h"

#include <cstdio>

namespace kelp::bridge {

// Placeholders until the scan children land; 70 is EX_SOFTWARE.
int runScanVst3(const std::string&) {
  std::fputs("[bridge] the VST3 scan mode is not built yet\n", stderr);
  return 70;
}

int runScanAu() {
  std::fputs("[bridge] the Audio Unit scan mode is not built yet\n", stderr);
  return 70;
}

}  // namespace kelp::bridge
