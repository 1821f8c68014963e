/*
 * Checks how the cache folder is picked from the environment, created, judged fit for use and held
 * open, against real folders under a temporary root. The fixture saves the three variables before
 * each test and restores them afterwards, so a test may change them freely. Expected results sit
 * in tables whose rows run in order on shared state, be it the process environment or the mode of
 * one folder. The last test goes beyond path checks and writes a file through the opened folder
 * after its name has changed hands.
 */
#include "platform/cache_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace kelp::bridge::platform {
namespace {

namespace fs = std::filesystem;

class CacheDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal below clears
    // what an earlier process with the same id left.
    root_ = fs::temp_directory_path() / ("kelp-cache-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // Copied into a string, since a later setenv or unsetenv may invalidate the pointer from
      // getenv. Null stays distinct from an empty value.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    // saved_ is matched to kVars by index, so SetUp must push exactly one entry per name, in that
    // order.
    for (std::size_t i = 0; i < std::size(kVars); ++i) setVar(kVars[i], saved_[i]);
    fs::remove_all(root_);
  }
  static void setVar(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
    } else {
      ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
    }
  }
  static mode_t modeOf(const fs::path& p) {
    // lstat reports on a link itself, not its target. The mask drops the file type but keeps the
    // sticky and set-id bits.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static constexpr const char* kVars[] = {"KELP_BRIDGE_CACHE_DIR", "XDG_CACHE_HOME", "HOME"};
  fs::path root_;
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(CacheDirectoryTest, ChoiceFollowsTheEnvironment) {
  using V = std::optional<std::string>;
  const std::string r = root_.string();
  const std::string tmpFallback = "/tmp/kelp-plugin-bridge-" + std::to_string(::geteuid());
  struct Row {
    V kelp, xdg, home;
    std::string expected;
  };
  // An explicit value wins even when empty, which yields an empty result, and its trailing slash
  // is kept. An empty or relative XDG_CACHE_HOME is passed over: "relative/cache" with HOME at
  // r/home gives r/home/.cache/kelp-plugin-bridge.
  const Row rows[] = {
      {r + "/explicit", r + "/xdg", r + "/home", r + "/explicit"},
      {r + "/with-slash/", std::nullopt, std::nullopt, r + "/with-slash/"},
      {"", r + "/xdg", r + "/home", ""},
      {std::nullopt, r + "/xdg", r + "/home", r + "/xdg/kelp-plugin-bridge"},
      {std::nullopt, "relative/cache", r + "/home", r + "/home/.cache/kelp-plugin-bridge"},
      {std::nullopt, "", r + "/home", r + "/home/.cache/kelp-plugin-bridge"},
      {std::nullopt, std::nullopt, r + "/home", r + "/home/.cache/kelp-plugin-bridge"},
      {std::nullopt, std::nullopt, "", tmpFallback},
      {std::nullopt, std::nullopt, std::nullopt, tmpFallback},
  };
  for (const Row& row : rows) {
    setVar("KELP_BRIDGE_CACHE_DIR", row.kelp);
    setVar("XDG_CACHE_HOME", row.xdg);
    setVar("HOME", row.home);
    const std::string dir = cacheDirectory();
    EXPECT_EQ(dir, row.expected);
    if (!dir.empty()) {
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
      EXPECT_TRUE(cacheDirectoryUsable(dir)) << dir;
    }
    // By now the folder exists, so this takes the path where nothing needs creating.
    EXPECT_EQ(cacheDirectory(), row.expected) << "second call";
  }
}

TEST_F(CacheDirectoryTest, MissingLevelsAreCreatedOwnerOnly) {
  const fs::path dir = root_ / "a" / "b" / "c";
  ::setenv("KELP_BRIDGE_CACHE_DIR", dir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
  EXPECT_EQ(cacheDirectory(), dir.string());
  for (const fs::path& level : {root_ / "a", root_ / "a" / "b", dir}) {
    EXPECT_EQ(modeOf(level), 0700u) << level;
  }
  // An existing folder keeps its mode.
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(cacheDirectory(), dir.string());
  EXPECT_EQ(modeOf(dir), 0755u);
}

TEST_F(CacheDirectoryTest, FoldersOthersCouldPlantFilesInAreUnusable) {
  const fs::path good = root_ / "good";
  fs::create_directory(good);
  ::chmod(good.c_str(), 0700);
  const fs::path link = root_ / "link";
  fs::create_symlink(good, link);
  const fs::path file = root_ / "file";
  std::fclose(std::fopen(file.c_str(), "w"));

  struct Row {
    std::string path;
    mode_t mode;  // 0 keeps it as it is
    bool usable;
  };
  // Write permission for group or others decides: 0755 passes, 0770 and 0702 fail, and the sticky
  // bit in 01777 does not help. A link is refused even with "/" or "/." after it, though a path
  // lookup would then follow it; plain "." parts in a real path are accepted.
  const Row rows[] = {
      {good.string(), 0700, true},
      {good.string() + "/", 0700, true},
      {good.string() + "//", 0700, true},
      {good.string(), 0755, true},
      {good.string(), 0777, false},
      {good.string(), 0770, false},
      {good.string(), 0702, false},
      {good.string(), 01777, false},
      {link.string(), 0700, false},
      {link.string() + "/", 0700, false},
      {link.string() + "/.", 0700, false},
      {link.string() + "/./", 0700, false},
      {(root_ / "." / "good" / ".").string(), 0700, true},
      {file.string(), 0, false},
      {(root_ / "missing").string(), 0, false},
      {"", 0, false},
      {"/tmp", 0, false},
  };
  for (const Row& row : rows) {
    // The mode goes to good, whatever path the row names, so the link rows point at a 0700 folder
    // and fail for being links alone.
    if (row.mode != 0) ::chmod(good.c_str(), row.mode);
    EXPECT_EQ(cacheDirectoryUsable(row.path), row.usable) << row.path << " mode " << std::oct << row.mode;
  }

  // Only root can give a folder away, so other users skip this check. Mode 0700 leaves ownership
  // as the sole ground for refusal.
  if (::geteuid() == 0) {
    ::chmod(good.c_str(), 0700);
    ASSERT_EQ(::chown(good.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(cacheDirectoryUsable(good.string())) << "owned by another user";
  }
}

// A folder named through a link that points to a folder others may write is
// judged by that real folder; and an opened folder stays the one in use after
// its name is given to another.
TEST_F(CacheDirectoryTest, TheRealFolderIsCheckedAndKeptOpen) {
  const fs::path open = root_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  // The folder holding the link is private, so the refusal can only come from the 0777 target.
  const fs::path viaLink = root_ / "via";
  fs::create_directory(viaLink);
  ::chmod(viaLink.c_str(), 0700);
  fs::create_symlink(open, viaLink / "link");
  EXPECT_EQ(openCacheDirectory((viaLink / "link" / ".").string()), "");

  const fs::path good = root_ / "good";
  fs::create_directory(good);
  ::chmod(good.c_str(), 0700);
  const std::string opened = openCacheDirectory(good.string());
  ASSERT_NE(opened, "");
  // The old folder lives on as "moved" while a new one takes its name; a file created through the
  // returned path must land in the old one.
  fs::rename(good, root_ / "moved");
  fs::create_directory(good);
  std::fclose(std::fopen((opened + "/file").c_str(), "w"));
  EXPECT_TRUE(fs::exists(root_ / "moved" / "file"));
  EXPECT_FALSE(fs::exists(good / "file"));
}

}  // namespace
}  // namespace kelp::bridge::platform
