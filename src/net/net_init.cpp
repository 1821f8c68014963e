#include "net/net_init.h"

namespace kelp::bridge {

void netInit() {}

}  // namespace kelp::bridge
