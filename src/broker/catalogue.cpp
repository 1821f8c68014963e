// The catalogue half of Broker: the scan cache and the plug-in list (the scan
// itself is in scan_run.cpp).
#include "broker/broker.h"

#include "broker/cache_file.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace kelp::bridge {

void Broker::loadCache() {
  if (cacheFile.empty()) return;
  ScanCache loaded;
  readCacheFile(cacheFile, loaded);
  std::lock_guard<std::mutex> lock(mutex);
  cache = std::move(loaded);
  cacheDirty = true;
}

Json Broker::pluginList() const {
  std::lock_guard<std::mutex> lock(mutex);
  return {{"plugins", pluginsJson}, {"scannedAt", scannedAt}, {"failures", failures}, {"scanning", scanning.load()}};
}

std::optional<PluginDescriptor> Broker::findPlugin(const std::string& format, const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& d : plugins) {
    if (d.format == format && d.uid == uid) return d;
  }
  return std::nullopt;
}

void Broker::setMaxScanChildren(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex);
  maxScanChildren = std::clamp<std::size_t>(n, 1, kMaxScanChildren);
}

}  // namespace kelp::bridge
