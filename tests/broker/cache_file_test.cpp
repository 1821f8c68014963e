#include "broker/cache_file.h"

#include "broker_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kelp::bridge {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CacheFile, WritesThroughATemporaryFileAndReadsBack) {
  testing::TempDir dir;
  const std::string path = dir / "plugins-v1.json";
  { std::ofstream(path) << "old"; }
  ScanCache cache;
  cache["/m.vst3"] = {5, {}, "timed out"};
  ASSERT_TRUE(writeCacheFile(path, scanCacheText(cache)));
  EXPECT_EQ(slurp(path), scanCacheText(cache));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ScanCache back;
  readCacheFile(path, back);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["/m.vst3"].error, "timed out");
}

TEST(CacheFile, MissingOrDamagedFileLeavesTheCacheEmpty) {
  testing::TempDir dir;
  ScanCache cache;
  cache["/x"] = {};
  readCacheFile(dir / "absent.json", cache);
  EXPECT_TRUE(cache.empty());

  std::ofstream(dir / "bad.json") << R"({"modules":{"/a":{"mtime":"soon"}}})";
  cache["/x"] = {};
  readCacheFile(dir / "bad.json", cache);
  EXPECT_TRUE(cache.empty());
}

TEST(CacheFile, WriteFailuresReportFalseAndLeaveTheOldFile) {
  testing::TempDir dir;
  EXPECT_FALSE(writeCacheFile(dir / "no/such/folder/plugins-v1.json", "{}"));

  // A link planted at the temporary name is never written through.
  const std::string path = dir / "plugins-v1.json";
  std::ofstream(path) << "previous";
  std::ofstream(dir / "target") << "untouched";
  std::filesystem::create_symlink(dir / "target", path + ".tmp");
  EXPECT_FALSE(writeCacheFile(path, "{}"));
  EXPECT_EQ(slurp(dir / "target"), "untouched");
  EXPECT_EQ(slurp(path), "previous");
}

}  // namespace
}  // namespace kelp::bridge
