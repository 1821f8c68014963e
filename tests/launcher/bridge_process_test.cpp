#include "launcher/bridge_process.h"

#include "broker/broker_process.h"
#include "test_process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace kelp::bridge::testing {
namespace {

using namespace std::chrono_literals;

// The launcher blocks the signals it reads through a signalfd, and ignores
// SIGPIPE; what it starts must get neither, and must run in a group of its
// own, away from the terminal's Ctrl-C.
TEST(BridgeProcess, StartsWithDefaultSignalsInAGroupOfItsOwn) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&blocked, s);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);

  std::string error;
  const BridgeProcess child =
      startBridge({"/bin/sh", "-c",
                   "grep -E '^Sig(Blk|Ign):' /proc/self/status; cut -d' ' -f5 /proc/self/stat; read x; echo got $x"},
                  error);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(child.pid, 0) << error;

  std::string out;
  readUntil(
      child.output, out, [](const std::string& b) { return std::count(b.begin(), b.end(), '\n') >= 3; }, 10s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("SigBlk:\\s*([0-9a-f]+)\\nSigIgn:\\s*([0-9a-f]+)\\n([0-9]+)\\n")))
      << out;
  const unsigned long long blockedMask = std::stoull(m[1], nullptr, 16);
  const unsigned long long ignoredMask = std::stoull(m[2], nullptr, 16);
  EXPECT_EQ(blockedMask, 0u);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) EXPECT_EQ(ignoredMask & (1ull << (s - 1)), 0u) << s;
  EXPECT_EQ(std::stoi(m[3]), child.pid) << "its process group";
  EXPECT_NE(std::stoi(m[3]), ::getpgrp());

  // Its input is the pipe we hold; nothing else holds it open.
  ASSERT_EQ(::write(child.input, "hello\n", 6), 6);
  readUntil(
      child.output, out, [](const std::string& b) { return b.find("got hello\n") != std::string::npos; }, 10s);
  EXPECT_NE(out.find("got hello\n"), std::string::npos) << out;
  ::close(child.input);
  ::close(child.output);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BridgeProcess, AProgramThatCannotStartIsSaid) {
  std::string error;
  EXPECT_EQ(startBridge({"/no/such/bridge"}, error).pid, -1);
  EXPECT_EQ(error, "could not start /no/such/bridge: No such file or directory");
  EXPECT_EQ(startOpener("no-such-browser-anywhere", "http://x/", error), -1);
  EXPECT_EQ(error, "could not start no-such-browser-anywhere: No such file or directory");
}

// The URL reaches the browser as one argument, byte for byte: nothing in it
// is read by a shell, and the browser's input is not ours.
TEST(BridgeProcess, TheOpenerGetsTheUrlAsOneArgument) {
  TempDir dir;
  const std::string script = dir / "browser.sh";
  const std::string record = dir / "args";
  std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$1\"; cat; } > '" << record << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string url = "http://localhost:5173/?a=1&b=$(touch " + dir.path() + "/x)`touch " + dir.path() +
                          "/y`;touch z' \"q\" *#kelp-bridge=1:t";
  std::string error;
  const pid_t pid = startOpener(script, url, error);
  ASSERT_GT(pid, 0) << error;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(record);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1\n" + url + "\n") << "one argument, as given, and an empty input";
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "y"));
}

}  // namespace
}  // namespace kelp::bridge::testing
