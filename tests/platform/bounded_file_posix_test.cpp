/*
 * Checks how a bounded read classifies a path and whether an address-space cap really stops
 * allocation. The read tests build real files, links and a FIFO in a temporary folder, then
 * compare both the result and the output text with a limit of 10 bytes. The cap test forks, lets
 * the child limit itself, and gets the verdict back through the exit status.
 */
#include "platform/bounded_file.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelp::bridge::platform {
namespace {

namespace fs = std::filesystem;

struct Folder : testing::TempFolder {
  Folder() : TempFolder("kelp-bounded") {}
};

TEST(BoundedFile, ReadsOnlyRegularFilesUpToTheLimitWithoutBlocking) {
  const Folder dir;
  const fs::path file = dir.path / "data.ttl";
  // The temporary stream closes at the end of this statement, so all ten bytes are on disk before
  // any read.
  std::ofstream(file) << "0123456789";
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = dir.path / "large";
  std::ofstream(large).close();
  fs::resize_file(large, 11);  // one byte past the limit, no data written
  fs::create_symlink(file, dir.path / "to-file");
  fs::create_symlink(fifo, dir.path / "to-fifo");
  fs::create_symlink("/dev/urandom", dir.path / "to-urandom");
  // The target is never created, so following this link must give the same result as a name that
  // does not exist.
  fs::create_symlink(dir.path / "gone", dir.path / "dangling");

  struct Case {
    fs::path path;
    BoundedRead expected;
    std::string text;
  } cases[] = {
      {file, BoundedRead::Read, "0123456789"},  // exactly the limit
      {dir.path / "to-file", BoundedRead::Read, "0123456789"},
      {large, BoundedRead::TooLarge, ""},
      {fifo, BoundedRead::NotRegular, ""},  // no writer: a blocking open would wait for good
      {dir.path / "to-fifo", BoundedRead::NotRegular, ""},
      {"/dev/urandom", BoundedRead::NotRegular, ""},
      {dir.path / "to-urandom", BoundedRead::NotRegular, ""},
      {"/dev/zero", BoundedRead::NotRegular, ""},
      {dir.path, BoundedRead::NotRegular, ""},
      {dir.path / "dangling", BoundedRead::Missing, ""},
      {dir.path / "missing", BoundedRead::Missing, ""},
  };
  for (const Case& c : cases) {
    // Starts non-empty so that a failed read which leaves old text in place is caught: every
    // failing case expects an empty string.
    std::string text = "left over";
    EXPECT_EQ(readBoundedFile(c.path, 10, text), c.expected) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
  }
}

TEST(BoundedFile, AFileThatCannotBeOpenedIsUnreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  const Folder dir;
  const fs::path file = dir.path / "locked.ttl";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::none);
  std::string text;
  EXPECT_EQ(readBoundedFile(file, 10, text), BoundedRead::Unreadable);
}

// In a child of the test: the cap is the process's, and stays.
TEST(BoundedFile, TheAddressSpaceCapStopsALargeAllocation) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr std::uint64_t kCap = std::uint64_t{512} << 20;
    // The child reports by exit code, as a failed expectation here would not reach the parent: 2
    // means the cap was refused, 3 a different limit, 4 an allocation that succeeded. _exit also
    // skips the exit handlers and stream buffers copied from the parent.
    if (!limitAddressSpace(kCap)) ::_exit(2);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (limit.rlim_cur != kCap) ::_exit(3);
    // A gigabyte: more than the whole cap.
    void* big = std::malloc(std::size_t{1} << 30);
    ::_exit(big == nullptr ? 0 : 4);
#else
    ::_exit(0);
#endif
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code is meaningful only after a normal exit, so death by signal must fail first.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelp::bridge::platform
