#include "broker/broker.h"

#include "bridge_client.h"
#include "broker_process.h"
#include "formats/failure.h"
#include "formats/json_read.h"
#include "formats/protocol.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <thread>

namespace kelp::bridge {
namespace {

namespace fs = std::filesystem;

// A broker that scans only the two-class test module, linked into dir.
BrokerOptions multiClassOptions(const testing::TempDir& dir) {
  fs::create_directories(dir / "bundles");
  fs::create_directory_symlink(std::string(KELP_TEST_VST3_DIR) + "/KelpMultiClass.vst3",
                               dir / "bundles/KelpMultiClass.vst3");
  BrokerOptions o;
  o.executable = KELP_BRIDGE_EXE;
  o.scanSystemPlugins = false;
  o.formatPaths["vst3"] = {dir / "bundles"};
  return o;
}

TEST(Broker, LoadRequestsAreCheckedAgainstTheCatalogue) {
  testing::TempDir dir;
  BrokerOptions o = multiClassOptions(dir);
  Broker broker(o, "");
  const Json scanned = broker.scan(false, {});
  ASSERT_EQ(scanned["plugins"].size(), 2u) << scanned;
  const Json known = scanned["plugins"][0];

  struct Case {
    Json request;
    Json reply;
  } cases[] = {
      {Json::array(), {{"ok", false}, {"error", "Choose a plugin to load."}, {"code", kCodeBadRequest}}},
      {Json::object(), {{"ok", false}, {"error", "Choose a plugin to load."}, {"code", kCodeBadRequest}}},
      {{{"plugin", Json::array({known})}},
       {{"ok", false}, {"error", "Choose a plugin to load."}, {"code", kCodeBadRequest}}},
      // No scan could list a plug-in of a format this build does not host,
      // nor a uid of the wrong form: the client is told so, not sent to scan.
      {{{"plugin", {{"uid", known["uid"]}}}},
       failureReply(kCodeUnavailable, "This plugin format is not supported on this system.")},
      {{{"plugin", {{"format", "au"}, {"uid", known["uid"]}}}},
       failureReply(kCodeUnavailable, "This plugin format is not supported on this system.")},
      {{{"plugin", {{"format", "vst3"}, {"uid", "4B454C5054455354010100000000000"}}}},
       failureReply(kCodeBadRequest, "The plugin id is not valid.")},
      {{{"plugin", {{"format", "vst3"}, {"uid", "00000000000000000000000000000000"}}}},
       {{"ok", false},
        {"error", "This plugin is not installed on this computer."},
        {"code", kCodeNotInstalled},
        {"missing", true}}},
  };
  for (const auto& c : cases) {
    Json reply;
    EXPECT_EQ(broker.createInstance(c.request, nullptr, reply), nullptr) << c.request;
    EXPECT_EQ(reply, c.reply) << c.request;
  }
  Json reply;
  EXPECT_EQ(broker.createInstance({{"plugin", {{"format", "vst3"}, {"uid", known["uid"]}, {"name", "ignored"}}}},
                                  nullptr, reply),
            nullptr);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_FALSE(reply.contains("missing")) << "found in the catalogue: " << reply;
  EXPECT_THROW(broker.createInstance({{"plugin", {{"format", 3}}}}, nullptr, reply), WrongMemberType);

  broker.dropInstance(1);  // unknown ids are ignored
  EXPECT_EQ(broker.findInstance(1), nullptr);
}

// Stopping the broker mid-scan must leave no scan child behind and no
// invented failure in the cache.
// The codes of the load failures a client cannot bring about at will: a host
// that cannot be started (a broker whose executable is gone, its catalogue
// from the cache an earlier broker wrote) and a broker that is shutting down.
TEST(Broker, LoadsThatCannotStartAHostOrComeDuringShutdownSayWhy) {
  testing::TempDir dir;
  BrokerOptions o = multiClassOptions(dir);
  Json known;
  {
    Broker first(o, dir / "plugins-v1.json");
    const Json scanned = first.scan(false, {});
    ASSERT_FALSE(scanned["plugins"].empty()) << scanned;
    known = scanned["plugins"][0];
  }
  o.executable = dir / "no-such-bridge";
  Broker broker(o, dir / "plugins-v1.json");
  broker.loadCache();
  ASSERT_EQ(broker.scan(false, {})["plugins"].size(), 2u) << "answered from the cache, without a scan child";
  Json reply;
  EXPECT_EQ(broker.createInstance({{"plugin", known}}, nullptr, reply), nullptr);
  EXPECT_EQ(reply.value("code", ""), kCodeHostFailed) << reply;
  EXPECT_EQ(reply.value("ok", true), false) << reply;

  broker.shutDown();
  EXPECT_EQ(broker.createInstance({{"plugin", known}}, nullptr, reply), nullptr);
  EXPECT_EQ(reply, failureReply(kCodeShuttingDown, "The bridge is shutting down."));
}

TEST(Broker, ShutDownKillsTheRunningScanChildAndLeavesTheCacheAlone) {
  testing::TempDir dir;
  const std::string started = dir / "started", exe = dir / "fake-scanner";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  // Reports that it runs, then waits for input that never comes.
  std::ofstream(exe) << "#!/bin/sh\necho up > " << started << "\nexec sleep 600\n";
  fs::permissions(exe, fs::perms::owner_all);
  std::ofstream(dir / "a.so") << "";
  std::ofstream(dir / "b.so") << "";

  BrokerOptions o;
  o.executable = exe;
  o.scanSystemPlugins = false;
  o.formatPaths["vst3"] = {dir / "a.so", dir / "b.so"};
  Broker broker(o, dir / "plugins-v1.json");
  Json reply;
  std::thread scan([&] { reply = broker.scan(false, {}); });
  {
    std::ifstream up(started);
    std::string line;
    std::getline(up, line);
  }
  broker.shutDown();
  scan.join();  // returns only because the child was killed
  EXPECT_EQ(reply, Json::parse(R"({"ok":false,"error":"The bridge is stopping.","code":"shutting-down"})"));
  EXPECT_FALSE(fs::exists(dir / "plugins-v1.json"));
  EXPECT_EQ(broker.pluginList()["scanning"], false);
  EXPECT_TRUE(broker.isStopping());
}

// Several children at once: every one of them is killed (and reaped before
// the scan returns), and the module that waited for a free child never runs.
TEST(Broker, ShutDownDuringAParallelScanKillsEveryRunningScanChild) {
  testing::TempDir dir;
  const std::string started = dir / "started", exe = dir / "fake-scanner";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  std::ofstream(exe) << "#!/bin/sh\necho $$ > " << started << "\nexec sleep 600\n";
  fs::permissions(exe, fs::perms::owner_all);
  BrokerOptions o;
  o.executable = exe;
  o.scanSystemPlugins = false;
  for (const char* m : {"a.so", "b.so", "c.so", "d.so"}) {
    std::ofstream(dir / m) << "";
    o.formatPaths["vst3"].push_back(dir / m);
  }
  Broker broker(o, dir / "plugins-v1.json");
  broker.setMaxScanChildren(3);
  std::vector<Json> events;
  Json reply;
  std::thread scan([&] {
    reply = broker.scan(false, [&](std::vector<Json> batch) {
      for (auto& e : batch) events.push_back(std::move(e));
    });
  });
  // Held open for writing as well, the FIFO never reads as ended between two
  // children, and no child can write into it after the reader let go (and
  // die of SIGPIPE, which would end its module before the shutdown).
  const int up = ::open(started.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(up, 0);
  std::vector<pid_t> pids;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pids.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{up, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char buffer[256];
    const ssize_t n = ::read(up, buffer, sizeof buffer);
    if (n <= 0) continue;
    text.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; pids.size() < 3 && (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
      pids.push_back(std::stoi(text.substr(0, end)));
  }
  ::close(up);
  ASSERT_EQ(pids.size(), 3u) << "the scan children did not all start";
  broker.shutDown();
  scan.join();
  EXPECT_EQ(reply, Json::parse(R"({"ok":false,"error":"The bridge is stopping.","code":"shutting-down"})"));
  EXPECT_TRUE(events.empty());
  for (const pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "scan child " << pid << " outlived the scan";
  EXPECT_FALSE(fs::exists(dir / "plugins-v1.json"));
  EXPECT_EQ(broker.pluginList()["scanning"], false);
}

// The warm scan's events leave the broker together: each still its own
// message, counting up before the reply, and the reply that of the cold scan.
TEST(Broker, AWarmScanOverTheWebSocketSendsEveryEventBeforeItsReply) {
  testing::TempDir dir;
  testing::RunningBroker broker(dir / "cache", {"--vst3-path", "/usr/lib/vst3"});
  testing::BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  std::vector<Json> coldEvents;
  const Json cold = client.call({{"cmd", "scan"}}, &coldEvents);
  ASSERT_EQ(cold["plugins"].size(), 17u) << cold;
  for (int round = 0; round < 3; ++round) {
    std::vector<Json> events;
    const Json warm = client.call({{"cmd", "scan"}}, &events);
    ASSERT_EQ(events.size(), 17u);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["type"], "event");
      EXPECT_EQ(events[i]["event"], "scanProgress");
      EXPECT_EQ(events[i]["done"], i + 1);
      EXPECT_EQ(events[i]["total"], 17);
    }
    EXPECT_EQ(warm["plugins"], cold["plugins"]);
    EXPECT_EQ(warm["failures"], Json::array());
  }
}

}  // namespace
}  // namespace kelp::bridge
