#pragma once

#include "plugins/plugin_formats.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelp::bridge {

// The module paths of one scan of one format, in scan order, each once:
// systemPaths as given, then what the format finds at each extra path in
// order (its modulesAt rule: for VST3 a bundle named by the user is that
// module, another folder is walked for bundles, any other existing file is a
// module, and paths that do not exist are skipped). Any thread; touches only
// the file system.
std::vector<std::string> collectModulePaths(const std::vector<std::string>& systemPaths,
                                            const std::vector<std::string>& extraPaths, const PluginFormat& format);

// The time a cached scan of this module is keyed on: the format's own rule
// (for VST3 the newest of the bundle's and its binary's modification times).
// Any thread.
std::uint64_t moduleModifiedTime(const std::string& path, const PluginFormat& format);

}  // namespace kelp::bridge
