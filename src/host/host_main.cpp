#include "host/host_main.h"

#include <cstdio>

namespace kelp::bridge {

// Placeholder until the host child lands; 70 is EX_SOFTWARE.
int runHost() {
  std::fputs("[bridge host] the host mode is not built yet\n", stderr);
  return 70;
}

}  // namespace kelp::bridge
