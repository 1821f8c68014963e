// Catalogue scans and the idle broker's memory. Every figure that has a
// baseline is reported as a ratio against it, measured in the same run.
#include "broker/broker.h"
#include "platform/file_time.h"
#include "plugins/vst3_discovery.h"
#include "../tests/test_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
  o.vst3Paths = {kZamFolder};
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

// Mean seconds of one call of fn over enough calls to take about 0.2 s.
template <class Fn>
double meanSeconds(Fn fn) {
  std::size_t calls = 0;
  const auto start = Clock::now();
  do {
    fn();
    ++calls;
  } while (Clock::now() - start < std::chrono::milliseconds(200));
  return secondsOf(Clock::now() - start) / static_cast<double>(calls);
}

void BM_WalkAndStat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(walkAndStat());
  state.counters["modules"] = static_cast<double>(walkAndStat());
}
BENCHMARK(BM_WalkAndStat)->Unit(benchmark::kMicrosecond);

// Every module unchanged: a walk, the module times and the cache file written
// (range 1) or not (range 0). "vs_walk_stat" is the ratio to the bare walk.
void BM_WarmScan(benchmark::State& state) {
  const std::string dir = tempFolder();
  auto broker = zamBroker(state.range(0) ? dir + "/plugins-v1.json" : std::string());
  if (broker->scan(false, {})["plugins"].size() != 17) state.SkipWithError("the zam-plugins did not scan");
  for (auto _ : state) benchmark::DoNotOptimize(broker->scan(false, {}));
  const double warm = meanSeconds([&] { broker->scan(false, {}); });
  const double bare = meanSeconds([] { walkAndStat(); });
  state.counters["vs_walk_stat"] = warm / bare;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WarmScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Every module scanned in a child of its own.
void BM_ColdScan(benchmark::State& state) {
  auto broker = zamBroker("");
  std::vector<double> perModule;
  for (auto _ : state) {
    auto last = Clock::now();
    const Json reply = broker->scan(true, [&](std::vector<Json> events) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < events.size(); ++i) perModule.push_back(secondsOf(now - last) * 1e3);
      last = now;
    });
    if (reply["plugins"].size() != 17) state.SkipWithError("the zam-plugins did not scan");
  }
  std::sort(perModule.begin(), perModule.end());
  state.counters["module_median_ms"] = perModule.empty() ? 0 : perModule[perModule.size() / 2];
  state.counters["modules"] = 17;
}
BENCHMARK(BM_ColdScan)->Iterations(5)->Unit(benchmark::kMillisecond);

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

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
    mib = static_cast<double>(residentKiB(broker.pid())) / 1024.0;
    broker.closeStdin();  // stops it
    broker.wait();
  }
  state.counters["rss_MiB"] = mib;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleBrokerResident)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
