#pragma once

#include "broker/scan_cache.h"

#include <string>

namespace kelp::bridge {

// The catalogue cache file's name inside the cache directory.
inline constexpr const char* kCacheFileName = "/plugins-v1.json";

// Loads the file at path into cache. A missing, unreadable or damaged file
// leaves cache empty: the next scan rewrites it. Only a regular file of ours
// of at most 64 MiB is read (a link, FIFO or device in its place is never
// followed or waited on); anything else but a missing file is logged once.
void readCacheFile(const std::string& path, ScanCache& cache);

// Whether the file at path holds exactly text (false when it cannot be read).
bool cacheFileHolds(const std::string& path, const std::string& text);

// Writes text to a new owner-only file of a unique name beside path and
// renames that onto path, so a reader sees the old file or the new one, never
// half of one, even with several brokers writing at once. The temporary file
// is removed on failure. Returns false on any
// failure (callers ignore it: at worst the previous file stays).
bool writeCacheFile(const std::string& path, const std::string& text);

}  // namespace kelp::bridge
