#include "broker/module_scan.h"

#include "broker/scan_child.h"

#include <optional>

namespace kelp::bridge {

namespace {

constexpr const char* kUnreadable = "could not be read";

// Reads one scan child's report into plugins; returns the failure text, or
// empty for a module that scanned.
std::string reportError(const std::optional<Json>& report, const std::string& runError,
                        std::vector<PluginDescriptor>& plugins) {
  if (!report) return runError;
  std::vector<PluginDescriptor> found;
  try {
    if (!report->is_object()) return kUnreadable;
    if (report->value("ok", false)) {
      for (const auto& p : report->value("plugins", Json::array())) found.push_back(PluginDescriptor::fromJson(p));
      // A bundle's readable plug-ins come with why the others are missing,
      // as when it was read in process.
      std::string text = report->value("error", std::string());
      plugins.insert(plugins.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      return text;
    }
    std::string text = report->value("error", std::string());
    return text.empty() ? kUnreadable : text;
  } catch (const std::exception&) {
    return kUnreadable;  // JSON, but not of a report's shape
  }
}

}  // namespace

std::string scanModule(const PluginFormat& format, const std::string& path, const std::string& executable,
                       std::vector<PluginDescriptor>& plugins, const std::function<void(platform::Child*)>& track,
                       const platform::Confinement* confinement) {
  if (!format.facts->scanChildMode.empty()) {
    std::string error;
    const std::optional<Json> report = runOnce({executable, std::string(format.facts->scanChildMode), path},
                                               format.scanTimeoutMs, error, track, confinement);
    return reportError(report, error, plugins);
  }
  if (!format.scanInProcess) return kUnreadable;
  std::string error;
  std::vector<PluginDescriptor> found = format.scanInProcess(path, error);
  // What was found counts, and so does what was not: an LV2 bundle holds
  // many plug-ins, and one whose data is damaged must neither hide the
  // others nor vanish from the failures.
  plugins.insert(plugins.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return error;
}

}  // namespace kelp::bridge
