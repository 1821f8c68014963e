// No child outlives its broker: the real broker executable is killed with
// SIGKILL while its scan and host children are stuck in a plug-in, and every
// one of them has to end; a host whose load has long been answered (its
// command thread gone) lives on while the broker does.

#include "bridge_client.h"
#include "broker_process.h"
#include "hung_plugin.h"
#include "fixtures/fixture_ids.h"
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
using testing::Clock;
using testing::RunningBroker;
using testing::TempDir;
namespace fx = fixtures;

// What /proc says of one process: its parent, its state letter, its arguments.
struct ProcInfo {
  pid_t parent = 0;
  char state = '?';
  std::vector<std::string> args;
};

bool readProc(pid_t pid, ProcInfo& info) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in parentheses may hold blanks; the fields after it do not.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  rest >> info.state >> info.parent;
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  info.args.clear();
  for (std::string arg; std::getline(cmdline, arg, '\0');) info.args.push_back(arg);
  return true;
}

// A zombie has ended; only its parent has still to collect it.
bool running(pid_t pid) {
  ProcInfo info;
  return readProc(pid, info) && info.state != 'Z' && info.state != 'X';
}

// The running children of parent started with the given mode option.
std::vector<pid_t> childrenInMode(pid_t parent, const std::string& mode) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    ProcInfo info;
    if (!readProc(pid, info) || info.parent != parent || info.state == 'Z') continue;
    if (info.args.size() >= 2 && info.args[1] == mode) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> waitForChildren(pid_t parent, const std::string& mode, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<pid_t> found = childrenInMode(parent, mode);
  while (found.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    found = childrenInMode(parent, mode);
  }
  return found;
}

// Those of pids still running once the deadline has passed (or none, as soon
// as all have ended).
std::vector<pid_t> survivors(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t p : pids)
      if (running(p)) left.push_back(p);
    if (left.empty() || Clock::now() >= deadline) return left;
    std::this_thread::sleep_for(20ms);
  }
}

// A broker over a folder of chosen test bundles.
class Bridge {
 public:
  explicit Bridge(const std::vector<std::string>& bundles) {
    ::signal(SIGPIPE, SIG_IGN);
    broker_ = std::make_unique<RunningBroker>(
        dir_ / "cache", std::vector<std::string>{"--vst3-path", testing::linkTestBundles(dir_, bundles)});
  }
  // Whatever a failed test left running is stopped here, so that it cannot
  // hold the broker's standard error open (and the test's reader with it).
  ~Bridge() {
    for (pid_t p : leftovers_) ::kill(p, SIGKILL);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  RunningBroker& broker() { return *broker_; }
  pid_t pid() { return broker_->process().pid(); }
  void killBroker() {
    ::kill(pid(), SIGKILL);
    broker_->process().wait();
  }
  void leaveBehind(const std::vector<pid_t>& pids) { leftovers_.insert(leftovers_.end(), pids.begin(), pids.end()); }

 private:
  TempDir dir_;
  std::unique_ptr<RunningBroker> broker_;
  std::vector<pid_t> leftovers_;
};

// Connects, scans and loads the plug-in uid: its instance id and the one host child.
void loadOne(Bridge& bridge, BridgeClient& peer, const std::string& uid, std::uint32_t& id, std::vector<pid_t>& hosts) {
  ASSERT_TRUE(bridge.broker().connect(peer));
  ASSERT_EQ(peer.call({{"cmd", "scan"}}, 60s).value("ok", false), true);
  const Json loaded = peer.call({{"cmd", "load"}, {"plugin", {{"format", "vst3"}, {"uid", uid}}}});
  ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
  id = loaded["instance"].get<std::uint32_t>();
  hosts = childrenInMode(bridge.pid(), "--host");
  ASSERT_EQ(hosts.size(), 1U);
}

constexpr auto kChildLimit = 20s;
// Far below the scan's own time-out for a module and the host's own grace
// once its input ends: only the tie to the broker ends the children this soon.
constexpr auto kEndLimit = 4s;

TEST(Orphans, AScanChildStuckInAModuleEndsWhenTheBrokerIsKilled) {
  Bridge bridge({fx::kHangOnLoadBundle});
  BridgeClient peer;
  ASSERT_TRUE(bridge.broker().connect(peer));
  peer.send({{"cmd", "scan"}});
  const std::vector<pid_t> scans = waitForChildren(bridge.pid(), "--scan-vst3", kChildLimit);
  ASSERT_FALSE(scans.empty()) << "no scan child was started";
  bridge.leaveBehind(scans);
  bridge.killBroker();
  EXPECT_TRUE(survivors(scans, kEndLimit).empty()) << "a scan child outlived its broker";
}

TEST(Orphans, AHostWhosePluginHangsEndsWhenTheBrokerIsKilled) {
  Bridge bridge({fx::kHangOnRequestBundle});
  BridgeClient peer;
  std::uint32_t id = 0;
  std::vector<pid_t> hosts;
  ASSERT_NO_FATAL_FAILURE(loadOne(bridge, peer, fx::kHangOnRequestUid, id, hosts));
  bridge.leaveBehind(hosts);
  // The hang holds the plug-in lock on the host's main thread; a block sent
  // after it leaves the host's reader waiting for that lock too, so nothing in
  // the host reads its input any more.
  ASSERT_TRUE(testing::hangPlugin(peer, id)) << "the plug-in never hung";
  bridge.killBroker();
  EXPECT_TRUE(survivors(hosts, kEndLimit).empty()) << "a host outlived its broker";
}

TEST(Orphans, AHostLivesOnAfterTheCommandThatStartedItWhileTheBrokerLives) {
  Bridge bridge({fx::kEffectsBundle});
  BridgeClient peer;
  std::uint32_t id = 0;
  std::vector<pid_t> hosts;
  ASSERT_NO_FATAL_FAILURE(loadOne(bridge, peer, fx::kGainUid, id, hosts));
  // The load was answered, so the thread that ran it has ended; a tie to that
  // thread rather than to the broker would show within this time.
  EXPECT_EQ(survivors(hosts, 2s), hosts);
  const Json params = peer.call({{"cmd", "params"}, {"instance", id}});
  EXPECT_EQ(params.value("ok", false), true) << params.dump();
  EXPECT_TRUE(running(hosts.front()));
  // And it still ends with the broker.
  bridge.killBroker();
  EXPECT_TRUE(survivors(hosts, kEndLimit).empty());
}

// A child whose broker died before it could look (it names a process that is
// not its parent) ends at once, before the module that would hang it is read;
// one started by hand, without the variable, scans as before.
TEST(Orphans, AChildWhoseBrokerIsAlreadyGoneEndsBeforeLoadingAnything) {
  const std::string hanging = std::string(KELP_TEST_VST3_DIR) + "/" + fx::kHangOnLoadBundle + ".vst3";
  testing::TestProcess orphan({KELP_BRIDGE_EXE, "--scan-vst3", hanging},
                              {testing::Stream::Pipe,
                               testing::Stream::Pipe,
                               testing::Stream::Inherit,
                               false,
                               {{platform::kParentPidVariable, std::to_string(::getppid())}}});
  ASSERT_TRUE(orphan.started());
  EXPECT_EQ(orphan.wait(kEndLimit), 0);
  char byte = 0;
  EXPECT_EQ(::read(orphan.out(), &byte, 1), 0) << "the orphan sent a report";

  const std::string gain = std::string(KELP_TEST_VST3_DIR) + "/" + fx::kEffectsBundle + ".vst3";
  testing::TestProcess byHand({KELP_BRIDGE_EXE, "--scan-vst3", gain}, {testing::Stream::Pipe,
                                                                       testing::Stream::Pipe,
                                                                       testing::Stream::Inherit,
                                                                       false,
                                                                       {{platform::kParentPidVariable, std::nullopt}}});
  ASSERT_TRUE(byHand.started());
  byHand.closeStdin();
  EXPECT_EQ(byHand.wait(kChildLimit), 0);
  EXPECT_GT(::read(byHand.out(), &byte, 1), 0) << "no report from a scan started by hand";
}

}  // namespace
}  // namespace kelp::bridge
