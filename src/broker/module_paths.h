#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelp::bridge {

// The module paths of one scan, in scan order, each once: systemPaths as
// given, then for each extra path in order: a directory named *.vst3 is
// itself a module (a bundle, trailing slashes dropped); another directory
// gives the ".vst3" entries found by walking it (no descent into a found
// bundle, none through directory links); any other existing file is itself a
// module. Paths that do not exist are skipped. Any thread; touches only the
// file system.
std::vector<std::string> collectModulePaths(const std::vector<std::string>& systemPaths,
                                            const std::vector<std::string>& extraPaths);

// The time a cached scan of this module is keyed on: the newest whole-second
// modification time of the path and, for a bundle directory, of the binary
// inside it (Contents/x86_64-linux/<Name>.so), so that an upgrade that only
// replaces the binary is rescanned too. 0 when nothing can be examined.
std::uint64_t moduleModifiedTime(const std::string& path);

}  // namespace kelp::bridge
