// Catalogue scans and the idle broker's memory. Every figure that has a
// baseline is reported as a ratio against it, measured in the same run.
#include "broker/broker.h"
#include "broker/module_paths.h"
#include "platform/file_time.h"
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_format.h"
#include "../tests/broker/bridge_client.h"
#include "../tests/proc_status.h"
#include "../tests/test_process.h"
#include "formats/protocol.h"
#include "net/ws_client.h"

#include "mean_seconds.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelp::bridge;
using Clock = std::chrono::steady_clock;

const char* kZamFolder = "/usr/lib/vst3";

std::string tempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-broker-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

std::unique_ptr<Broker> zamBroker(const std::string& cacheFile) {
  BrokerOptions o;
  o.executable = KELP_BRIDGE_EXE;
  o.scanSystemPlugins = false;
  o.formatPaths["vst3"] = {kZamFolder};
  return std::make_unique<Broker>(o, cacheFile);
}

// The least a warm scan can do: walk the folder and stat every module once.
std::size_t walkAndStat() {
  std::size_t n = 0;
  for (const auto& path : findVst3Bundles(kZamFolder)) {
    benchmark::DoNotOptimize(platform::modifiedTime(path));
    ++n;
  }
  return n;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Mean seconds of one call of fn over about 0.2 s of calls.
template <class Fn>
double meanSeconds(Fn fn) {
  return kelp::bridge::bench::meanSeconds(fn, std::chrono::milliseconds(200));
}

void BM_WalkAndStat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(walkAndStat());
  state.counters["modules"] = static_cast<double>(walkAndStat());
}
BENCHMARK(BM_WalkAndStat)->Unit(benchmark::kMicrosecond);

// The walk and the times a scan needs to judge each module: a bundle's time
// and its binary's, so that an upgrade replacing only the binary is seen.
std::size_t walkAndModuleTimes() {
  std::size_t n = 0;
  for (const auto& path : collectModulePaths({}, {kZamFolder}, kVst3Format)) {
    benchmark::DoNotOptimize(moduleModifiedTime(path, kVst3Format));
    ++n;
  }
  return n;
}

// Every module unchanged: a walk, the module times and the cache file written
// (range 1) or not (range 0). "vs_walk_stat" is the ratio to the bare walk,
// "vs_module_times" to the walk with the module times a scan needs.
void BM_WarmScan(benchmark::State& state) {
  const std::string dir = tempFolder();
  auto broker = zamBroker(state.range(0) ? dir + "/plugins-v1.json" : std::string());
  if (broker->scan(false, {})["plugins"].size() != 17) state.SkipWithError("the zam-plugins did not scan");
  for (auto _ : state) benchmark::DoNotOptimize(broker->scan(false, {}));
  const double warm = meanSeconds([&] { broker->scan(false, {}); });
  const double bare = meanSeconds([] { walkAndStat(); });
  const double times = meanSeconds([] { walkAndModuleTimes(); });
  state.counters["vs_walk_stat"] = warm / bare;
  state.counters["vs_module_times"] = warm / times;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WarmScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Seconds of one forced scan, or a negative figure when it did not find the
// plug-ins it should have.
double coldScanSeconds(Broker& broker, std::size_t plugins, std::vector<double>* gapsMs = nullptr) {
  auto last = Clock::now();
  const auto start = last;
  const Json reply = broker.scan(true, [&](std::vector<Json> events) {
    const auto now = Clock::now();
    if (gapsMs)
      for (std::size_t i = 0; i < events.size(); ++i) gapsMs->push_back(secondsOf(now - last) * 1e3);
    last = now;
  });
  const double took = secondsOf(Clock::now() - start);
  return reply["plugins"].size() == plugins ? took : -1;
}

std::unique_ptr<Broker> folderBroker(const std::string& folder) {
  BrokerOptions o;
  o.executable = KELP_BRIDGE_EXE;
  o.scanSystemPlugins = false;
  o.formatPaths["vst3"] = {folder};
  return std::make_unique<Broker>(o, "");
}

// The same forced scan with the children a machine gets by default and with
// one child at a time: "total_ms" and "serial_ms" per scan, "vs_serial" their
// ratio, and "module_serial_median_ms" the time of one module alone.
void coldScanAgainstSerial(benchmark::State& state, const std::string& folder, std::size_t modules,
                           std::size_t plugins) {
  auto parallel = folderBroker(folder);
  auto serial = folderBroker(folder);
  serial->setMaxScanChildren(1);
  double total = 0, alone = 0;
  std::vector<double> perModule;
  for (auto _ : state) {
    const double p = coldScanSeconds(*parallel, plugins);
    const double s = coldScanSeconds(*serial, plugins, &perModule);
    if (p < 0 || s < 0) {
      state.SkipWithError("the modules did not scan");
      return;
    }
    total += p;
    alone += s;
  }
  const auto n = static_cast<double>(state.iterations());
  std::sort(perModule.begin(), perModule.end());
  state.counters["total_ms"] = total / n * 1e3;
  state.counters["serial_ms"] = alone / n * 1e3;
  state.counters["vs_serial"] = total / alone;
  state.counters["module_serial_median_ms"] = perModule.empty() ? 0 : perModule[perModule.size() / 2];
  state.counters["modules"] = static_cast<double>(modules);
  state.counters["children"] =
      static_cast<double>(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, Broker::kMaxScanChildren));
}

void BM_ColdScan(benchmark::State& state) { coldScanAgainstSerial(state, kZamFolder, 17, 17); }
BENCHMARK(BM_ColdScan)->Iterations(3)->Unit(benchmark::kMillisecond);

// Copies of every zam bundle under new names (the binary inside renamed
// with its bundle), `copies` of each: 17 * copies modules.
void copyZamBundles(const std::string& to, int copies) {
  namespace fs = std::filesystem;
  for (const auto& bundle : findVst3Bundles(kZamFolder)) {
    const std::string stem = fs::path(bundle).stem();
    for (int k = 0; k < copies; ++k) {
      const std::string name = stem + "Copy" + std::to_string(k);
      const fs::path target = fs::path(to) / (name + ".vst3");
      fs::copy(bundle, target, fs::copy_options::recursive);
      const fs::path arch = target / "Contents" / "x86_64-linux";
      fs::rename(arch / (stem + ".so"), arch / (name + ".so"));
    }
  }
}

void BM_ColdScan68Copies(benchmark::State& state) {
  const std::string dir = tempFolder();
  copyZamBundles(dir, 4);
  coldScanAgainstSerial(state, dir, 68, 68);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ColdScan68Copies)->Iterations(2)->Unit(benchmark::kMillisecond);

// The zam-plugins and one module that hangs until its child's 20 s limit:
// "total_s" should stay near "hang_limit_s", where one child at a time takes
// the limit plus everything else ("serial_s").
void BM_ColdScanWithAHangingModule(benchmark::State& state) {
  namespace fs = std::filesystem;
  const std::string dir = tempFolder();
  for (const auto& bundle : findVst3Bundles(kZamFolder))
    fs::create_directory_symlink(bundle, fs::path(dir) / fs::path(bundle).filename());
  fs::create_directory_symlink(std::string(KELP_TEST_VST3_DIR) + "/KelpHangOnLoad.vst3", dir + "/KelpHangOnLoad.vst3");
  auto parallel = folderBroker(dir);
  auto serial = folderBroker(dir);
  serial->setMaxScanChildren(1);
  double total = 0, alone = 0;
  for (auto _ : state) {
    total = coldScanSeconds(*parallel, 17);
    alone = coldScanSeconds(*serial, 17);
    if (total < 0 || alone < 0) state.SkipWithError("the modules did not scan");
  }
  const double limit = kVst3ScanTimeoutMs / 1000.0;
  state.counters["total_s"] = total;
  state.counters["serial_s"] = alone;
  state.counters["hang_limit_s"] = limit;
  state.counters["vs_hang_limit"] = total / limit;
  state.counters["serial_vs_hang_limit"] = alone / limit;
  fs::remove_all(dir);
}
BENCHMARK(BM_ColdScanWithAHangingModule)->Iterations(1)->Unit(benchmark::kSecond);

// A client that only counts what it gets, so that the figure is the
// broker's and not the client's parsing.
class LeanClient {
 public:
  bool connect(int port) {
    std::string error;
    if (!ws_.connect(port, testing::kDevOrigin, kSubprotocol, error)) return false;
    ws_.sendText(toJsonText({{"type", "hello"}, {"protocol", kBridgeProtocol}, {"token", testing::kTestToken}}));
    return next() && text().find("\"ok\":true") != std::string::npos;
  }
  // Sends the command and reads up to its reply; the events before it, or -1.
  int call(const std::string& command) {
    if (!ws_.sendText(command)) return -1;
    for (int events = 0;; ++events) {
      if (!next()) return -1;
      if (text().find("\"type\":\"reply\"") != std::string::npos) return events;
    }
  }

 private:
  bool next() {
    bool binary = false;
    return ws_.receiveFor(binary, payload_, std::chrono::seconds(20)) == WsClient::Received::Message && !binary;
  }
  std::string_view text() const { return {reinterpret_cast<const char*>(payload_.data()), payload_.size()}; }
  WsClient ws_;
  std::vector<std::uint8_t> payload_;
};

// A warm scan asked for over the WebSocket of a real broker: the command, its
// 17 progress events and the reply. "vs_walk_stat" against the bare walk,
// "vs_list" against the round trip of "list", which does no work.
void BM_WarmScanOverWebSocket(benchmark::State& state) {
  const std::string dir = tempFolder();
  {
    testing::RunningBroker broker(dir, {"--vst3-path", kZamFolder});
    LeanClient client;
    if (broker.port() <= 0 || !client.connect(broker.port())) {
      state.SkipWithError("no broker to talk to");
      return;
    }
    const std::string scan = R"({"cmd":"scan","id":1})", list = R"({"cmd":"list","id":2})";
    if (client.call(scan) != 17) state.SkipWithError("the zam-plugins did not scan");
    for (auto _ : state) {
      if (client.call(scan) != 17) state.SkipWithError("a warm scan went wrong");
    }
    const double warm = meanSeconds([&] { client.call(scan); });
    const double bare = meanSeconds([] { walkAndStat(); });
    const double listed = meanSeconds([&] { client.call(list); });
    state.counters["warm_us"] = warm * 1e6;
    state.counters["list_us"] = listed * 1e6;
    state.counters["walk_stat_us"] = bare * 1e6;
    state.counters["vs_walk_stat"] = warm / bare;
    state.counters["vs_list"] = warm / listed;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WarmScanOverWebSocket)->Unit(benchmark::kMicrosecond);

// The broker after start-up with no client: resident size in MiB.
void BM_IdleBrokerResident(benchmark::State& state) {
  const std::string dir = tempFolder();
  double mib = 0;
  for (auto _ : state) {
    kelp::bridge::testing::SpawnOptions options;
    options.env = {{"KELP_BRIDGE_CACHE_DIR", dir}};
    kelp::bridge::testing::TestProcess broker({KELP_BRIDGE_EXE, "--scan-paths-only"}, options);
    if (!broker.started()) {
      state.SkipWithError("the broker did not start");
      break;
    }
    // The announcement means start-up is over.
    std::string announcement;
    kelp::bridge::testing::readUntil(
        broker.out(), announcement, [](const std::string& b) { return b.find('\n') != std::string::npos; },
        std::chrono::seconds(10));
    mib = static_cast<double>(kelp::bridge::testing::residentKiB(broker.pid())) / 1024.0;
    broker.closeStdin();  // stops it
    broker.wait();
  }
  state.counters["rss_MiB"] = mib;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleBrokerResident)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
