/*
 * Gives the Linux build its name, constant-initialised so static constructors can read it.
 */
#include "platform/platform_name.h"

namespace kelp::bridge::platform {

constinit const char* const kPlatformName = "linux";

}  // namespace kelp::bridge::platform
