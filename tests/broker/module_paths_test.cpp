/*
 * Builds small plug-in trees in temporary folders and checks what collectModulePaths and
 * moduleModifiedTime make of them. The collecting tests pass two lists, system paths first and
 * then folders or modules to search, and compare the merged result, in which a path appears once.
 * The time test stamps files and folders by hand, so its expected values do not depend on when it
 * runs.
 */
#include "broker/module_paths.h"
#include "plugins/vst3/vst3_format.h"

#include "broker_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time alike, in whole seconds. lutimes acts on a link itself, not on
// its target.
void setTime(const std::string& path, time_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST(ModulePaths, CollectsBundlesFilesAndSystemPathsOnceEach) {
  testing::TempDir dir;
  const std::string root = dir / "plugins";
  // Inner.vst3 lies inside another bundle and must not be listed: the walk stops at Outer.vst3.
  fs::create_directories(root + "/sub/Outer.vst3/Contents/Inner.vst3");
  fs::create_directories(root + "/Top.vst3");
  fs::create_directories(root + "/Upper.VST3");  // the extension is case-sensitive
  std::ofstream(root + "/sub/Single.vst3") << "";
  std::ofstream(root + "/notes.txt") << "";
  fs::create_directories(dir / "elsewhere/Linked.vst3");
  fs::create_directory_symlink(dir / "elsewhere", root + "/link");  // not followed
  // Has no .vst3 extension, yet is expected in the result because it is named directly; notes.txt,
  // met during the walk, is not.
  std::ofstream(dir / "module.so") << "";

  // Top.vst3 arrives by the system list, the walk and two direct namings, and keeps its first
  // place, index 1.
  const std::vector<std::string> found = collectModulePaths(
      {"/sys/A.vst3", root + "/Top.vst3"},
      {root, dir / "module.so", dir / "missing", root + "/Top.vst3", dir / "plugins/Top.vst3"}, kVst3Format);

  std::vector<std::string> walked(found.begin() + 2, found.end() - 1);
  std::sort(walked.begin(), walked.end());  // walk order is the file system's
  EXPECT_EQ(found[0], "/sys/A.vst3");
  EXPECT_EQ(found[1], root + "/Top.vst3");
  EXPECT_EQ(walked, (std::vector<std::string>{root + "/sub/Outer.vst3", root + "/sub/Single.vst3"}));
  EXPECT_EQ(found.back(), dir / "module.so");
}

// Naming a bundle folder means that module, however the name is written.
TEST(ModulePaths, ABundleFolderGivenByNameIsScannedAsAModule) {
  testing::TempDir dir;
  fs::create_directories(dir / "Only.vst3/Contents/Inner.vst3");
  fs::create_directories(dir / "plain");
  const std::string bundle = dir / "Only.vst3";
  EXPECT_EQ(collectModulePaths({}, {bundle}, kVst3Format), std::vector<std::string>{bundle});
  EXPECT_EQ(collectModulePaths({}, {bundle + "//", bundle}, kVst3Format), std::vector<std::string>{bundle});
  EXPECT_EQ(collectModulePaths({bundle}, {bundle + "/"}, kVst3Format), std::vector<std::string>{bundle});
  EXPECT_TRUE(collectModulePaths({}, {dir / "plain", dir / "Absent.vst3"}, kVst3Format).empty());
  EXPECT_TRUE(collectModulePaths({}, {}, kVst3Format).empty());
}

// A plug-in upgrade that only replaces the binary inside the bundle must
// change the time the cache is keyed on.
TEST(ModulePaths, ModuleTimeIsTheNewestOfBundleAndBinary) {
  testing::TempDir dir;
  const std::string bundle = dir / "Gain.vst3";
  const std::string binary = bundle + "/Contents/x86_64-linux/Gain.so";
  fs::create_directories(bundle + "/Contents/x86_64-linux");
  std::ofstream(binary) << "";
  // Stamped only after everything exists, since creating an entry renews its folder's time.
  setTime(binary, 1000);
  setTime(bundle + "/Contents/x86_64-linux", 1000);
  setTime(bundle + "/Contents", 1000);
  setTime(bundle, 2000);
  EXPECT_EQ(moduleModifiedTime(bundle, kVst3Format), 2000u);
  // Restamping the binary leaves the bundle folder at 2000, so 3000 can only come from looking
  // inside.
  setTime(binary, 3000);
  EXPECT_EQ(moduleModifiedTime(bundle, kVst3Format), 3000u);

  std::ofstream(dir / "plain.so") << "";
  setTime(dir / "plain.so", 1234);
  EXPECT_EQ(moduleModifiedTime(dir / "plain.so", kVst3Format), 1234u);
  // A missing path gives 0 rather than an error.
  EXPECT_EQ(moduleModifiedTime(dir / "absent.vst3", kVst3Format), 0u);
  fs::create_directories(dir / "Empty.vst3");
  setTime(dir / "Empty.vst3", 4321);
  EXPECT_EQ(moduleModifiedTime(dir / "Empty.vst3", kVst3Format), 4321u)
      << "a bundle without a binary keeps its own time";
}

}  // namespace
}  // namespace kelp::bridge
