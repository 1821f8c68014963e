#include "broker/run_broker.h"

#include <cstdio>

namespace kelp::bridge {

// Placeholder until the broker lands; 70 is EX_SOFTWARE.
int runBroker(const BrokerOptions&) {
  std::fputs("[bridge] the broker mode is not built yet\n", stderr);
  return 70;
}

}  // namespace kelp::bridge
