/*
 * Takes the modification time from stat() and drops the fraction of a second.
 */
#include "platform/file_time.h"

#include <sys/stat.h>

namespace kelp::bridge::platform {

std::int64_t modifiedTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace kelp::bridge::platform
