// The catalogue half of Broker: scanning, the scan cache and the plug-in list.
#include "broker/broker.h"

#include "broker/cache_file.h"
#include "broker/module_paths.h"
#include "broker/module_scan.h"
#include "broker/scan_child.h"
#include "formats/failure.h"
#include "formats/protocol.h"
#include "plugins/plugin_formats.h"
#include "plugins/vst3/vst3_format.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// The folders and modules the user named for a format on the command line
// (--vst3-path, --lv2-path).
std::vector<std::string> userPaths(const BrokerOptions& options, const PluginFormat& format) {
  if (format.name == kVst3Format.name) return options.vst3Paths;
  if (format.name == "lv2") return options.lv2Paths;
  return {};
}

// False for an entry written by an older bridge, whose descriptors lack the
// channel counts: such a module is scanned again though it did not change, so
// the counts appear without a forced scan. A class whose component would not
// tell them stays uncounted and is asked again on each scan; that is one
// child per such module, and such modules are rare.
bool hasChannelCounts(const CacheEntry& entry) {
  return std::all_of(entry.plugins.begin(), entry.plugins.end(),
                     [](const PluginDescriptor& d) { return d.inputs && d.outputs; });
}

// One module to scan and the format that scans it.
struct Module {
  std::string path;
  const PluginFormat* format;
};

// A scan's modules that wait for a child, and what the children have done;
// shared by the scanning thread and its workers.
struct ScanWork {
  std::mutex mutex;                   // guards every member below
  std::condition_variable changed;    // a module finished, or a worker ended
  std::size_t next = 0;               // the next module to take, an index into the scan's list
  std::vector<std::size_t> finished;  // modules done and kept, not yet reported
  std::size_t running = 0;            // workers that have not ended
  bool stop = false;                  // take no more modules
  bool stopped = false;               // a child ended by our shutdown: the scan is given up
  std::exception_ptr error;           // what a worker threw, for the scanning thread
};

// Stops the workers taking modules and joins them, also when the scanning
// thread leaves by an exception.
struct ScanWorkers {
  ScanWork& work;
  std::vector<std::thread> threads;
  ~ScanWorkers() {
    {
      std::lock_guard<std::mutex> lock(work.mutex);
      work.stop = true;
    }
    for (std::thread& t : threads) t.join();
  }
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

void Broker::setMaxScanChildren(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex);
  maxScanChildren = std::clamp<std::size_t>(n, 1, kMaxScanChildren);
}

Json Broker::scan(bool force, const ScanProgress& progress) {
  if (scanning.exchange(true)) return failureReply(kCodeBusy, "A scan is already running.");
  ScanGuard guard{scanning};

  // Every format's modules, format by format in table order.
  std::vector<Module> modules;
  for (const PluginFormat* format : pluginFormats()) {
    for (std::string& path :
         collectModulePaths(options.scanSystemPlugins ? systemModules(*format) : std::vector<std::string>{},
                            userPaths(options, *format), *format))
      modules.push_back({std::move(path), format});
  }
  const auto total = static_cast<std::uint64_t>(modules.size());

  // Each module's result, in module order whatever order they finish in: a
  // child's, or the cache entry still valid. Cache entries are read under
  // the mutex only, and no one but this scan (the only one) changes them.
  std::vector<CacheEntry> entries(modules.size());
  std::vector<const CacheEntry*> cached(modules.size(), nullptr);
  for (std::size_t i = 0; i < modules.size(); ++i)
    entries[i].mtime = moduleModifiedTime(modules[i].path, *modules[i].format);
  std::vector<std::size_t> reused;
  std::vector<std::size_t> cold;  // to scan in children
  std::size_t childLimit = 1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < modules.size(); ++i) {
      auto it = cache.find(modules[i].path);
      if (!force && it != cache.end() && it->second.mtime == entries[i].mtime && hasChannelCounts(it->second)) {
        cached[i] = &it->second;
        reused.push_back(i);
      } else {
        cold.push_back(i);
      }
    }
    childLimit = maxScanChildren;
  }

  std::uint64_t done = 0;
  const auto report = [&](const std::vector<std::size_t>& finished) {
    if (!progress || finished.empty()) return;
    std::vector<Json> events;
    events.reserve(finished.size());
    for (const std::size_t i : finished)
      events.push_back({{"event", kEventScanProgress}, {"done", ++done}, {"total", total}, {"path", modules[i].path}});
    progress(std::move(events));
  };
  // The unchanged modules are done at once, and go to the client in one go.
  report(reused);

  ScanWork work;
  // One module off the list scanned in its child; false when none was left
  // or the scan is being given up.
  const auto scanNext = [&]() -> bool {
    std::size_t i = 0;
    {
      std::lock_guard<std::mutex> lock(work.mutex);
      if (work.next == cold.size() || work.stop) return false;
      i = cold[work.next++];
    }
    const Module& module = modules[i];
    CacheEntry entry;
    entry.mtime = entries[i].mtime;
    bool kept = false;
    try {
      platform::Child* running = nullptr;  // this module's child, while it runs
      entry.error = scanModule(
          *module.format, module.path, options.executable, entry.plugins,
          [this, &running](platform::Child* child) {
            std::lock_guard<std::mutex> lock(mutex);
            if (child) {
              if (stopping) child->kill();
              scanChildren.insert(child);
            } else {
              scanChildren.erase(running);
            }
            running = child;
          },
          confinement.get());
      std::lock_guard<std::mutex> lock(mutex);
      // A child killed by our own shutdown says nothing about its module.
      kept = !stopping;
      if (kept) {
        cache[module.path] = entry;  // failures too: not retried until the module changes
        cacheDirty = true;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(work.mutex);
      if (!work.error) work.error = std::current_exception();
      work.stop = true;
      return false;
    }
    entries[i] = std::move(entry);
    std::lock_guard<std::mutex> lock(work.mutex);
    if (kept) {
      work.finished.push_back(i);
    } else {
      work.stopped = true;
      work.stop = true;
    }
    work.changed.notify_all();
    return kept;
  };

  if (!cold.empty()) {
    ScanWorkers workers{work, {}};
    const std::size_t wanted = std::min(childLimit, cold.size());
    for (std::size_t k = 0; k < wanted; ++k) {
      {
        std::lock_guard<std::mutex> lock(work.mutex);
        ++work.running;
      }
      try {
        workers.threads.emplace_back([&] {
          while (scanNext()) {}
          std::lock_guard<std::mutex> lock(work.mutex);
          --work.running;
          work.changed.notify_all();
        });
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(work.mutex);
        --work.running;
        break;  // the workers started do the rest
      }
    }
    if (workers.threads.empty()) {
      while (scanNext()) {  // no thread to be had: one module at a time here
        std::vector<std::size_t> finished;
        {
          std::lock_guard<std::mutex> lock(work.mutex);
          finished.swap(work.finished);
        }
        report(finished);
      }
    }
    // Each module's event as soon as its child has reported, those ready
    // together in one go.
    std::unique_lock<std::mutex> lock(work.mutex);
    for (;;) {
      work.changed.wait(lock, [&] { return !work.finished.empty() || work.running == 0; });
      std::vector<std::size_t> finished;
      finished.swap(work.finished);
      const bool over = work.running == 0;
      lock.unlock();
      report(finished);
      lock.lock();
      if (over) break;
    }
    if (work.error) std::rethrow_exception(work.error);
    if (work.stopped) return failureReply(kCodeShuttingDown, "The bridge is stopping.");
  }

  // Audio Units have no entry in this system's table (none exist here), so
  // there is no Audio Unit scan and never a failure record for one.

  std::optional<std::string> text;
  CacheFileStamp stamp;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto entryOf = [&](std::size_t i) -> const CacheEntry& { return cached[i] ? *cached[i] : entries[i]; };
    // A scan that changed nothing (the usual one) copies no plug-in: the
    // list is compared where it lies.
    std::size_t at = 0;
    bool same = true;
    for (std::size_t i = 0; same && i < modules.size(); ++i) {
      for (const PluginDescriptor& d : entryOf(i).plugins) {
        same = at < plugins.size() && plugins[at] == d;
        if (!same) break;
        ++at;
      }
    }
    if (!same || at != plugins.size()) {
      std::vector<PluginDescriptor> found;
      Json list = Json::array();
      for (std::size_t i = 0; i < modules.size(); ++i) {
        for (const PluginDescriptor& d : entryOf(i).plugins) {
          list.push_back(d.toJson());
          found.push_back(d);
        }
      }
      pluginsJson = std::move(list);
      plugins = std::move(found);
    }
    Json failed = Json::array();
    for (std::size_t i = 0; i < modules.size(); ++i) {
      if (const CacheEntry& entry = entryOf(i); !entry.error.empty())
        failed.push_back({{"path", modules[i].path}, {"error", entry.error}, {"code", scanFailureCode(entry.error)}});
    }
    failures = std::move(failed);
    scannedAt = nowMs();
    if (!cacheFile.empty() && cacheDirty) {
      text = scanCacheText(cache);
      cacheDirty = false;
    } else if (!cacheFile.empty()) {
      stamp = cacheStamp;
    }
  }
  // Nothing changed: the file must still hold our last write, else a file
  // someone damaged or removed would send every later start into a full
  // rescan. One stat tells that nobody touched it; only when somebody did is
  // it read back and compared.
  if (!text && !cacheFile.empty()) {
    // Taken before the read: a change after it shows at the next scan.
    const CacheFileStamp now = cacheFileStamp(cacheFile);
    if (!stamp.valid || now != stamp) {
      std::string written;
      {
        std::lock_guard<std::mutex> lock(mutex);
        written = cacheWritten;
      }
      if (!cacheFileHolds(cacheFile, written)) {
        text = std::move(written);
      } else {
        std::lock_guard<std::mutex> lock(mutex);
        cacheStamp = now;  // touched, but still our text
      }
    }
  }
  if (text) {
    CacheFileStamp written;
    const bool ok = writeCacheFile(cacheFile, *text, &written);
    std::lock_guard<std::mutex> lock(mutex);
    if (ok) {
      cacheWritten = std::move(*text);
      cacheStamp = written;
    } else {
      cacheDirty = true;  // try again after the next scan
    }
  }

  scanning.store(false);
  Json reply = pluginList();
  reply["ok"] = true;
  return reply;
}

}  // namespace kelp::bridge
