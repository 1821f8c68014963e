#include "broker/module_paths.h"

#include "platform/file_time.h"
#include "plugins/vst3_discovery.h"
#include "plugins/vst3_module.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

namespace kelp::bridge {

namespace fs = std::filesystem;

std::vector<std::string> collectModulePaths(const std::vector<std::string>& systemPaths,
                                            const std::vector<std::string>& extraPaths) {
  std::vector<std::string> found = systemPaths;
  for (const auto& extra : extraPaths) {
    std::error_code ec;
    const fs::file_status st = fs::status(extra, ec);
    if (st.type() == fs::file_type::directory) {
      for (auto& bundle : findVst3Bundles(extra)) found.push_back(std::move(bundle));
    } else if (fs::exists(st)) {
      found.push_back(extra);  // a single module file, whatever its name
    }
  }
  std::vector<std::string> unique;
  unique.reserve(found.size());
  std::unordered_set<std::string> seen;
  for (auto& p : found) {
    if (seen.insert(p).second) unique.push_back(std::move(p));
  }
  return unique;
}

std::uint64_t moduleModifiedTime(const std::string& path) {
  std::int64_t newest = platform::modifiedTime(path);
  std::string error;
  const std::string library = vst3LibraryPath(path, error);
  if (!library.empty() && library != path)
    newest = std::max(newest, platform::modifiedTime(library));
  return newest < 0 ? 0 : static_cast<std::uint64_t>(newest);
}

}  // namespace kelp::bridge
