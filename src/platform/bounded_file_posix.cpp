#include "platform/bounded_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp::bridge::platform {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The sanitizers that map their shadow memory up front, where a cap on the
// address space would stop the process before main.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

}  // namespace

namespace {

// Opens path as readBoundedFile does and judges what was opened; file is
// left open only for Read.
BoundedRead openBounded(const std::string& path, std::uint64_t maxBytes, Fd& file, std::uint64_t& size) {
  // Judged before opening too: opening some devices has effects of its own.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT ? BoundedRead::Missing : BoundedRead::Unreadable;
  if (!S_ISREG(named.st_mode)) return BoundedRead::NotRegular;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.fd < 0) return errno == ENOENT ? BoundedRead::Missing : BoundedRead::Unreadable;
  // What was opened may have been swapped in after the stat.
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return BoundedRead::Unreadable;
  if (!S_ISREG(opened.st_mode)) return BoundedRead::NotRegular;
  size = static_cast<std::uint64_t>(opened.st_size);
  if (size > maxBytes) return BoundedRead::TooLarge;
  return BoundedRead::Read;
}

}  // namespace

BoundedRead checkBoundedFile(const std::string& path, std::uint64_t maxBytes) {
  Fd file{-1};
  std::uint64_t size = 0;
  return openBounded(path, maxBytes, file, size);
}

BoundedRead readBoundedFile(const std::string& path, std::uint64_t maxBytes, std::string& text) {
  text.clear();
  Fd file{-1};
  std::uint64_t size = 0;
  if (const BoundedRead judged = openBounded(path, maxBytes, file, size); judged != BoundedRead::Read) return judged;
  text.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      return BoundedRead::Unreadable;
    }
    if (n == 0) return BoundedRead::Read;
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
      text.clear();
      return BoundedRead::TooLarge;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool limitAddressSpace(std::uint64_t bytes) {
  if (kShadowMemory) return true;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  const auto wanted = static_cast<rlim_t>(bytes);
  // Never raised: a limit the user set lower stays.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return true;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) return true;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace kelp::bridge::platform
