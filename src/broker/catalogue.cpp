// The catalogue half of Broker: scanning, the scan cache and the plug-in list.
#include "broker/broker.h"

#include "broker/cache_file.h"
#include "broker/module_paths.h"
#include "broker/module_scan.h"
#include "formats/protocol.h"
#include "plugins/plugin_formats.h"
#include "plugins/vst3_format.h"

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

// The folders and modules the user named for a format on the command line.
// Only VST3 has such an option (--vst3-path) so far; another format's option
// would be read here.
std::vector<std::string> userPaths(const BrokerOptions& options, const PluginFormat& format) {
  return &format == &kVst3Format ? options.vst3Paths : std::vector<std::string>{};
}

// One module to scan and the format that scans it.
struct Module {
  std::string path;
  const PluginFormat* format;
};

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
  return {{"plugins", pluginsJson}, {"scannedAt", scannedAt}, {"failures", failures}, {"scanning", scanning.load()}};
}

std::optional<PluginDescriptor> Broker::findPlugin(const std::string& format, const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& d : plugins) {
    if (d.format == format && d.uid == uid) return d;
  }
  return std::nullopt;
}

Json Broker::scan(bool force, const std::function<void(const Json&)>& progress) {
  if (scanning.exchange(true)) return {{"ok", false}, {"error", "A scan is already running."}};
  ScanGuard guard{scanning};

  // Every format's modules, format by format in table order.
  std::vector<Module> modules;
  for (const PluginFormat* format : pluginFormats()) {
    for (std::string& path :
         collectModulePaths(options.scanSystemPlugins ? systemModules(*format) : std::vector<std::string>{},
                            userPaths(options, *format), *format))
      modules.push_back({std::move(path), format});
  }

  std::vector<PluginDescriptor> found;
  Json failed = Json::array();
  std::uint64_t done = 0;
  for (const Module& module : modules) {
    const std::string& path = module.path;
    const std::uint64_t mtime = moduleModifiedTime(path, *module.format);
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
      entry.error = scanModule(*module.format, path, options.executable, entry.plugins, [this](platform::Child* child) {
        std::lock_guard<std::mutex> lock(mutex);
        if (child && stopping) child->kill();
        scanChild = child;
      });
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
      progress({{"event", kEventScanProgress},
                {"done", done},
                {"total", static_cast<std::uint64_t>(modules.size())},
                {"path", path}});
  }
  // Audio Units have no entry in this system's table (none exist here), so
  // there is no Audio Unit scan and never a failure record for one.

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
    if (ok)
      cacheWritten = std::move(*text);
    else
      cacheDirty = true;  // try again after the next scan
  }

  scanning.store(false);
  Json reply = pluginList();
  reply["ok"] = true;
  return reply;
}

}  // namespace kelp::bridge
