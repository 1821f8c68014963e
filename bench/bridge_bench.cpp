// Headline figures of the whole bridge: audio round trips (through our
// pass-through plug-in and ZamComp, unpinned and on one CPU) and throughput
// (2 and 8 blocks in flight) through a real broker and host child, next to a baseline measured in the
// same run that moves the same bytes over the same kind of path with no bridge
// logic (TCP to a relay process, through a child over two pipes, and back);
// memory of the broker and its hosts; 128 instances in one session; a burst
// of commands to one plug-in.
//
// Run with the test bundles built (target kelp_test_bundles).

#include "../tests/broker/bridge_client.h"
#include "../tests/fixtures/fixture_ids.h"
#include "../tests/proc_status.h"
#include "formats/audio_frame.h"
#include "formats/protocol.h"
#include "platform/fd_io.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelp::bridge;
using Clock = std::chrono::steady_clock;
namespace fx = kelp::bridge::fixtures;

// ------------------------------------------------------------ baseline relay

bool readExactly(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The relay process (this executable with --relay PORT_FD): accepts one TCP
// connection and moves its bytes through /bin/cat over two pipes and back,
// with one thread per direction, as the broker has a connection thread and a
// reader thread per child.
int runRelay(int listener) {
  const int socket = ::accept(listener, nullptr, nullptr);
  if (socket < 0) return 1;
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  testing::TestProcess cat({"/bin/cat"});
  if (!cat.started()) return 1;
  std::thread back([&] {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = ::read(cat.out(), buffer.data(), buffer.size());
      if (n <= 0 || ::send(socket, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(socket, SHUT_RDWR);
  });
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n <= 0 || !cat.write(buffer.data(), static_cast<std::size_t>(n))) break;
  }
  cat.closeStdin();
  back.join();
  return 0;
}

class Relay {
 public:
  Relay() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener);
      return;
    }
    // A fresh image of this program, so the relay does not run on a copy of
    // the benchmark's threads and heap. It inherits the listener through a
    // duplicate without close-on-exec.
    const int shared = ::dup(listener);
    testing::SpawnOptions inherit;
    inherit.in = inherit.out = testing::Stream::Inherit;
    process_ = std::make_unique<testing::TestProcess>(
        std::vector<std::string>{"/proc/self/exe", "--relay", std::to_string(shared)}, inherit);
    ::close(shared);
    ::close(listener);
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Relay() {
    if (socket_ >= 0) ::close(socket_);  // the relay's end of input: it exits
    if (process_) process_->wait();
  }
  bool ok() const { return ok_; }
  bool send(const std::vector<std::uint8_t>& bytes) { return platform::writeAll(socket_, bytes.data(), bytes.size()); }
  bool receive(std::vector<std::uint8_t>& bytes) { return readExactly(socket_, bytes.data(), bytes.size()); }

 private:
  std::unique_ptr<testing::TestProcess> process_;
  int socket_ = -1;
  bool ok_ = false;
};

// ------------------------------------------------------------ the bridge

// The "load" request of our pass-through plug-in.
Json passThroughLoad(int maxBlock) {
  return {{"cmd", "load"}, {"plugin", {{"format", "vst3"}, {"uid", fx::kPassThroughUid}}}, {"maxBlock", maxBlock}};
}

// A broker over our test bundles (and any further modules) with one scanned,
// authorised client.
class Bridge {
 public:
  explicit Bridge(const std::vector<std::string>& moreModules = {}) : broker_(dir_ / "cache", args(moreModules)) {
    ok_ = broker_.port() > 0 && broker_.connect(client_) && call({{"cmd", "scan"}}).value("ok", false);
  }
  bool ok() const { return ok_; }
  pid_t pid() { return broker_.process().pid(); }

  // Sends and waits for the reply. Not for use while audio is in flight.
  Json call(Json command) { return client_.call(std::move(command), kWait); }

  // Sends several loads at once and returns their replies in order.
  std::vector<Json> loadMany(int count, int maxBlock) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(client_.send(passThroughLoad(maxBlock)));
    std::vector<Json> replies;
    for (int id : ids) replies.push_back(client_.reply(id, kWait));
    return replies;
  }

  // Sends without waiting; the request's id.
  int send(Json command) { return client_.send(std::move(command)); }
  // The next text message of any kind; null when none came.
  Json nextJson() { return client_.nextJson(kWait); }

  bool sendBinary(const std::vector<std::uint8_t>& bytes) { return client_.sendBinary(bytes); }
  bool receiveBinary(std::vector<std::uint8_t>& bytes) { return client_.nextBinary(bytes, kWait); }

 private:
  static std::vector<std::string> args(const std::vector<std::string>& moreModules) {
    std::vector<std::string> a{"--vst3-path", KELP_TEST_VST3_DIR};
    for (const std::string& m : moreModules) a.insert(a.end(), {"--vst3-path", m});
    return a;
  }
  static constexpr std::chrono::minutes kWait{2};  // loads of 128 plug-ins at once take a while
  testing::TempDir dir_;
  testing::RunningBroker broker_;
  testing::BridgeClient client_;
  bool ok_ = false;
};

std::vector<std::uint8_t> blockBytes(std::uint32_t instance, std::uint32_t seq, std::uint32_t frames) {
  AudioFrame f;
  f.instanceId = instance;
  f.seq = seq;
  f.channels = 2;
  f.frames = frames;
  f.samples.resize(2 * static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  return encodeFrame(f);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

constexpr int kRoundTrips = 20000;

constexpr const char* kZamComp = "/usr/lib/vst3/ZamComp.vst3";

// The "load" request of the plug-in a round trip benchmark runs through:
// our pass-through fixture, or ZamComp (found by name in the catalogue).
Json roundTripLoad(Bridge& bridge, bool zamComp, int maxBlock) {
  if (!zamComp) return passThroughLoad(maxBlock);
  const Json list = bridge.call({{"cmd", "list"}});
  for (const Json& p : list.value("plugins", Json::array()))
    if (p.value("name", "") == "ZamComp")
      return {{"cmd", "load"}, {"plugin", {{"format", "vst3"}, {"uid", p["uid"]}}}, {"maxBlock", maxBlock}};
  return {};
}

// While it lives, this thread and every process and thread it starts run on
// one CPU only (the first this thread may use): children inherit the mask,
// so the broker, its hosts, the relay and its cat all share that CPU with
// the benchmark. The mask is restored at the end.
class PinnedToOneCpu {
 public:
  explicit PinnedToOneCpu(bool pin) {
    if (!pin || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// One 128-frame stereo block (1064 bytes) at a time, there and back: through
// the bridge and a plug-in (argument zamcomp: 0 our pass-through fixture, 1
// ZamComp), and through the baseline relay; argument pinned: 1 runs all of
// it on one CPU.
void BM_RoundTrip128(benchmark::State& state) {
  const bool zamComp = state.range(0) != 0;
  PinnedToOneCpu pin(state.range(1) != 0);
  if (state.range(1) != 0 && !pin.pinned()) return state.SkipWithError("could not pin to one CPU");
  Bridge bridge(zamComp ? std::vector<std::string>{kZamComp} : std::vector<std::string>{});
  if (!bridge.ok()) return state.SkipWithError("the bridge did not start");
  const Json load = roundTripLoad(bridge, zamComp, 128);
  if (load.is_null()) return state.SkipWithError("ZamComp is not installed");
  const Json loaded = bridge.call(load);
  if (!loaded.value("ok", false)) return state.SkipWithError("the plug-in did not load");
  const std::uint32_t id = loaded["instance"];
  Relay relay;
  if (!relay.ok()) return state.SkipWithError("the relay did not start");

  std::vector<double> bridgeUs, baseUs;
  bridgeUs.reserve(kRoundTrips);
  baseUs.reserve(kRoundTrips);
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> echo(1064);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // Alternate the two paths so that machine noise falls on both alike.
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto bytes = blockBytes(id, ++seq, 128);
      auto t0 = Clock::now();
      bridge.sendBinary(bytes);
      if (!bridge.receiveBinary(back) || back.size() != 1064) return state.SkipWithError("a block was lost");
      bridgeUs.push_back(us(Clock::now() - t0));
      t0 = Clock::now();
      relay.send(bytes);
      if (!relay.receive(echo)) return state.SkipWithError("the relay failed");
      baseUs.push_back(us(Clock::now() - t0));
    }
  }
  const double m = percentile(bridgeUs, 0.5), m0 = percentile(baseUs, 0.5);
  const double p99 = percentile(bridgeUs, 0.99), p990 = percentile(baseUs, 0.99);
  const double p999 = percentile(bridgeUs, 0.999), p9990 = percentile(baseUs, 0.999);
  state.counters["median_us"] = m;
  state.counters["p99_us"] = p99;
  state.counters["p99.9_us"] = p999;
  state.counters["base_median_us"] = m0;
  state.counters["base_p99_us"] = p990;
  state.counters["base_p99.9_us"] = p9990;
  state.counters["median_vs_base"] = m / m0;       // target <= 1.1
  state.counters["p99.9_vs_base"] = p999 / p9990;  // target <= 1.5
}
BENCHMARK(BM_RoundTrip128)
    ->ArgNames({"zamcomp", "pinned"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 4096-frame stereo blocks with a fixed number in flight (the argument),
// through the bridge and through the baseline relay alike: a block is sent
// each time one comes back. Real-time factor at 48 kHz, bridge next to the
// baseline.
void BM_Throughput4096(benchmark::State& state) {
  Bridge bridge;
  if (!bridge.ok()) return state.SkipWithError("the bridge did not start");
  const Json loaded = bridge.call(passThroughLoad(4096));
  if (!loaded.value("ok", false)) return state.SkipWithError("the pass-through plug-in did not load");
  const std::uint32_t id = loaded["instance"];
  Relay relay;
  if (!relay.ok()) return state.SkipWithError("the relay did not start");
  constexpr int kBlocks = 4000;
  const auto inFlight = static_cast<int>(state.range(0));
  const auto bytes = blockBytes(id, 1, 4096);
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> echo(bytes.size());

  double bridgeSeconds = 0, baseSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int sent = 0;
    for (; sent < inFlight; ++sent) bridge.sendBinary(bytes);
    for (int got = 0; got < kBlocks; ++got) {
      if (!bridge.receiveBinary(back) || back.size() != bytes.size()) return state.SkipWithError("a block was lost");
      if (sent < kBlocks) {
        bridge.sendBinary(bytes);
        ++sent;
      }
    }
    bridgeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

    // The same loop: the relay's path holds far more than 8 blocks in its
    // socket and pipe buffers, so sending ahead never waits for our reading.
    t0 = Clock::now();
    sent = 0;
    for (; sent < inFlight; ++sent) relay.send(bytes);
    for (int got = 0; got < kBlocks; ++got) {
      if (!relay.receive(echo)) return state.SkipWithError("the relay failed");
      if (sent < kBlocks) {
        relay.send(bytes);
        ++sent;
      }
    }
    baseSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double audioSeconds = kBlocks * 4096.0 / 48000.0;
  state.counters["realtime_x"] = audioSeconds / bridgeSeconds;
  state.counters["base_realtime_x"] = audioSeconds / baseSeconds;
  state.counters["vs_base"] = baseSeconds / bridgeSeconds;  // target >= 0.9
}
BENCHMARK(BM_Throughput4096)->ArgName("in_flight")->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory of the broker with 16 pass-through instances loaded (target
// below 16 MiB) and of each of their hosts (target below 10 MiB).
void BM_Memory16Instances(benchmark::State& state) {
  Bridge bridge;
  if (!bridge.ok()) return state.SkipWithError("the bridge did not start");
  std::vector<Json> loaded;
  for (auto _ : state) loaded = bridge.loadMany(16, 128);
  std::vector<pid_t> hosts;
  for (const Json& r : loaded) {
    if (!r.value("ok", false)) return state.SkipWithError("a load failed");
    hosts.push_back(r["pid"].get<pid_t>());
  }
  // Blocks through each, so every audio path has run once.
  for (const Json& r : loaded) {
    std::vector<std::uint8_t> back;
    bridge.sendBinary(blockBytes(r["instance"], 1, 128));
    bridge.receiveBinary(back);
  }
  double largest = 0, total = 0;
  for (pid_t h : hosts) {
    const double mib = static_cast<double>(kelp::bridge::testing::residentKiB(h)) / 1024.0;
    largest = std::max(largest, mib);
    total += mib;
  }
  state.counters["broker_rss_MiB"] = static_cast<double>(kelp::bridge::testing::residentKiB(bridge.pid())) / 1024.0;
  state.counters["host_rss_max_MiB"] = largest;
  state.counters["host_rss_mean_MiB"] = total / static_cast<double>(hosts.size());
}
BENCHMARK(BM_Memory16Instances)->Iterations(1)->Unit(benchmark::kMillisecond);

// 128 instances in one session, each sent 1,000 blocks (128 frames, stereo,
// 8 in flight per instance): every block must come back processed, in order
// per instance.
void BM_HundredTwentyEightInstances(benchmark::State& state) {
  Bridge bridge;
  if (!bridge.ok()) return state.SkipWithError("the bridge did not start");
  constexpr int kInstances = 128;
  constexpr int kPerInstance = 1000;
  constexpr int kInFlight = 8;
  std::vector<Json> loaded;
  double loadSeconds = 0;
  double streamSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    loaded = bridge.loadMany(kInstances, 128);
    loadSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<std::uint32_t> ids;
    for (const Json& r : loaded) {
      if (!r.value("ok", false)) return state.SkipWithError("a load failed");
      ids.push_back(r["instance"]);
    }
    std::map<std::uint32_t, std::size_t> slot;
    for (std::size_t i = 0; i < ids.size(); ++i) slot[ids[i]] = i;
    std::vector<std::uint32_t> sent(ids.size(), 0), received(ids.size(), 0);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < ids.size(); ++i) frames.push_back(blockBytes(ids[i], 0, 128));

    t0 = Clock::now();
    auto sendNext = [&](std::size_t i) {
      std::uint32_t seq = sent[i]++;
      std::memcpy(frames[i].data() + 12, &seq, 4);
      bridge.sendBinary(frames[i]);
    };
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (int k = 0; k < kInFlight; ++k) sendNext(i);
    std::size_t done = 0;
    std::vector<std::uint8_t> back;
    while (done < ids.size()) {
      if (!bridge.receiveBinary(back)) return state.SkipWithError("the connection ended");
      std::string error;
      auto f = decodeFrame(back.data(), back.size(), error);
      if (!f || f->kind != kFrameProcessed) return state.SkipWithError("a block was not processed");
      const std::size_t i = slot.at(f->instanceId);
      if (f->seq != received[i]) return state.SkipWithError("blocks came back out of order");
      if (++received[i] == kPerInstance) ++done;
      if (sent[i] < kPerInstance) sendNext(i);
    }
    streamSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["load_all_s"] = loadSeconds;
  state.counters["blocks_per_s"] = kInstances * kPerInstance / streamSeconds;
  state.counters["broker_rss_MiB"] = static_cast<double>(kelp::bridge::testing::residentKiB(bridge.pid())) / 1024.0;
}
BENCHMARK(BM_HundredTwentyEightInstances)->Iterations(1)->Unit(benchmark::kMillisecond);

// The round trip of one "params" to the pass-through plug-in, first one at a
// time, then for each of 10,000 sent in one burst (from its send to its
// reply, so it includes its wait for a command thread of the session). All
// 10,000 are written before the first reply is read.
void BM_CommandBurst(benchmark::State& state) {
  Bridge bridge;
  if (!bridge.ok()) return state.SkipWithError("the bridge did not start");
  const Json loaded = bridge.call(passThroughLoad(128));
  if (!loaded.value("ok", false)) return state.SkipWithError("the pass-through plug-in did not load");
  const Json params = {{"cmd", "params"}, {"instance", loaded["instance"]}};
  constexpr int kAlone = 2000;
  constexpr int kBurst = 10000;
  std::vector<double> aloneUs, burstUs;
  double burstSeconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < kAlone; ++i) {
      const auto t0 = Clock::now();
      if (!bridge.call(params).value("ok", false)) return state.SkipWithError("a params failed");
      aloneUs.push_back(us(Clock::now() - t0));
    }
    std::map<int, Clock::time_point> sentAt;
    const auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      const auto t0 = Clock::now();
      sentAt[bridge.send(params)] = t0;
    }
    while (!sentAt.empty()) {
      const Json r = bridge.nextJson();
      if (r.is_null()) return state.SkipWithError("the burst was not answered in full");
      const auto found = sentAt.find(r.value("id", 0));
      if (r.value("type", "") != "reply" || found == sentAt.end()) continue;
      if (!r.value("ok", false)) return state.SkipWithError("a params of the burst failed");
      burstUs.push_back(us(Clock::now() - found->second));
      sentAt.erase(found);
    }
    burstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double alone = percentile(aloneUs, 0.5), burst = percentile(burstUs, 0.5);
  state.counters["alone_median_us"] = alone;
  state.counters["burst_median_us"] = burst;
  state.counters["burst_vs_alone"] = burst / alone;
  state.counters["burst_s"] = burstSeconds;
  state.counters["burst_commands_per_s"] = kBurst / burstSeconds;
  // The burst's median is mostly its wait in line; this is its cost per command.
  state.counters["burst_us_per_command"] = 1e6 * burstSeconds / kBurst;
}
BENCHMARK(BM_CommandBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--relay") == 0) return runRelay(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
