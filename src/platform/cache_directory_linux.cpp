#include "platform/cache_directory.h"

#include <cstdlib>
#include <fcntl.h>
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

namespace {

// The folder dir really names, opened, when it may hold the cache; else -1.
// The path is resolved once and every level of the result is opened without
// following links, so the folder judged is the one later used: a name like
// "link/." that merely passes through a link, or a level swapped meanwhile,
// cannot point the check at one folder and the use at another. A folder that
// is itself a link stays refused, as it always was.
int openUsable(const std::string& dir) {
  std::string path = dir;
  // "dir/" and "dir/." would make lstat follow a symbolic link named dir.
  for (;;) {
    if (path.size() > 1 && path.back() == '/')
      path.pop_back();
    else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0)
      path.resize(path.size() - 2);
    else
      break;
  }
  if (path.empty()) return -1;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  const std::string real(resolved);
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own buffer
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t start = 1; fd >= 0 && start < real.size();) {
    std::size_t end = real.find('/', start);
    if (end == std::string::npos) end = real.size();
    const std::string level = real.substr(start, end - start);
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    start = end + 1;
  }
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool cacheDirectoryUsable(const std::string& dir) {
  const int fd = openUsable(dir);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string openCacheDirectory(const std::string& dir) {
  const int fd = openUsable(dir);
  if (fd < 0) return {};
  // Kept open for the life of the process: this name reaches the opened
  // folder itself, whatever later happens to the names that led to it.
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace kelp::bridge::platform
