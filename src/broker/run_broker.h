#pragma once

#include "broker/broker_options.h"

namespace kelp::bridge {

// The broker process from start to end: 0 after a normal stop, 2 when it
// cannot listen. Called on the main thread.
int runBroker(const BrokerOptions& options);

}  // namespace kelp::bridge
