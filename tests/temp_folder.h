#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kelp::bridge::testing {

// A fresh folder under the system's temporary folder (canonical, so that
// paths built on it compare with what realpath makes of them), removed with
// all it holds afterwards.
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const char* prefix = "kelp-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path = std::filesystem::canonical(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace kelp::bridge::testing
