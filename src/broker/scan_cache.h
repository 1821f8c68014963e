#pragma once

#include "formats/json_text.h"
#include "formats/plugin_descriptor.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelp::bridge {

// What one VST3 module gave when it was last scanned.
struct CacheEntry {
  std::uint64_t mtime = 0;                // whole seconds since the epoch, see moduleModifiedTime
  std::vector<PluginDescriptor> plugins;  // in the module's order; empty on failure
  std::string error;                      // empty for a module that scanned successfully
};

// Module path -> entry, in byte-wise path order (which is also the file's order).
using ScanCache = std::map<std::string, CacheEntry>;

// The cache file's text: {"modules":{path:{"error","mtime","plugins"}},"version":1},
// compact, keys in ascending byte order, no final newline.
std::string scanCacheText(const ScanCache& cache);

// Reads a cache file's text into out. A damaged text (not JSON, a member of
// the wrong type, an unreadable descriptor) gives false and an empty out:
// half a cache is never kept. Pure; never throws.
bool parseScanCache(const std::string& text, ScanCache& out);

}  // namespace kelp::bridge
