#include "platform/executable_path.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace kelp::bridge::platform {
namespace {

namespace fs = std::filesystem;

// Not a test of its own: the probe that ExecutablePath.SameThroughASymlink runs
// in a copy of this executable started through a link.
TEST(ExecutablePathProbe, WriteOwnPath) {
  const char* out = std::getenv("KELP_EXE_PATH_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "only run as a child of ExecutablePath.SameThroughASymlink";
  std::ofstream(out) << executablePath();
}

TEST(ExecutablePath, SameThroughASymlink) {
  const std::string self = executablePath();
  ASSERT_FALSE(self.empty());
  ASSERT_EQ(self.front(), '/');
  EXPECT_EQ(self, fs::canonical(KELP_BINARY_DIR "/tests/platform_tests").string());

  const fs::path dir = fs::temp_directory_path() / ("kelp-exe-" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  const fs::path link = dir / "link-to-tests";
  fs::create_symlink(self, link);
  const fs::path out = dir / "probe.txt";
  ::setenv("KELP_EXE_PATH_PROBE_OUT", out.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
  std::string error;
  auto child = spawn({link.string(), "--gtest_filter=ExecutablePathProbe.WriteOwnPath"}, error);
  ::unsetenv("KELP_EXE_PATH_PROBE_OUT");  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
  ASSERT_NE(child, nullptr) << error;
  char buf[4096];
  while (child->read(buf, sizeof buf) > 0) {}
  EXPECT_EQ(child->wait(), 0);
  std::stringstream seen;
  seen << std::ifstream(out).rdbuf();
  EXPECT_EQ(seen.str(), self);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelp::bridge::platform
