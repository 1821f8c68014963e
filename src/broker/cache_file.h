#pragma once

#include "broker/scan_cache.h"

#include <string>

namespace kelp::bridge {

// The catalogue cache file's name inside the cache directory.
inline constexpr const char* kCacheFileName = "/plugins-v1.json";

// Loads the file at path into cache. A missing, unreadable or damaged file
// leaves cache empty and is not reported: the next scan rewrites it.
void readCacheFile(const std::string& path, ScanCache& cache);

// Whether the file at path holds exactly text (false when it cannot be read).
bool cacheFileHolds(const std::string& path, const std::string& text);

// Writes text to path + ".tmp" and renames that onto path, so a reader sees
// the old file or the new one, never half of one. Returns false on any
// failure (callers ignore it: at worst the previous file stays).
bool writeCacheFile(const std::string& path, const std::string& text);

}  // namespace kelp::bridge
