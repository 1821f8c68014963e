#include "broker/cache_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelp::bridge {

namespace {

// A real catalogue is a few hundred KiB; anything far larger is not ours.
constexpr off_t kMaxCacheFileBytes = off_t{64} * 1024 * 1024;

// The whole file, or nothing when it is missing, cannot be read, or is not a
// plain file of ours of a sane size. A FIFO, a device or a link put in its
// place must neither block us nor feed us without end, so it is opened
// without following links and without blocking, and judged by what was
// really opened. why, when set, receives the reason for anything but a
// missing file.
std::optional<std::string> readWhole(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (why != nullptr && errno != ENOENT) *why = std::generic_category().message(errno);
    return std::nullopt;
  }
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0)
    refused = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    refused = "is not a regular file";
  else if (st.st_uid != ::geteuid())
    refused = "belongs to another user";
  else if (st.st_size > kMaxCacheFileBytes)
    refused = "is larger than 64 MiB";
  if (refused != nullptr) {
    if (why != nullptr) *why = refused;
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why != nullptr) *why = std::generic_category().message(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size was checked when opened; a file that keeps growing is refused.
    if (static_cast<off_t>(text.size()) > kMaxCacheFileBytes) {
      if (why != nullptr) *why = "is larger than 64 MiB";
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

void readCacheFile(const std::string& path, ScanCache& cache) {
  cache.clear();
  std::string why;
  if (const std::optional<std::string> text = readWhole(path, &why))
    parseScanCache(*text, cache);  // empties cache when damaged
  else if (!why.empty())
    std::fprintf(stderr, "[bridge] ignoring the catalogue cache %s: %s\n", path.c_str(), why.c_str());
}

bool cacheFileHolds(const std::string& path, const std::string& text) {
  const std::optional<std::string> held = readWhole(path, nullptr);
  return held && *held == text;
}

namespace {

CacheFileStamp stampOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return {};
  CacheFileStamp stamp;
  stamp.valid = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.changedNs = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  stamp.modifiedNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace

CacheFileStamp cacheFileStamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return stampOf(st);
}

bool writeCacheFile(const std::string& path, const std::string& text, CacheFileStamp* stamp) {
  // A name of our own beside the file: brokers sharing the folder never write
  // into each other's temporary file, and the rename is atomic in one folder.
  // mkstemp creates it exclusively (a link left in its place fails it) and
  // owner-only.
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string tmp(name.data());
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // A second descriptor stays open across the rename, so the stamp is of
  // this very file, with the change time the rename gave it, whatever another
  // broker renames next. The first is closed before the rename: a close that
  // fails (data not written) must keep the file out of place.
  const int kept = stamp ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (::close(fd) != 0) ok = false;
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (ok && stamp) {
    struct stat st {};
    *stamp = kept >= 0 && ::fstat(kept, &st) == 0 ? stampOf(st) : CacheFileStamp{};
  }
  if (kept >= 0) ::close(kept);
  if (ok) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace kelp::bridge
