#pragma once

namespace kelp::bridge {

// The plug-in host child (--host): serves one plug-in over standard input and
// output until its input ends. Called on the main thread; returns 0.
int runHost();

}  // namespace kelp::bridge
