// Hostile input: a catalogue cache file damaged on disk or planted by someone, read at broker start.
#include "broker/scan_cache.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kelp::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ScanCache cache;
  cache["/stale"] = {};
  if (!parseScanCache(text, cache)) {
    if (!cache.empty()) std::abort();  // a damaged file keeps nothing
    return 0;
  }
  // What we read, we write back in a form that reads back the same.
  const std::string written = scanCacheText(cache);
  ScanCache again;
  if (!parseScanCache(written, again)) std::abort();
  if (again.size() != cache.size()) std::abort();
  for (const auto& [path, entry] : cache) {
    const auto it = again.find(path);
    if (it == again.end() || it->second.mtime != entry.mtime || it->second.error != entry.error ||
        it->second.plugins != entry.plugins)
      std::abort();
  }
  if (scanCacheText(again) != written) std::abort();
  return 0;
}
