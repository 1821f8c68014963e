#include "broker/cache_file.h"

#include "broker_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <sstream>
#include <fcntl.h>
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

  // A link planted where an older broker put its temporary file is neither
  // written through nor in the way.
  const std::string path = dir / "plugins-v1.json";
  std::ofstream(path) << "previous";
  std::ofstream(dir / "target") << "untouched";
  std::filesystem::create_symlink(dir / "target", path + ".tmp");
  EXPECT_TRUE(writeCacheFile(path, "{}"));
  EXPECT_EQ(slurp(dir / "target"), "untouched");
  EXPECT_EQ(slurp(path), "{}");

  // A rename that fails (a non-empty folder in the file's place) leaves no
  // temporary file behind.
  const std::string blocked = dir / "blocked";
  std::filesystem::create_directories(blocked + "/inside");
  EXPECT_FALSE(writeCacheFile(blocked, "{}"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u) << "plugins-v1.json, its .tmp link, target, blocked";
}

// Writers sharing one file, each with its own text: a reader always finds
// one whole text, and no temporary file stays behind.
TEST(CacheFile, ConcurrentWritersNeverLeaveADamagedFile) {
  testing::TempDir dir;
  const std::string path = dir / "plugins-v1.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 300;
  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) texts.push_back(std::string(20000 + 997 * w, static_cast<char>('a' + w)));
  ASSERT_TRUE(writeCacheFile(path, texts[0]));
  std::atomic<int> running{kWriters};
  std::atomic<int> damaged{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r)
        if (!writeCacheFile(path, texts[static_cast<std::size_t>(w)])) ++failed;
      --running;
    });
  }
  int reads = 0;
  while (running.load() > 0 || reads == 0) {
    const std::string held = slurp(path);
    ++reads;
    if (std::find(texts.begin(), texts.end(), held) == texts.end()) ++damaged;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(damaged.load(), 0) << "of " << reads << " reads";
  EXPECT_EQ(failed.load(), 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Things put in the file's place that must not be read: a FIFO (which would
// block an ordinary open for good), a link to an endless device, a link to a
// good file, and a file too large. Each leaves the cache empty at once.
TEST(CacheFile, OnlyARegularFileOfOursIsRead) {
  testing::TempDir dir;
  ScanCache cache;
  cache["/x/A.vst3"] = {5, {}, "timed out"};
  const std::string good = dir / "good.json";
  ASSERT_TRUE(writeCacheFile(good, scanCacheText(cache)));

  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string link = dir / "link.json";
  std::filesystem::create_symlink(good, link);
  const std::string large = dir / "large.json";
  {
    std::ofstream out(large);
    out << scanCacheText(cache);
  }
  std::filesystem::resize_file(large, std::uintmax_t{65} * 1024 * 1024);

  for (const std::string& path : {fifo, zero, link, large}) {
    ScanCache read;
    read["/stale"] = {};
    readCacheFile(path, read);
    EXPECT_TRUE(read.empty()) << path;
    EXPECT_FALSE(cacheFileHolds(path, scanCacheText(cache))) << path;
  }
  ScanCache back;
  readCacheFile(good, back);
  EXPECT_EQ(back.size(), 1u) << "the real file is still read";
}

// A scan that changed nothing trusts the file while its stamp is the one
// the write left; any change to it, even one that keeps its size and
// modification time, gives another stamp.
TEST(CacheFile, TheWrittenStampChangesWithAnyChangeToTheFile) {
  testing::TempDir dir;
  const std::string path = dir / "plugins-v1.json";
  const std::string other = dir / "other.json";
  const std::string text = "{\"version\":1,\"entries\":{}}";
  struct Case {
    const char* name;
    void (*change)(const std::string& path, const std::string& other);
  };
  const Case cases[] = {
      {"rewritten in place, times restored",
       [](const std::string& p, const std::string&) {
         struct stat before {};
         ::stat(p.c_str(), &before);
         { std::ofstream(p, std::ios::binary | std::ios::in) << "X"; }
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
      {"replaced by a copy of itself",
       [](const std::string& p, const std::string& o) {
         std::filesystem::copy_file(p, o, std::filesystem::copy_options::overwrite_existing);
         std::filesystem::rename(o, p);
       }},
      {"removed", [](const std::string& p, const std::string&) { std::filesystem::remove(p); }},
  };
  for (const Case& c : cases) {
    CacheFileStamp written;
    ASSERT_TRUE(writeCacheFile(path, text, &written)) << c.name;
    ASSERT_TRUE(written.valid) << c.name;
    EXPECT_EQ(cacheFileStamp(path), written) << c.name << ": untouched";
    c.change(path, other);
    EXPECT_NE(cacheFileStamp(path), written) << c.name;
  }
}

}  // namespace
}  // namespace kelp::bridge
