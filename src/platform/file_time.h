#pragma once

#include <cstdint>
#include <string>

namespace kelp::bridge::platform {

// Any thread. Whole seconds since the Unix epoch of path's last modification
// (symbolic links followed), or 0 if it cannot be read.
std::int64_t modifiedTime(const std::string& path);

}  // namespace kelp::bridge::platform
