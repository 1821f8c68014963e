#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelp::bridge::platform {
namespace {

namespace fs = std::filesystem;

class ChildProcessTest : public ::testing::Test {
 protected:
  // The broker ignores SIGPIPE in main(); so must a process that writes to dead children.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

std::unique_ptr<Child> spawnOrFail(const std::vector<std::string>& argv) {
  std::string error;
  auto child = spawn(argv, error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

std::unique_ptr<Child> sh(const std::string& script) { return spawnOrFail({"/bin/sh", "-c", script}); }

std::string readAll(Child& child) {
  std::string out;
  char buf[4096];
  while (std::uint64_t n = child.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

std::set<int> openFds(const std::string& procDir) {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator(procDir)) fds.insert(std::stoi(e.path().filename()));
  return fds;
}

// Our descriptors that any child inherits (not close-on-exec), as the test runner left them.
std::set<int> inheritableFds() {
  std::set<int> fds;
  for (int fd : openFds("/proc/self/fd")) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  fds.insert({0, 1, 2});
  return fds;
}

TEST_F(ChildProcessTest, PipesCarryDataBothWaysAndStderrIsShared) {
  // Our standard error is a pipe while the child starts, so we can see what it inherits.
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const int savedStderr = ::dup(2);
  ::dup2(err[1], 2);
  auto child = sh("read line; echo \"got $line\"; echo diag >&2; exit 0");
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  ::close(err[1]);
  ASSERT_NE(child, nullptr);
  EXPECT_GT(child->pid(), 0);
  EXPECT_TRUE(child->write("", 0));
  const std::string line = "hello\n";
  ASSERT_TRUE(child->write(line.data(), line.size()));
  EXPECT_EQ(readAll(*child), "got hello\n");
  EXPECT_EQ(child->wait(), 0);
  char buf[64];
  const ssize_t n = ::read(err[0], buf, sizeof buf);
  ::close(err[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "diag\n");
}

TEST_F(ChildProcessTest, WorksWhenOurOwnStandardStreamsAreClosed) {
  // New pipe ends then take descriptors 0 and 1, which the child's own
  // standard streams are about to replace.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    std::string error;
    auto child = spawn({"/bin/sh", "-c", "read line; echo \"got $line\""}, error);
    if (!child) ::_exit(2);
    const std::string line = "x\n";
    if (!child->write(line.data(), line.size())) ::_exit(3);
    std::string out;
    char buf[64];
    while (std::uint64_t n = child->read(buf, sizeof buf)) out.append(buf, n);
    ::_exit(out == "got x\n" && child->wait() == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ChildProcessTest, LargeTransferThroughCatArrivesWhole) {
  auto child = spawnOrFail({"/bin/cat"});
  ASSERT_NE(child, nullptr);
  // Far beyond a pipe's buffer, so writes are partial and block until we read.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::thread writer([&] { EXPECT_TRUE(child->write(data.data(), data.size())); });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    const std::uint64_t n = child->read(buf, sizeof buf);
    ASSERT_GT(n, 0u);
    got.append(buf, n);
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(ChildProcessTest, ExitCodesFollowTheConvention) {
  struct Row {
    const char* script;
    std::int32_t code;
  };
  const Row rows[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -SIGTERM}, {"kill -SEGV $$", -SIGSEGV},
  };
  for (const Row& row : rows) {
    auto child = sh(row.script);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->wait(), row.code) << row.script;
    EXPECT_EQ(child->wait(), row.code) << "second wait of " << row.script;
    child->kill();  // reaped: must not signal whatever now has that id
    EXPECT_EQ(child->wait(), row.code);
  }
  EXPECT_EQ(exitCodeFromStatus(0x137f), -1);  // a "stopped by SIGSTOP" status
}

TEST_F(ChildProcessTest, KillFromAnotherThreadEndsABlockedReadAndWait) {
  auto child = spawnOrFail({"/bin/cat"});
  ASSERT_NE(child, nullptr);
  std::atomic<std::uint64_t> readResult{99};
  std::atomic<std::int32_t> waitResult{99};
  std::thread reader([&] {
    char buf[64];
    readResult = child->read(buf, sizeof buf);
  });
  std::thread waiter([&] { waitResult = child->wait(); });
  child->kill();  // must not block behind the waiting thread
  reader.join();
  waiter.join();
  EXPECT_EQ(readResult.load(), 0u);
  EXPECT_EQ(waitResult.load(), -SIGKILL);
  EXPECT_EQ(child->wait(), -SIGKILL);
}

TEST_F(ChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  auto child = spawnOrFail({"/bin/cat"});
  ASSERT_NE(child, nullptr);
  const pid_t pid = child->pid();
  child.reset();
  // Reaped, not a zombie: the id no longer names any process of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildProcessTest, WritingToAChildThatExitedFailsWithoutKillingUs) {
  auto child = sh("exit 0");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->wait(), 0);
  const std::string msg(100000, 'x');
  EXPECT_FALSE(child->write(msg.data(), msg.size()));
  char buf[16];
  EXPECT_EQ(child->read(buf, sizeof buf), 0u);
}

// A child that never reads: tryWrite fills the pipe and then takes nothing,
// without waiting; the child's own standard input is not made non-blocking.
TEST_F(ChildProcessTest, TryWriteTakesWhatFitsAndNeverWaits) {
  auto child = spawnOrFail({"/usr/bin/python3", "-c",
                            "import fcntl, os, sys, time\n"
                            "print(fcntl.fcntl(0, fcntl.F_GETFL) & os.O_NONBLOCK, flush=True)\n"
                            "time.sleep(60)"});
  ASSERT_NE(child, nullptr);
  char flag[8] = {};
  ASSERT_GT(child->read(flag, sizeof flag), 0u);
  EXPECT_EQ(flag[0], '0') << "the child's end of its input must stay blocking";

  const std::string head(5, 'h');
  const std::string body(300000, 'b');
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t first = child->tryWrite(head.data(), head.size(), body.data(), body.size());
  EXPECT_GT(first, static_cast<std::int64_t>(head.size())) << "an empty pipe takes the head and some of the body";
  EXPECT_LT(first, static_cast<std::int64_t>(head.size() + body.size())) << "no pipe holds 300 KB";
  EXPECT_EQ(child->tryWrite(body.data(), body.size(), nullptr, 0), 0) << "a full pipe takes nothing";
  EXPECT_EQ(child->tryWrite(nullptr, 0, nullptr, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "tryWrite waited";

  child->kill();
  EXPECT_EQ(child->wait(), -SIGKILL);
  EXPECT_EQ(child->tryWrite(head.data(), head.size(), nullptr, 0), -1) << "a child that has gone";
}

// The piece boundary is where a partial write is most easily got wrong:
// every split of head and body arrives whole and in order through cat.
TEST_F(ChildProcessTest, TryWriteThenWriteKeepsTheBytesInOrder) {
  auto child = spawnOrFail({"/bin/cat"});
  ASSERT_NE(child, nullptr);
  std::string expected;
  for (int round = 0; round < 40; ++round) {
    expected += std::string(static_cast<std::size_t>(1 + round * 997 % 70000), static_cast<char>('a' + round % 26));
    expected += std::string(static_cast<std::size_t>(round * 7919 % 90000), static_cast<char>('A' + round % 26));
  }
  std::thread writer([&] {
    std::size_t at = 0;
    for (int round = 0; round < 40; ++round) {
      const auto headSize = static_cast<std::size_t>(1 + round * 997 % 70000);
      const auto bodySize = static_cast<std::size_t>(round * 7919 % 90000);
      const char* head = expected.data() + at;
      const std::int64_t n = child->tryWrite(head, headSize, head + headSize, bodySize);
      EXPECT_GE(n, 0);
      // What the pipe did not take goes out by the blocking write.
      const auto done = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
      EXPECT_TRUE(child->write(head + done, headSize + bodySize - done));
      at += headSize + bodySize;
    }
  });
  std::string got;
  char buf[65536];
  while (got.size() < expected.size()) {
    const std::uint64_t n = child->read(buf, sizeof buf);
    if (n == 0) break;
    got.append(buf, n);
  }
  writer.join();
  EXPECT_TRUE(got == expected);
}

TEST_F(ChildProcessTest, MissingProgramFailsWithSystemTextAndLeaksNothing) {
  const std::set<int> before = openFds("/proc/self/fd");
  std::string error;
  auto child = spawn({"/nonexistent/kelp-host", "--host"}, error);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(error, "could not start the plugin host: " + std::generic_category().message(ENOENT));
  EXPECT_EQ(openFds("/proc/self/fd"), before);

  error.clear();
  EXPECT_EQ(spawn({}, error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(ChildProcessTest, ProgramIsNotLookedUpInPath) {
  std::string error;
  EXPECT_EQ(spawn({"sh", "-c", "exit 0"}, error), nullptr);
  EXPECT_NE(error.find("could not start the plugin host: "), std::string::npos);
}

TEST_F(ChildProcessTest, ConcurrentSpawnsNeverLeakPipeEndsIntoOtherChildren) {
  const std::set<int> expected = inheritableFds();
  constexpr int kThreads = 12;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string error;
        auto child = spawn({"/bin/cat"}, error);
        if (!child) {
          ADD_FAILURE() << error;
          ++failures;
          return;
        }
        const std::string ping = "ping " + std::to_string(t) + "\n";
        std::string echoed;
        char buf[64];
        if (child->write(ping.data(), ping.size())) {
          while (echoed.size() < ping.size()) {
            const std::uint64_t n = child->read(buf, sizeof buf);
            if (n == 0) break;
            echoed.append(buf, n);
          }
        }
        if (echoed != ping) {
          ADD_FAILURE() << "echo of thread " << t << " was '" << echoed << "'";
          ++failures;
        }
        // After the echo cat is past its start-up (which opens files of its
        // own) and waits in read(): what it holds now is what it inherited.
        const std::string dir = "/proc/" + std::to_string(child->pid()) + "/fd";
        const std::set<int> fds = openFds(dir);
        if (fds != expected) {
          std::string list;
          for (int fd : fds) {
            std::error_code ec;
            list += " " + std::to_string(fd) + "->" + fs::read_symlink(dir + "/" + std::to_string(fd), ec).string();
          }
          ADD_FAILURE() << "child of thread " << t << " holds" << list;
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ChildProcessTest, StartsTheBridgeExecutable) {
  auto child = spawnOrFail({KELP_BRIDGE_EXE, "--version"});
  ASSERT_NE(child, nullptr);
  const std::string out = readAll(*child);
  EXPECT_EQ(out.rfind("{\"version\":", 0), 0u) << out;
  EXPECT_EQ(child->wait(), 0);
}

// The child learns who started it, also when we were ourselves started with
// the variable set (by a broker of our own, say): then it names us, not ours.
TEST_F(ChildProcessTest, TheChildsEnvironmentNamesUsAsItsParent) {
  const char* inherited = std::getenv(kParentPidVariable);
  const std::string saved = inherited != nullptr ? inherited : "";
  for (const bool preset : {false, true}) {
    if (preset) ::setenv(kParentPidVariable, "1", 1);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
    auto child = sh(std::string("env | grep -c '^") + kParentPidVariable + "='; printenv " + kParentPidVariable);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(readAll(*child), "1\n" + std::to_string(::getpid()) + "\n") << "preset " << preset;
    EXPECT_EQ(child->wait(), 0);
  }
  if (inherited != nullptr) {
    ::setenv(kParentPidVariable, saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
  } else {
    ::unsetenv(kParentPidVariable);  // NOLINT(concurrency-mt-unsafe): this test runs no other thread
  }
}

}  // namespace
}  // namespace kelp::bridge::platform
