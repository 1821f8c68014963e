#pragma once

// Figures of a running process from /proc/PID/status, for tests and
// benchmarks that watch a broker or host from outside.

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelp::bridge::testing {

// The number after "name:" in /proc/PID/status, or -1 when the process or
// the field is not there.
inline long procStatusField(pid_t pid, const char* name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::size_t length = std::strlen(name);
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  }
  return -1;
}

// Resident size in KiB.
inline long residentKiB(pid_t pid) { return procStatusField(pid, "VmRSS"); }

// Threads alive in the process.
inline long threadCount(pid_t pid) { return procStatusField(pid, "Threads"); }

// Child processes of the process, from every thread's list.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) children.push_back(child);
  }
  return children;
}

}  // namespace kelp::bridge::testing
