#include "bridge_client.h"
#include "broker_process.h"
#include "formats/protocol.h"
#include "user_namespaces.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <regex>

namespace kelp::bridge::testing {
namespace {

using namespace std::chrono_literals;

// The version as a pattern: its dots stand for themselves.
std::string versionPattern() { return std::regex_replace(std::string(kBridgeVersion), std::regex(R"(\.)"), R"(\.)"); }

const std::regex kAnnouncement(
    R"re(\{"event":"listening","platform":"linux","port":([0-9]+),"protocol":1,"token":"([0-9a-f]{64})","version":")re" +
    versionPattern() + R"re("\})re");

TEST(RunBroker, AnnouncesRandomTokenAndStopsWhenStdinCloses) {
  TempDir dir;
  std::string tokens[2];
  for (auto& token : tokens) {
    BrokerProcess broker({"--scan-paths-only", "--dev"},
                         {{"KELP_BRIDGE_TOKEN", std::nullopt}, {"KELP_BRIDGE_CACHE_DIR", dir / "cache"}});
    ASSERT_TRUE(broker.started());
    const std::string line = broker.firstLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kAnnouncement)) << line;
    token = m[2];
    const std::string port = m[1];
    EXPECT_EQ(broker.stderrUntil("listening"),
              "[bridge] KELP Plugin Bridge " + std::string(kBridgeVersion) + " listening on 127.0.0.1:" + port + "\n");

    // The announced port takes WebSocket clients.
    WsClient client;
    std::string error;
    EXPECT_TRUE(client.connect(std::stoi(port), kDevOrigin, kSubprotocol, error)) << error;
    client.close();

    broker.closeStdin();
    EXPECT_EQ(broker.wait(), 0);
    EXPECT_EQ(broker.allStdout(), line + "\n") << "standard output carries exactly one line";
  }
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST(RunBroker, UsesTokenFromEnvironment) {
  TempDir dir;
  BrokerProcess broker({"--scan-paths-only"}, {{"KELP_BRIDGE_TOKEN", "abc"}, {"KELP_BRIDGE_CACHE_DIR", dir / "c"}});
  const std::string line = broker.firstLine();
  EXPECT_NE(line.find(R"("token":"abc")"), std::string::npos) << line;
}

TEST(RunBroker, PortInUseGivesStatusTwoAndOneLineOnEachStream) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir dir;
  BrokerProcess broker({"--port", port}, {{"KELP_BRIDGE_CACHE_DIR", dir / "c"}});
  EXPECT_EQ(broker.wait(), 2);
  EXPECT_EQ(broker.allStdout(), R"({"error":"could not listen on 127.0.0.1:)" + port +
                                    R"(","event":"error"})"
                                    "\n");
  EXPECT_EQ(broker.allStderr(), "[bridge] could not listen on 127.0.0.1:" + port + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "c"));  // no plug-in scratch folder left
  ::close(holder);
}

// Plug-ins get less where the system allows no namespaces, or no network
// ones: one line says so (where it allows them all, nothing is said: the
// other tests' exact logs).
TEST(RunBroker, SaysOnceWhenPlugInsGetLessThanNamespacesGive) {
  struct Case {
    const char* limit;
    const char* said;  // the line, after "[bridge] plug-ins run " and before the home
    const char* after;
  };
  const Case cases[] = {
      {"max_user_namespaces", "without namespaces, namespaces are not allowed here \\([^)]*\\): home ",
       " on disk, each file at most 256 MiB, network kept"},
      {"max_net_namespaces", "in namespaces of their own: home ",
       " \\(tmpfs of 256 MiB\\), network kept \\(no network namespace allowed\\)"},
  };
  for (const Case& c : cases) {
    if (!namespacesAllowed() && c.limit != std::string("max_user_namespaces")) continue;
    TempDir dir;
    BrokerProcess broker({"--scan-paths-only"}, {{"KELP_BRIDGE_CACHE_DIR", dir / "c"}}, BrokerProcess::Stdin::Blocking,
                         withoutNamespaces(c.limit));
    ASSERT_TRUE(std::regex_match(broker.firstLine(), kAnnouncement)) << c.limit;
    broker.closeStdin();
    EXPECT_EQ(broker.wait(), 0);
    const std::string log = broker.allStderr();
    const std::regex line(std::string("\\[bridge\\] plug-ins run ") + c.said + dir / "c" + "/scratch-[0-9]+" + c.after +
                          "\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(log, m, line)) << c.limit << "\n" << log;
    EXPECT_EQ(log.find("plug-ins run", m.position() + m.length()), std::string::npos) << log;
    // The folder went with the bridge.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "c")) << c.limit;
  }
}

TEST(RunBroker, StdinAlreadyAtEndAnnouncesThenExitsZero) {
  TempDir dir;
  BrokerProcess broker({"--scan-paths-only"}, {{"KELP_BRIDGE_CACHE_DIR", dir / "c"}});
  broker.closeStdin();  // before the broker has even started its watcher
  EXPECT_TRUE(std::regex_match(broker.firstLine(), kAnnouncement));
  EXPECT_EQ(broker.wait(), 0);
}

// A bridge whose input ends (started with "&" or "< /dev/null") says why it
// stops, once, after its listening line, whether the end came before its
// watcher started or later.
TEST(RunBroker, SaysWhyItStopsWhenStdinEnds) {
  for (const bool atOnce : {true, false}) {
    TempDir dir;
    BrokerProcess broker({"--scan-paths-only"}, {{"KELP_BRIDGE_CACHE_DIR", dir / "c"}});
    if (atOnce) broker.closeStdin();
    const std::string line = broker.firstLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kAnnouncement)) << line;
    broker.stderrUntil("listening");
    broker.closeStdin();
    EXPECT_EQ(broker.wait(), 0);
    EXPECT_EQ(broker.allStderr(), "[bridge] KELP Plugin Bridge " + std::string(kBridgeVersion) +
                                      " listening on 127.0.0.1:" + std::string(m[1]) +
                                      "\n[bridge] standard input closed; stopping\n")
        << (atOnce ? "input at its end from the start" : "input closed later");
  }
}

// A launcher may hand over a non-blocking pipe: "no data yet" is not the end
// of input. The bridge keeps serving until the pipe really closes.
TEST(RunBroker, NonBlockingStdinIsWaitedOnUntilItCloses) {
  TempDir dir;
  BrokerProcess broker({"--scan-paths-only", "--dev"}, {{"KELP_BRIDGE_CACHE_DIR", dir / "c"}},
                       BrokerProcess::Stdin::NonBlocking);
  std::smatch m;
  const std::string line = broker.firstLine();
  ASSERT_TRUE(std::regex_match(line, m, kAnnouncement)) << line;
  // Before the mend the bridge was gone about 10 ms after its announcement.
  EXPECT_EQ(broker.wait(1500ms), std::nullopt) << "the bridge stopped with its input still open";
  WsClient client;
  std::string error;
  EXPECT_TRUE(client.connect(std::stoi(m[1]), kDevOrigin, kSubprotocol, error)) << error;
  client.close();
  broker.closeStdin();
  EXPECT_EQ(broker.wait(), 0);
}

// Closing standard input tells every client why its connection ends before
// the sockets go: one with a plug-in loaded, one past its hello, and one that
// has not said hello yet (connected first, so its session is under way).
TEST(RunBroker, EveryClientHearsTheBridgeIsStoppingWhenStdinCloses) {
  TempDir dir;
  RunningBroker broker(dir / "cache", {"--vst3-path", linkTestBundles(dir, {"KelpEffects"})});
  BridgeClient silent, greeted, loaded;
  std::string error;
  ASSERT_TRUE(silent.connect(broker.port(), error)) << error;
  ASSERT_TRUE(broker.connect(greeted));
  ASSERT_TRUE(broker.connect(loaded));
  ASSERT_TRUE(loaded.call({{"cmd", "scan"}}).value("ok", false));
  const Json load =
      loaded.call({{"cmd", "load"}, {"plugin", {{"format", "vst3"}, {"uid", "4B454C50544553540801000000000000"}}}});
  ASSERT_TRUE(load.value("ok", false)) << load;

  EXPECT_EQ(broker.stop(), 0);
  for (BridgeClient* client : {&silent, &greeted, &loaded}) {
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(client->closeCode(), kCloseGoingAway);
    EXPECT_EQ(client->closeReason(), "the bridge is stopping");
  }
}

// The cache file appears only in a folder that is ours alone.
TEST(RunBroker, WritesNoCacheIntoAFolderOthersCanWrite) {
  for (const bool shared : {false, true}) {
    TempDir dir;
    const std::string cache = dir / "cache";
    std::filesystem::create_directory(cache);
    ::chmod(cache.c_str(), shared ? 0777 : 0700);
    RunningBroker broker(cache, {"--vst3-path", linkTestBundles(dir, {"KelpMultiClass"})});
    BridgeClient client;
    ASSERT_TRUE(broker.connect(client));
    const Json reply = client.call({{"cmd", "scan"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply;
    EXPECT_FALSE(reply["plugins"].empty());
    EXPECT_EQ(broker.stop(), 0);
    EXPECT_EQ(std::filesystem::exists(cache + "/plugins-v1.json"), !shared) << "shared=" << shared;
    EXPECT_FALSE(std::filesystem::exists(cache + "/plugins-v1.json.tmp"));
  }
}

// A name planted in the cache file between two runs shows that the second run
// read the file at start and answered from it without a scan child.
TEST(RunBroker, LoadsTheCacheFileAtStart) {
  TempDir dir;
  const std::string cache = dir / "cache";
  const std::string bundles = linkTestBundles(dir, {"KelpMultiClass"});
  {
    RunningBroker broker(cache, {"--vst3-path", bundles});
    BridgeClient client;
    ASSERT_TRUE(broker.connect(client));
    ASSERT_EQ(client.call({{"cmd", "scan"}})["plugins"].size(), 2u);
  }
  std::string text;
  {
    std::ifstream in(cache + "/plugins-v1.json");
    std::getline(in, text);
  }
  const std::string real = "\"Kelp Multi Effect\"";
  ASSERT_NE(text.find(real), std::string::npos) << text;
  text.replace(text.find(real), real.size(), "\"Planted\"");
  std::ofstream(cache + "/plugins-v1.json") << text;

  RunningBroker broker(cache, {"--vst3-path", bundles});
  BridgeClient client;
  ASSERT_TRUE(broker.connect(client));
  const Json reply = client.call({{"cmd", "scan"}});
  std::set<std::string> names;
  for (const auto& p : reply["plugins"]) names.insert(p["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"Planted", "Kelp Multi Synth"}));
}

// A FIFO or a link to an endless device in the cache file's place neither
// hangs nor ends the start: the broker starts empty, answers a scan, and its
// write replaces the thing with a real cache file.
TEST(RunBroker, ACacheFileThatIsNoFileIsIgnoredAtStart) {
  for (const bool fifo : {true, false}) {
    TempDir dir;
    const std::string cache = dir / "cache";
    std::filesystem::create_directory(cache);
    ::chmod(cache.c_str(), 0700);
    const std::string file = cache + "/plugins-v1.json";
    if (fifo)
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/zero", file);
    const std::string bundles = linkTestBundles(dir, {"KelpMultiClass"});
    RunningBroker broker(cache, {"--vst3-path", bundles});
    BridgeClient client;
    ASSERT_TRUE(broker.connect(client)) << "fifo=" << fifo;
    EXPECT_EQ(client.call({{"cmd", "scan"}})["plugins"].size(), 2u) << "fifo=" << fifo;
    EXPECT_EQ(broker.stop(), 0) << "fifo=" << fifo;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << "fifo=" << fifo;
  }
}

}  // namespace
}  // namespace kelp::bridge::testing
