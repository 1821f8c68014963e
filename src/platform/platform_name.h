#pragma once

namespace kelp::bridge::platform {

// This system's name as clients read it: the "platform" of the hello reply
// and of the broker's listening line. One file per system defines it.
extern const char* const kPlatformName;

}  // namespace kelp::bridge::platform
