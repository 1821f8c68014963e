#pragma once

#include <string>

namespace kelp::bridge::platform {

// Any thread. Absolute path of the running executable with symbolic links
// resolved (whatever name it was started by), usable as spawn()'s first
// argument; empty if the system cannot tell.
std::string executablePath();

}  // namespace kelp::bridge::platform
