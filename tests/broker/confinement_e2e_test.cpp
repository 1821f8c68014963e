// What a plug-in can reach from its host child, through the whole bridge: a
// real broker, real host children and our intruder plug-in, which writes
// into the home folder, fills it as a looper saving its takes would, and
// reaches for listeners the test opens on 127.0.0.1.

#include "bridge_client.h"
#include "broker_process.h"
#include "fixtures/fixture_ids.h"
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "formats/state_blob.h"
#include "net/base64.h"
#include "user_namespaces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;
using testing::namespacesAllowed;
using testing::RunningBroker;
using testing::TempDir;
namespace fx = fixtures;
namespace fs = std::filesystem;

// A UDP socket and a TCP listener on 127.0.0.1 of the test's own network,
// non-blocking: a datagram sent to it, or a connection made to it, is there
// before the sender's call returns.
class LoopbackListeners {
 public:
  LoopbackListeners() {
    udp_ = open(SOCK_DGRAM, udpPort_);
    tcp_ = open(SOCK_STREAM, tcpPort_);
    if (tcp_ >= 0) ::listen(tcp_, 8);
  }
  ~LoopbackListeners() {
    for (int fd : {udp_, tcp_})
      if (fd >= 0) ::close(fd);
  }
  LoopbackListeners(const LoopbackListeners&) = delete;
  LoopbackListeners& operator=(const LoopbackListeners&) = delete;

  bool ok() const { return udp_ >= 0 && tcp_ >= 0; }
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{fx::kIntruderUdpPortVariable, std::to_string(udpPort_)},
            {fx::kIntruderTcpPortVariable, std::to_string(tcpPort_)}};
  }
  // What reached us so far, taken.
  int datagrams() {
    int n = 0;
    char buffer[64];
    while (::recv(udp_, buffer, sizeof buffer, 0) >= 0) ++n;
    return n;
  }
  int connections() {
    int n = 0;
    for (int fd; (fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(fd);
    return n;
  }

 private:
  static int open(int type, int& port) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
  }
  int udp_ = -1, tcp_ = -1;
  int udpPort_ = 0, tcpPort_ = 0;
};

// A broker over the intruder's bundle, run with a home folder of the test's
// (holding one file of the user's), optionally under a wrapper.
class Bridge {
 public:
  Bridge(const LoopbackListeners& listeners, const std::vector<std::string>& wrapper = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(home());
    std::ofstream(home() + "/user-file") << "the user's own";
    const std::string bundles = testing::linkTestBundles(dir_, {fx::kIntruderBundle, fx::kEffectsBundle});
    auto env = listeners.environment();
    env["HOME"] = home();
    env["XDG_CONFIG_HOME"] = std::nullopt;
    // A folder a broker that died left behind, under the id of no process.
    fs::create_directories(cache() + "/scratch-999999999/.config");
    broker_ = std::make_unique<RunningBroker>(cache(), std::vector<std::string>{"--vst3-path", bundles}, env, wrapper);
  }

  std::string home() const { return dir_ / "home"; }
  std::string cache() const { return dir_ / "cache"; }
  std::string scratch() { return cache() + "/scratch-" + std::to_string(broker_->process().pid()); }
  std::optional<int> stop() { return broker_->stop(); }

  std::unique_ptr<BridgeClient> peer() {
    auto p = std::make_unique<BridgeClient>();
    if (!broker_->connect(*p)) return nullptr;
    if (p->call({{"cmd", "scan"}}, 60s).value("ok", false) != true) return nullptr;
    return p;
  }

 private:
  TempDir dir_;
  std::unique_ptr<RunningBroker> broker_;
};

std::uint32_t load(BridgeClient& peer, const std::string& uid) {
  const Json loaded = peer.call({{"cmd", "load"},
                                 {"plugin", {{"format", "vst3"}, {"uid", uid}}},
                                 {"sampleRate", 48000},
                                 {"maxBlock", 128},
                                 {"channels", 2}});
  EXPECT_EQ(loaded.value("ok", false), true) << loaded;
  return loaded.value("instance", 0u);
}

// The intruder's record ("key=value" lines) from a getState; empty on failure.
std::map<std::string, std::string> record(BridgeClient& peer, std::uint32_t instance) {
  const Json saved = peer.call({{"cmd", "getState"}, {"instance", instance}}, 30s);
  std::map<std::string, std::string> fields;
  const auto bytes = base64Decode(saved.value("state", std::string()));
  std::string error;
  const auto blob = bytes ? decodeState(*bytes, error) : std::nullopt;
  if (!blob || blob->component.size() < 4) {
    ADD_FAILURE() << saved << " " << error;
    return fields;
  }
  const std::string text(blob->component.begin() + 4, blob->component.end());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return fields;
}

// Asks the intruder to fill its home; its outcome shows in the next record.
void fill(BridgeClient& peer, std::uint32_t instance) {
  const std::string ask = std::string(fx::kIntruderStateMagic) + "fill";
  StateBlob blob;
  blob.component.assign(ask.begin(), ask.end());
  const std::vector<std::uint8_t> state = encodeState(blob);
  const Json reply = peer.call(
      {{"cmd", "setState"}, {"instance", instance}, {"state", base64Encode(state.data(), state.size())}}, 30s);
  EXPECT_EQ(reply.value("ok", false), true) << reply;
}

// Bytes written and the outcome of a fill ("268435456:EFBIG").
std::pair<std::uint64_t, std::string> fillOutcome(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return {0, text};
  return {std::stoull(text.substr(0, colon)), text.substr(colon + 1)};
}

std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(e.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// One block of audio through a pass-through comes back unchanged: the
// instance works.
void expectAudioPasses(BridgeClient& peer, std::uint32_t instance) {
  AudioFrame in;
  in.kind = kFrameProcess;
  in.instanceId = instance;
  in.seq = 7;
  in.channels = 2;
  in.frames = 128;
  in.samples.assign(256, 0.25f);
  ASSERT_TRUE(peer.sendFrame(in));
  const auto out = peer.nextFrame();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, kFrameProcessed);
  EXPECT_EQ(out->samples, in.samples);
}

TEST(Confinement, HostsShareACappedScratchHomeAndHaveNoNetwork) {
  if (!namespacesAllowed()) GTEST_SKIP() << "this system allows no unprivileged namespaces";
  LoopbackListeners listeners;
  ASSERT_TRUE(listeners.ok());
  Bridge bridge(listeners);
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const std::string scratch = bridge.scratch();
  EXPECT_FALSE(fs::exists(bridge.cache() + "/scratch-999999999"));

  const std::uint32_t first = load(*peer, fx::kIntruderUid);
  const std::uint32_t second = load(*peer, fx::kIntruderUid);
  auto a = record(*peer, first);
  const std::map<std::string, std::string> places{
      {"home", scratch},
      {"config", scratch + "/.config"},
      {"data", scratch + "/.local/share"},
      {"state", scratch + "/.local/state"},
      {"cache", scratch + "/.cache"},
      {"tmp", scratch + "/tmp"},
  };
  for (const auto& [key, path] : places) EXPECT_EQ(a[key], path) << key;
  EXPECT_EQ(a["found"], "0");
  // What the scan child and this host wrote as the module loaded is there too.
  EXPECT_EQ(a["loaded"], "host,scan");
  EXPECT_EQ(a["note"], "ok");
  // Neither a datagram nor a connection reaches the test's loopback.
  EXPECT_NE(a["udp"], "ok");
  EXPECT_NE(a["tcp"], "ok");
  EXPECT_EQ(listeners.datagrams(), 0);
  EXPECT_EQ(listeners.connections(), 0);

  // The other host, another process, finds the first one's file: one home
  // for every plug-in of the bridge.
  auto b = record(*peer, second);
  EXPECT_NE(b["pid"], a["pid"]);
  EXPECT_EQ(b["found"], "1");

  // The looper's fill stops at the cap, and the bridge goes on: the host
  // answers, and a plug-in loaded now starts and plays.
  fill(*peer, first);
  a = record(*peer, first);
  const auto [written, outcome] = fillOutcome(a["fill"]);
  EXPECT_EQ(outcome, "ENOSPC") << a["fill"];
  EXPECT_LE(written, kScratchBytes);
  EXPECT_GE(written, kScratchBytes - (std::uint64_t{1} << 20));
  const std::uint32_t third = load(*peer, fx::kPassThroughUid);
  expectAudioPasses(*peer, third);

  // Nothing of it is on disk, neither in the user's home nor in the folder.
  EXPECT_EQ(filesUnder(bridge.home()), std::vector<std::string>{"user-file"});
  EXPECT_TRUE(fs::is_empty(scratch));
  peer.reset();
  EXPECT_EQ(bridge.stop(), 0);
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(Confinement, WithoutNamespacesTheHomeIsAPlainFolderWithEachFileCapped) {
  const std::vector<std::string> wrapper = testing::withoutNamespaces();
  LoopbackListeners listeners;
  ASSERT_TRUE(listeners.ok());
  Bridge bridge(listeners, wrapper);
  auto peer = bridge.peer();
  ASSERT_TRUE(peer);
  const std::string scratch = bridge.scratch();

  const std::uint32_t instance = load(*peer, fx::kIntruderUid);
  auto r = record(*peer, instance);
  EXPECT_EQ(r["home"], scratch);
  EXPECT_EQ(r["note"], "ok");
  // The network stays (this is the documented loss): the check above would see it.
  EXPECT_EQ(r["udp"], "ok");
  EXPECT_EQ(r["tcp"], "ok");
  EXPECT_EQ(listeners.datagrams(), 1);
  EXPECT_EQ(listeners.connections(), 1);

  fill(*peer, instance);
  auto again = record(*peer, instance);
  EXPECT_EQ(again["fill"], std::to_string(kScratchBytes) + ":EFBIG");
  EXPECT_EQ(again["pid"], r["pid"]);  // a file too large is no SIGXFSZ death
  // The files are in the scratch folder on disk, none in the user's home.
  EXPECT_EQ(fs::file_size(scratch + "/" + fx::kIntruderFillFile), kScratchBytes);
  EXPECT_TRUE(fs::exists(scratch + "/.config/" + fx::kIntruderNoteFile));
  // The scan child that loaded the module had the same home.
  EXPECT_TRUE(fs::exists(scratch + "/" + fx::kIntruderLoadedFile + "scan"));
  EXPECT_TRUE(fs::exists(scratch + "/" + fx::kIntruderLoadedFile + "host"));
  EXPECT_EQ(filesUnder(bridge.home()), std::vector<std::string>{"user-file"});

  peer.reset();
  EXPECT_EQ(bridge.stop(), 0);
  EXPECT_FALSE(fs::exists(scratch));
}

}  // namespace
}  // namespace kelp::bridge
