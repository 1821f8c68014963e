#include "platform/executable_path.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace kelp::bridge::platform {

std::string executablePath() {
  // The kernel's link names the file itself, whatever name or symbolic link
  // the process was started through.
  char raw[4096];
  const ssize_t n = ::readlink("/proc/self/exe", raw, sizeof raw - 1);
  if (n <= 0) return {};
  raw[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(raw, resolved) != nullptr) return resolved;
  return raw;
}

}  // namespace kelp::bridge::platform
