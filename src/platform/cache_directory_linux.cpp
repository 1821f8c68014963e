#include "platform/cache_directory.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::bridge::platform {

namespace {

constexpr const char* kFolderName = "kelp-plugin-bridge";

// Creates every level of path that is missing, mode 0700. Failures (mostly
// "exists") are ignored: whether the folder can be used is checked apart.
void makeDirectories(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

std::string chooseDirectory() {
  if (const char* dir = std::getenv("KELP_BRIDGE_CACHE_DIR")) return dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/" + kFolderName;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.cache/" + kFolderName;
  }
  // Named per user: one shared name in /tmp could be taken first by anyone.
  return "/tmp/" + std::string(kFolderName) + "-" + std::to_string(::geteuid());
}

}  // namespace

std::string cacheDirectory() {
  std::string dir = chooseDirectory();
  makeDirectories(dir);
  return dir;
}

bool cacheDirectoryUsable(const std::string& dir) {
  std::string path = dir;
  // "dir/" would make lstat follow a symbolic link named dir.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace kelp::bridge::platform
