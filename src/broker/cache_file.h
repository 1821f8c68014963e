#pragma once

#include "broker/scan_cache.h"

#include <cstdint>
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

// One version of the file on disk. A file replaced, written to, truncated or
// renamed since it was taken has another stamp: its inode or its change time
// (which nobody can set back without changing the clock) differs.
struct CacheFileStamp {
  bool valid = false;  // false: no regular file was there
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t changedNs = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const CacheFileStamp&) const = default;
};

// The stamp of the regular file at path now, not following a link; an
// invalid one when there is none.
CacheFileStamp cacheFileStamp(const std::string& path);

// Writes text to a new owner-only file of a unique name beside path and
// renames that onto path, so a reader sees the old file or the new one, never
// half of one, even with several brokers writing at once. The temporary file
// is removed on failure. Returns false on any
// failure (callers ignore it: at worst the previous file stays). On success
// *stamp, when given, is the written file's stamp once in place.
bool writeCacheFile(const std::string& path, const std::string& text, CacheFileStamp* stamp = nullptr);

}  // namespace kelp::bridge
