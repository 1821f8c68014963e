#pragma once

#include <string>

namespace kelp::bridge::platform {

// Any thread. The per-user folder for the catalogue cache, created (mode 0700,
// missing parents too) if it does not exist; returned without a slash added.
// KELP_BRIDGE_CACHE_DIR when set, even empty (then nothing is created);
// else $XDG_CACHE_HOME/kelp-plugin-bridge when that is absolute;
// else $HOME/.cache/kelp-plugin-bridge; else /tmp/kelp-plugin-bridge-<uid>.
std::string cacheDirectory();

// Any thread. Whether files may be read from and written to dir: it must be a
// real directory (not a symbolic link), owned by our effective user and not
// writable by group or others. Anywhere else another local user could plant
// the cache file or its ".tmp" name and choose what we read or where we write.
// A trailing slash is allowed; the empty path is never usable.
// The folder that is checked is the one dir really names (resolved, each
// level opened without following links).
bool cacheDirectoryUsable(const std::string& dir);

// Any thread. Opens dir, when usable as above, for the rest of the process and
// returns a path naming that opened folder (so files are read and written in
// it even if someone later renames or replaces the folders on the way to it);
// empty when dir is unusable.
std::string openCacheDirectory(const std::string& dir);

}  // namespace kelp::bridge::platform
