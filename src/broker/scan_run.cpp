// Broker::scan, in the order it runs: plan which modules need a child, run
// those children side by side, publish the catalogue, persist the cache.
#include "broker/broker.h"

#include "broker/cache_file.h"
#include "broker/module_paths.h"
#include "broker/module_scan.h"
#include "broker/scan_child.h"
#include "formats/failure.h"
#include "formats/protocol.h"
#include "plugins/plugin_formats.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kelp::bridge {

// One scan from its plan to its end: shared by the scanning thread and its
// workers.
struct ScanRun {
  // One module to scan and the format that scans it.
  struct Module {
    std::string path;
    const PluginFormat* format;
  };

  explicit ScanRun(const Broker::ScanProgress& p) : progress(p) {}

  // Set by the plan, and then only read, but for entries[i] of a cold
  // module i, which only the worker that took it writes.
  std::vector<Module> modules;
  // Each module's result, in module order whatever order they finish in: a
  // child's, or the cache entry still valid. Cache entries are read under
  // the broker's mutex only, and no one but this scan (the only one)
  // changes them.
  std::vector<CacheEntry> entries;
  std::vector<const CacheEntry*> cached;  // per module: the cache's entry still valid, or null
  std::vector<std::size_t> reused;        // answered by the cache
  std::vector<std::size_t> cold;          // to scan in children
  std::size_t childLimit = 1;

  const CacheEntry& entryOf(std::size_t i) const { return cached[i] ? *cached[i] : entries[i]; }

  // The scanning thread only: the progress events for these modules, done now.
  void report(const std::vector<std::size_t>& finished) {
    if (!progress || finished.empty()) return;
    std::vector<Json> events;
    events.reserve(finished.size());
    const auto total = static_cast<std::uint64_t>(modules.size());
    for (const std::size_t i : finished)
      events.push_back({{"event", kEventScanProgress}, {"done", ++done}, {"total", total}, {"path", modules[i].path}});
    progress(std::move(events));
  }

  // The modules that wait for a child, and what the children have done.
  std::mutex mutex;                   // guards every member below
  std::condition_variable changed;    // a module finished, or a worker ended
  std::size_t next = 0;               // the next module to take, an index into cold
  std::vector<std::size_t> finished;  // modules done and kept, not yet reported
  std::size_t running = 0;            // workers that have not ended
  bool stop = false;                  // take no more modules
  bool stopped = false;               // a child ended by our shutdown: the scan is given up
  std::exception_ptr error;           // what a worker threw, for the scanning thread

 private:
  const Broker::ScanProgress& progress;
  std::uint64_t done = 0;  // events reported so far
};

namespace {

// Clears the scanning flag on every way out of a scan.
struct ScanGuard {
  std::atomic<bool>& flag;
  ~ScanGuard() { flag.store(false); }
};

// The folders and modules the user named for a format on the command line
// (its row's pathOption).
std::vector<std::string> userPaths(const BrokerOptions& options, const PluginFormat& format) {
  const auto named = options.formatPaths.find(format.facts->name);
  return named == options.formatPaths.end() ? std::vector<std::string>{} : named->second;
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

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Stops the workers taking modules and joins them, also when the scanning
// thread leaves by an exception.
struct ScanWorkers {
  ScanRun& run;
  std::vector<std::thread> threads;
  ~ScanWorkers() {
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.stop = true;
    }
    for (std::thread& t : threads) t.join();
  }
};

}  // namespace

Json Broker::scan(bool force, const ScanProgress& progress) {
  if (scanning.exchange(true)) return failureReply(kCodeBusy, "A scan is already running.");
  ScanGuard guard{scanning};

  ScanRun run(progress);
  planScan(run, force);
  // The unchanged modules are done at once, and go to the client in one go.
  run.report(run.reused);
  if (!scanModules(run)) return failureReply(kCodeShuttingDown, "The bridge is stopping.");

  // Audio Units have no entry in this system's table (none exist here), so
  // there is no Audio Unit scan and never a failure record for one.

  CacheFileStamp stamp;
  std::optional<std::string> text = publishScan(run, stamp);
  persistCache(std::move(text), stamp);

  scanning.store(false);
  Json reply = pluginList();
  reply["ok"] = true;
  return reply;
}

void Broker::planScan(ScanRun& run, bool force) {
  // Every format's modules, format by format in table order.
  for (const PluginFormat* format : pluginFormats()) {
    for (std::string& path :
         collectModulePaths(options.scanSystemPlugins ? systemModules(*format) : std::vector<std::string>{},
                            userPaths(options, *format), *format))
      run.modules.push_back({std::move(path), format});
  }
  const std::size_t count = run.modules.size();
  run.entries.resize(count);
  run.cached.assign(count, nullptr);
  for (std::size_t i = 0; i < count; ++i)
    run.entries[i].mtime = moduleModifiedTime(run.modules[i].path, *run.modules[i].format);
  std::lock_guard<std::mutex> lock(mutex);
  for (std::size_t i = 0; i < count; ++i) {
    auto it = cache.find(run.modules[i].path);
    if (!force && it != cache.end() && it->second.mtime == run.entries[i].mtime && hasChannelCounts(it->second)) {
      run.cached[i] = &it->second;
      run.reused.push_back(i);
    } else {
      run.cold.push_back(i);
    }
  }
  run.childLimit = maxScanChildren;
}

bool Broker::scanModules(ScanRun& run) {
  if (run.cold.empty()) return true;
  ScanWorkers workers{run, {}};
  const std::size_t wanted = std::min(run.childLimit, run.cold.size());
  for (std::size_t k = 0; k < wanted; ++k) {
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      ++run.running;
    }
    try {
      workers.threads.emplace_back([this, &run] {
        while (scanNextModule(run)) {}
        std::lock_guard<std::mutex> lock(run.mutex);
        --run.running;
        run.changed.notify_all();
      });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(run.mutex);
      --run.running;
      break;  // the workers started do the rest
    }
  }
  if (workers.threads.empty()) {
    while (scanNextModule(run)) {  // no thread to be had: one module at a time here
      std::vector<std::size_t> finished;
      {
        std::lock_guard<std::mutex> lock(run.mutex);
        finished.swap(run.finished);
      }
      run.report(finished);
    }
  }
  // Each module's event as soon as its child has reported, those ready
  // together in one go.
  std::unique_lock<std::mutex> lock(run.mutex);
  for (;;) {
    run.changed.wait(lock, [&] { return !run.finished.empty() || run.running == 0; });
    std::vector<std::size_t> finished;
    finished.swap(run.finished);
    const bool over = run.running == 0;
    lock.unlock();
    run.report(finished);
    lock.lock();
    if (over) break;
  }
  if (run.error) std::rethrow_exception(run.error);
  return !run.stopped;
}

bool Broker::scanNextModule(ScanRun& run) {
  std::size_t i = 0;
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (run.next == run.cold.size() || run.stop) return false;
    i = run.cold[run.next++];
  }
  const ScanRun::Module& module = run.modules[i];
  CacheEntry entry;
  entry.mtime = run.entries[i].mtime;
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
    std::lock_guard<std::mutex> lock(run.mutex);
    if (!run.error) run.error = std::current_exception();
    run.stop = true;
    return false;
  }
  run.entries[i] = std::move(entry);
  std::lock_guard<std::mutex> lock(run.mutex);
  if (kept) {
    run.finished.push_back(i);
  } else {
    run.stopped = true;
    run.stop = true;
  }
  run.changed.notify_all();
  return kept;
}

std::optional<std::string> Broker::publishScan(const ScanRun& run, CacheFileStamp& stamp) {
  std::optional<std::string> text;
  const std::size_t count = run.modules.size();
  std::lock_guard<std::mutex> lock(mutex);
  // A scan that changed nothing (the usual one) copies no plug-in: the
  // list is compared where it lies.
  std::size_t at = 0;
  bool same = true;
  for (std::size_t i = 0; same && i < count; ++i) {
    for (const PluginDescriptor& d : run.entryOf(i).plugins) {
      same = at < plugins.size() && plugins[at] == d;
      if (!same) break;
      ++at;
    }
  }
  if (!same || at != plugins.size()) {
    std::vector<PluginDescriptor> found;
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      for (const PluginDescriptor& d : run.entryOf(i).plugins) {
        list.push_back(d.toJson());
        found.push_back(d);
      }
    }
    pluginsJson = std::move(list);
    plugins = std::move(found);
  }
  Json failed = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    if (const CacheEntry& entry = run.entryOf(i); !entry.error.empty())
      failed.push_back({{"path", run.modules[i].path}, {"error", entry.error}, {"code", scanFailureCode(entry.error)}});
  }
  failures = std::move(failed);
  scannedAt = nowMs();
  if (!cacheFile.empty() && cacheDirty) {
    text = scanCacheText(cache);
    cacheDirty = false;
  } else if (!cacheFile.empty()) {
    stamp = cacheStamp;
  }
  return text;
}

void Broker::persistCache(std::optional<std::string> text, const CacheFileStamp& stamp) {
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
  if (!text) return;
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

}  // namespace kelp::bridge
