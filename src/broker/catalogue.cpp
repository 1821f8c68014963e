// The catalogue half of Broker: scanning, the scan cache and the plug-in list.
#include "broker/broker.h"

#include "broker/cache_file.h"
#include "broker/module_paths.h"
#include "broker/scan_child.h"
#include "formats/protocol.h"
#include "plugins/vst3_discovery.h"

#include <chrono>
#include <optional>

namespace kelp::bridge {

namespace {

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Clears the scanning flag on every way out of a scan.
struct ScanGuard {
  std::atomic<bool>& flag;
  ~ScanGuard() { flag.store(false); }
};

// Reads one scan child's report into plugins; returns the failure text, or
// empty for a module that scanned. An empty text from a failed report would
// make the failure vanish from every later scan that reuses the cache entry,
// so a failed report always yields a text.
std::string reportError(const std::optional<Json>& report, const std::string& runError,
                        std::vector<PluginDescriptor>& plugins) {
  if (!report) return runError;
  try {
    if (!report->is_object()) return "could not be read";
    if (report->value("ok", false)) {
      for (const auto& p : report->value("plugins", Json::array()))
        plugins.push_back(PluginDescriptor::fromJson(p));
      return {};
    }
    std::string text = report->value("error", std::string());
    return text.empty() ? "could not be read" : text;
  } catch (const std::exception&) {
    plugins.clear();  // JSON, but not of a report's shape
    return "could not be read";
  }
}

}  // namespace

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
  return {{"plugins", pluginsJson},
          {"scannedAt", scannedAt},
          {"failures", failures},
          {"scanning", scanning.load()}};
}

std::optional<PluginDescriptor> Broker::findPlugin(const std::string& format,
                                                   const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& d : plugins) {
    if (d.format == format && d.uid == uid) return d;
  }
  return std::nullopt;
}

Json Broker::scan(bool force, const std::function<void(const Json&)>& progress) {
  if (scanning.exchange(true)) return {{"ok", false}, {"error", "A scan is already running."}};
  ScanGuard guard{scanning};

  const std::vector<std::string> paths = collectModulePaths(
      options.scanSystemPlugins ? vst3SearchPaths() : std::vector<std::string>{}, options.vst3Paths);

  std::vector<PluginDescriptor> found;
  Json failed = Json::array();
  std::uint64_t done = 0;
  for (const std::string& path : paths) {
    const std::uint64_t mtime = moduleModifiedTime(path);
    CacheEntry entry;
    bool reused = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = cache.find(path);
      if (!force && it != cache.end() && it->second.mtime == mtime) {
        entry = it->second;
        reused = true;
      }
    }
    if (!reused) {
      entry.mtime = mtime;
      std::string error;
      const std::optional<Json> report = runOnce(
          {options.executable, "--scan-vst3", path}, kVst3ScanTimeoutMs, error, [this](platform::Child* child) {
            std::lock_guard<std::mutex> lock(mutex);
            if (child && stopping) child->kill();
            scanChild = child;
          });
      entry.error = reportError(report, error, entry.plugins);
      std::lock_guard<std::mutex> lock(mutex);
      // A child killed by our own shutdown says nothing about its module.
      if (stopping) return {{"ok", false}, {"error", "The bridge is stopping."}};
      cache[path] = entry;  // failures too: not retried until the module changes
      cacheDirty = true;
    }
    if (!entry.error.empty()) failed.push_back({{"path", path}, {"error", entry.error}});
    found.insert(found.end(), std::make_move_iterator(entry.plugins.begin()),
                 std::make_move_iterator(entry.plugins.end()));
    ++done;
    if (progress)
      progress({{"event", kEventScanProgress}, {"done", done}, {"total", static_cast<std::uint64_t>(paths.size())},
                {"path", path}});
  }
  // This build hosts no Audio Units (none exist on this system), so there is
  // no Audio Unit scan and never a failure record for one.

  std::optional<std::string> text;
  std::string written;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (found != plugins) {
      Json list = Json::array();
      for (const auto& d : found) list.push_back(d.toJson());
      pluginsJson = std::move(list);
      plugins = std::move(found);
    }
    failures = std::move(failed);
    scannedAt = nowMs();
    if (!cacheFile.empty() && cacheDirty) {
      text = scanCacheText(cache);
      cacheDirty = false;
    } else if (!cacheFile.empty()) {
      written = cacheWritten;
    }
  }
  // Nothing changed: the file must still hold our last write. Reading it back
  // costs far less than the scan's walk, and a file someone damaged or removed
  // would otherwise send every later start into a full rescan.
  if (!text && !cacheFile.empty() && !cacheFileHolds(cacheFile, written)) text = std::move(written);
  if (text) {
    const bool ok = writeCacheFile(cacheFile, *text);
    std::lock_guard<std::mutex> lock(mutex);
    if (ok) cacheWritten = std::move(*text);
    else cacheDirty = true;  // try again after the next scan
  }

  scanning.store(false);
  Json reply = pluginList();
  reply["ok"] = true;
  return reply;
}

}  // namespace kelp::bridge
