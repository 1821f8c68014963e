#include "broker/module_paths.h"

#include "platform/file_time.h"
#include "plugins/vst3_discovery.h"
#include "plugins/vst3_module.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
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
    std::string_view trimmed(extra);
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // A user who names the bundle itself means that module; walking it would
    // find nothing, since a bundle holds no further bundles of its own.
    if (st.type() == fs::file_type::directory && fs::path(trimmed).extension() == ".vst3") {
      found.emplace_back(trimmed);
    } else if (st.type() == fs::file_type::directory) {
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
  // Two stats for the usual bundle, and plain string work: this runs once per
  // module on every scan, and a warm scan is little else.
  std::int64_t newest = platform::modifiedTime(path);
  std::string_view bundle(path);
  while (bundle.size() > 1 && bundle.back() == '/') bundle.remove_suffix(1);
  std::string_view name = bundle.substr(bundle.find_last_of('/') + 1);
  if (const auto dot = name.find_last_of('.'); dot != std::string_view::npos && dot != 0)
    name = name.substr(0, dot);
  std::string binary;
  binary.reserve(bundle.size() + name.size() + 32);
  binary.append(bundle).append("/Contents/x86_64-linux/").append(name).append(".so");
  std::int64_t binaryTime = platform::modifiedTime(binary);
  std::error_code ec;
  if (binaryTime == 0 && fs::is_directory(path, ec)) {
    std::string error;  // a renamed bundle: the loader's own rule finds its library
    const std::string library = vst3LibraryPath(path, error);
    if (!library.empty()) binaryTime = platform::modifiedTime(library);
  }
  newest = std::max(newest, binaryTime);
  return newest < 0 ? 0 : static_cast<std::uint64_t>(newest);
}

}  // namespace kelp::bridge
