/*
 * Checks, on the real file system and with real processes, how a private runtime folder is opened
 * and what is kept in it: a JSON record of a bridge's port, token, pid and origins, and a lock
 * file. openRuntimeDirectory comes first, because the path it returns is what the record functions
 * and RuntimeLock take; an empty path is a refusal, with the cause in why. Each fixture test has a
 * temporary root of its own in place of XDG_RUNTIME_DIR. Children are forked where an ended
 * process or a second lock holder is needed.
 */
#include "launcher/runtime_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// Only the root is made here, so that each test decides what stands at folder() before the first
// open.
class RuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelp-runtime-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the template is a writable string and
    // becomes root_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, since entries can only be removed from a directory we may
    // write and search. The error_code overloads keep a failed clean-up from throwing.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string folder() const { return root_ + "/kelp-plugin-bridge"; }
  // lstat gives a link's own mode, not its target's. A failed call yields 07777, which no test
  // here expects, so a missing path fails the comparison.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  }

  std::string root_;
};

RuntimeRecord sampleRecord(int pid) {
  return {41234, "0123456789abcdef", pid, {"https://kelp-plugin-bridge.example", "http://localhost:5173"}};
}

TEST_F(RuntimeFolder, IsMadePrivateAndTheFileReadableByUsAlone) {
  std::string why;
  const std::string dir = openRuntimeDirectory(root_.c_str(), why);
  ASSERT_FALSE(dir.empty()) << why;
  EXPECT_EQ(modeOf(folder()), 0700u);
  const mode_t old = ::umask(0);  // a lax umask must not widen the file
  // The result is asserted only after the old umask is back: the umask belongs to the whole
  // process, and an ASSERT returning early would leave it at 0.
  const bool written = writeRuntimeRecord(dir, sampleRecord(4242));
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(modeOf(folder() + "/" + kRuntimeFileName), 0600u);
  const auto back = readRuntimeRecord(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 41234);
  EXPECT_EQ(back->token, "0123456789abcdef");
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->origins, sampleRecord(0).origins);
  std::ifstream in(folder() + "/" + kRuntimeFileName);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Pins the exact bytes: keys in alphabetical order, no spaces, one newline at the end.
  EXPECT_EQ(text,
            R"({"origins":["https://kelp-plugin-bridge.example","http://localhost:5173"],"pid":4242,"port":41234,)"
            R"("token":"0123456789abcdef"})"
            "\n");
}

TEST_F(RuntimeFolder, AWiderFolderOfOursIsNarrowedToOwnerOnly) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; under 077 the folder would start at 0700 and nothing would
  // be narrowed. 0755 lets others read but not write, so it is corrected, not refused.
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  std::string why;
  EXPECT_FALSE(openRuntimeDirectory(root_.c_str(), why).empty()) << why;
  EXPECT_EQ(modeOf(folder()), 0700u);
}

TEST_F(RuntimeFolder, RefusesFoldersOthersCanWriteLinksAndNoRuntimeDir) {
  std::string why;
  // A null pointer is what getenv returns for an unset variable.
  EXPECT_EQ(openRuntimeDirectory(nullptr, why), "");
  EXPECT_NE(why.find("XDG_RUNTIME_DIR"), std::string::npos) << why;
  EXPECT_EQ(openRuntimeDirectory("relative/dir", why), "");
  EXPECT_NE(why.find("XDG_RUNTIME_DIR"), std::string::npos) << why;

  // Write permission for the group alone, for others alone, and for both: each is enough for a
  // refusal.
  for (const mode_t mode : {0770, 0702, 0777}) {
    ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder().c_str(), mode), 0);
    // Emptied so that the sentence of an earlier refusal cannot satisfy the search below.
    why.clear();
    EXPECT_EQ(openRuntimeDirectory(root_.c_str(), why), "") << std::oct << mode;
    EXPECT_NE(why.find("only we can write"), std::string::npos) << why;
    EXPECT_EQ(modeOf(folder()), mode) << "a folder others could write is left as it is";
    ASSERT_EQ(::rmdir(folder().c_str()), 0);
  }
  // A link to a private folder is still a link: whoever made it can move it.
  ASSERT_EQ(::mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), folder().c_str()), 0);
  EXPECT_EQ(openRuntimeDirectory(root_.c_str(), why), "");
}

// Another user's folder needs a second user; as root we can make one.
TEST_F(RuntimeFolder, RefusesAFolderAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // The mode is a proper 0700, so the owner alone has to cause the refusal.
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_EQ(openRuntimeDirectory(root_.c_str(), why), "");
  EXPECT_NE(why.find("only we can write"), std::string::npos) << why;
}

TEST_F(RuntimeFolder, ARecordThatCannotBeTrustedIsNone) {
  std::string why;
  const std::string dir = openRuntimeDirectory(root_.c_str(), why);
  ASSERT_FALSE(dir.empty()) << why;
  const std::string file = folder() + "/" + kRuntimeFileName;
  EXPECT_FALSE(readRuntimeRecord(dir)) << "no file";

  // Unlinking first gives each text a new file, with no mode left from the last one. chmod follows
  // because the stream creates the file under the umask.
  const auto put = [&](const std::string& text, mode_t mode) {
    ::unlink(file.c_str());
    // The temporary stream ends with this statement, so the text is flushed and the file closed
    // before anyone reads it.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  };
  const std::string good = R"({"origins":["http://localhost:5173"],"pid":4242,"port":41234,"token":"abc"})";
  put(good, 0600);
  // Shows that the text itself is accepted, so the later refusals of it come from the mode or the
  // link.
  EXPECT_TRUE(readRuntimeRecord(dir));
  put(good, 0644);
  EXPECT_FALSE(readRuntimeRecord(dir)) << "readable by others";
  // The first three are no complete object. The others parse, but a field is missing, of the wrong
  // type, empty or out of range: 70000 is above the highest port, 65535, and a negative pid would
  // mean a process group to kill().
  for (const char* bad : {"", "{", "[]", R"({"pid":4242,"port":41234,"token":"abc"})",
                          R"({"origins":["x"],"pid":"4242","port":41234,"token":"abc"})",
                          R"({"origins":["x"],"pid":4242,"port":0,"token":"abc"})",
                          R"({"origins":["x"],"pid":4242,"port":70000,"token":"abc"})",
                          R"({"origins":["x"],"pid":1,"port":41234,"token":"abc"})",
                          R"({"origins":["x"],"pid":-5,"port":41234,"token":"abc"})",
                          R"({"origins":[7],"pid":4242,"port":41234,"token":"abc"})",
                          R"({"origins":["x"],"pid":4242,"port":41234,"token":""})"}) {
    put(bad, 0600);
    EXPECT_FALSE(readRuntimeRecord(dir)) << bad;
  }
  ::unlink(file.c_str());
  const std::string target = root_ + "/planted.json";
  std::ofstream(target) << good;
  ::chmod(target.c_str(), 0600);
  // The target holds the good text with mode 0600, so a reader that followed the link would accept
  // it.
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  EXPECT_FALSE(readRuntimeRecord(dir)) << "a link";
}

TEST_F(RuntimeFolder, RemovalLeavesAnotherBridgesRecord) {
  std::string why;
  const std::string dir = openRuntimeDirectory(root_.c_str(), why);
  ASSERT_FALSE(dir.empty()) << why;
  ASSERT_TRUE(writeRuntimeRecord(dir, sampleRecord(5000)));
  // 4999 is not the pid in the file, so nothing is removed: a bridge that ends late cannot take
  // away its successor's record.
  removeRuntimeRecord(dir, 4999);
  EXPECT_TRUE(readRuntimeRecord(dir)) << "the record of a later bridge stays";
  removeRuntimeRecord(dir, 5000);
  EXPECT_FALSE(readRuntimeRecord(dir));
  // A file that is refused also reads as no record, so its absence is checked separately.
  EXPECT_FALSE(fs::exists(folder() + "/" + kRuntimeFileName));
}

TEST(ProcessAlive, RunningEndedAndZombie) {
  EXPECT_TRUE(processAlive(static_cast<int>(::getpid())));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(1)) << "never a bridge of ours";
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output the child copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Ended but not reaped: the id still answers kill(), yet nothing runs.
  siginfo_t info{};
  // WNOWAIT waits for the child's end but leaves it a zombie, so the next check cannot run too
  // early; the waitpid after it reaps the child.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processAlive(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(processAlive(child));
}

TEST_F(RuntimeFolder, TheLockIsExclusive) {
  std::string why;
  const std::string dir = openRuntimeDirectory(root_.c_str(), why);
  ASSERT_FALSE(dir.empty()) << why;
  RuntimeLock lock(dir);
  ASSERT_TRUE(lock.held());
  // flock belongs to the open file: a second open in a child must wait.
  const pid_t child = ::fork();
  if (child == 0) {
    // LOCK_NB turns waiting into an immediate failure. Exit status 0 means the lock was refused; a
    // failed open gives 1, so a missing lock file is not mistaken for a held lock.
    const int fd = ::open((dir + "/launch.lock").c_str(), O_RDWR);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a second lock was granted while the first was held";
  lock.release();
  EXPECT_FALSE(lock.held());
  const pid_t after = ::fork();
  if (after == 0) {
    // The opposite of the first child: status 0 now means the lock was granted. It ends with this
    // child.
    const int fd = ::open((dir + "/launch.lock").c_str(), O_RDWR);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(after, &status, 0), after);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock was not given up";
}

// A lock another holder keeps is given up on after the wait; one it lets go
// of within the wait is taken.
TEST_F(RuntimeFolder, TheLockIsWaitedForOnlyUntilItsTimeOut) {
  std::string why;
  const std::string dir = openRuntimeDirectory(root_.c_str(), why);
  ASSERT_FALSE(dir.empty()) << why;
  // With no wait at all, a free lock is still taken. The pointer lets another thread end the hold
  // later by destroying it.
  auto first = std::make_unique<RuntimeLock>(dir, 0ms);
  ASSERT_TRUE(first->held());
  // Two opens of one file conflict under flock even within a process, so no child is needed here.
  const RuntimeLock late(dir, 100ms);
  EXPECT_FALSE(late.held());
  EXPECT_TRUE(late.timedOut());

  // The holder lets go once the waiter has found the lock taken.
  std::promise<void> waiting;
  std::thread holder([&] {
    waiting.get_future().wait();
    first.reset();
  });
  // The callback runs once the lock is found taken, and only then does holder destroy first, so
  // this constructor has to wait and then succeed. A second call would make set_value throw. The
  // 60s are an upper bound, not a delay.
  const RuntimeLock patient(dir, 60s, [&] { waiting.set_value(); });
  holder.join();
  EXPECT_TRUE(patient.held());
  EXPECT_FALSE(patient.timedOut());
}

}  // namespace
}  // namespace kelp::bridge
