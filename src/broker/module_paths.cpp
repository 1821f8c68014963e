/*
 * Gathers candidate modules from both path sources before dropping repeats, leaving folder search
 * and modification times to the format.
 */
#include "broker/module_paths.h"

#include <unordered_set>

namespace kelp::bridge {

std::vector<std::string> collectModulePaths(const std::vector<std::string>& systemPaths,
                                            const std::vector<std::string>& extraPaths, const PluginFormat& format) {
  std::vector<std::string> found = systemPaths;
  for (const auto& extra : extraPaths) {
    std::vector<std::string> modules = format.modulesAt(extra);
    found.insert(found.end(), std::make_move_iterator(modules.begin()), std::make_move_iterator(modules.end()));
  }
  std::vector<std::string> unique;
  unique.reserve(found.size());
  std::unordered_set<std::string> seen;
  for (auto& p : found) {
    // The set copies p before the move empties it. Paths compare as exact text and the first
    // stays: a, b, a gives a, b.
    if (seen.insert(p).second) unique.push_back(std::move(p));
  }
  return unique;
}

std::uint64_t moduleModifiedTime(const std::string& path, const PluginFormat& format) {
  return format.moduleModifiedTime(path);
}

}  // namespace kelp::bridge
