#include "broker/cache_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace kelp::bridge {

namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

void readCacheFile(const std::string& path, ScanCache& cache) {
  cache.clear();
  if (const std::optional<std::string> text = readWhole(path))
    parseScanCache(*text, cache);  // empties cache when damaged
}

bool cacheFileHolds(const std::string& path, const std::string& text) {
  const std::optional<std::string> held = readWhole(path);
  return held && *held == text;
}

bool writeCacheFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  // Never write through a link someone left in our place; owner-only mode.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace kelp::bridge
