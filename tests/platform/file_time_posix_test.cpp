/*
 * Stamps files with known times and checks what modifiedTime() makes of them: whole seconds with
 * the fraction dropped, the target's time for a symbolic link, and 0 when the path leads to no
 * file. The single test works in a scratch directory named after the process id and removes it at
 * the end.
 */
#include "platform/file_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace kelp::bridge::platform {
namespace {

namespace fs = std::filesystem;

// With flags 0 utimensat() follows a link to its target; AT_SYMLINK_NOFOLLOW stamps the link
// itself.
void setTime(const fs::path& p, time_t sec, long nsec, int flags = 0) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p;
}

TEST(FileTime, WholeSecondsOfTheTargetOrZero) {
  const fs::path dir = fs::temp_directory_path() / ("kelp-ftime-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "module.so";
  std::fclose(std::fopen(file.c_str(), "w"));
  // One nanosecond short of the next second: rounding to nearest would give 1700000001, so this
  // passes only if the fraction is cut off.
  setTime(file, 1700000000, 999999999);
  EXPECT_EQ(modifiedTime(file), 1700000000);

  // A link reports its target's time, not its own.
  const fs::path link = dir / "link.so";
  fs::create_symlink(file, link);
  setTime(link, 1600000000, 0, AT_SYMLINK_NOFOLLOW);
  EXPECT_EQ(modifiedTime(link), 1700000000);

  const fs::path dangling = dir / "dangling.so";
  fs::create_symlink(dir / "gone", dangling);
  EXPECT_EQ(modifiedTime(dangling), 0);
  EXPECT_EQ(modifiedTime((dir / "missing").string()), 0);
  EXPECT_EQ(modifiedTime(""), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelp::bridge::platform
