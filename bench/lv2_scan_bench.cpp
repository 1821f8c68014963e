// A scan of every installed LV2 bundle through the catalogue's own path, cold
// (every bundle read, each in a scan child) and warm (answered from the
// cache), next to lilv's own reading of the same folders in the same run:
// lilv_world_load_all with each plug-in's name asked for, so that lilv reads
// every data file as well as the manifests. Figures are ratios against that
// baseline, and the cold scan's also against reading every bundle in this
// process on one thread (what the broker did before scan children).
#include "broker/broker.h"
#include "platform/file_time.h"
#include "plugins/lv2/lv2_discovery.h"
#include "plugins/lv2/lv2_format.h"

#include "mean_seconds.h"

#include <benchmark/benchmark.h>

#include <lilv/lilv.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kelp::bridge;
using Clock = std::chrono::steady_clock;

// The folders the bridge searches on this machine (LV2_PATH or the system's).
const std::vector<std::string>& folders() {
  static const std::vector<std::string> f = lv2SearchFolders();
  return f;
}

std::vector<std::string> bundles() {
  std::vector<std::string> all;
  for (const auto& folder : folders()) {
    std::vector<std::string> found = findLv2Bundles(folder);
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

// The baseline: one lilv world over the same folders, every plug-in named.
// Dynamic manifests are off as in the bridge, so both read the same files.
std::size_t bareLilv() {
  LilvWorld* world = lilv_world_new();
  std::string path;
  for (const auto& f : folders()) path += (path.empty() ? "" : ":") + f;
  LilvNode* lv2Path = lilv_new_string(world, path.c_str());
  lilv_world_set_option(world, LILV_OPTION_LV2_PATH, lv2Path);
  LilvNode* off = lilv_new_bool(world, false);
  lilv_world_set_option(world, LILV_OPTION_DYN_MANIFEST, off);
  lilv_world_load_all(world);
  const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
  std::size_t n = 0;
  LILV_FOREACH(plugins, i, plugins) {
    LilvNode* name = lilv_plugin_get_name(lilv_plugins_get(plugins, i));
    benchmark::DoNotOptimize(name);
    lilv_node_free(name);
    ++n;
  }
  lilv_node_free(off);
  lilv_node_free(lv2Path);
  lilv_world_free(world);
  return n;
}

// The format's own path on one thread: the walk, then each bundle read.
std::size_t formatSerial() {
  std::size_t n = 0;
  for (const auto& bundle : bundles()) {
    std::string error;
    n += scanLv2Bundle(bundle, error).size();
  }
  return n;
}

// The least a warm scan must do: the walk and one stat per bundle.
std::size_t walkAndStat() {
  std::size_t n = 0;
  for (const auto& bundle : bundles()) {
    benchmark::DoNotOptimize(platform::modifiedTime(bundle));
    ++n;
  }
  return n;
}

std::unique_ptr<Broker> lv2Broker(const std::string& cacheFile) {
  BrokerOptions o;
  o.executable = KELP_BRIDGE_EXE;  // each bundle is read in a scan child
  o.scanSystemPlugins = false;
  o.formatPaths["lv2"] = folders();
  auto broker = std::make_unique<Broker>(o, cacheFile);
  broker->loadCache();
  return broker;
}

// Mean seconds of one call of fn over about 0.5 s of calls.
template <class Fn>
double meanSeconds(Fn fn) {
  return kelp::bridge::bench::meanSeconds(fn, std::chrono::milliseconds(500));
}

std::string tempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-lv2-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

void BM_BareLilvLoadAll(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bareLilv());
  state.counters["plugins"] = static_cast<double>(bareLilv());
  state.counters["bundles"] = static_cast<double>(bundles().size());
}
BENCHMARK(BM_BareLilvLoadAll)->Unit(benchmark::kMillisecond);

// Every bundle read by the format on one thread: "vs_lilv" against the bare
// world load, with the plug-ins of both compared.
void BM_FormatSerial(benchmark::State& state) {
  if (formatSerial() != bareLilv()) state.SkipWithError("the format and lilv list different plug-ins");
  for (auto _ : state) benchmark::DoNotOptimize(formatSerial());
  state.counters["vs_lilv"] = meanSeconds(formatSerial) / meanSeconds(bareLilv);
}
BENCHMARK(BM_FormatSerial)->Unit(benchmark::kMillisecond);

// A forced scan through the broker, bundles read side by side in scan
// children as its scan workers take them: "vs_lilv" against the bare load,
// "vs_in_process" against the format's own reading on one thread here.
void BM_ColdScan(benchmark::State& state) {
  auto broker = lv2Broker("");
  const std::size_t expected = bareLilv();
  if (broker->scan(true, {})["plugins"].size() != expected) state.SkipWithError("the scan missed plug-ins");
  for (auto _ : state) benchmark::DoNotOptimize(broker->scan(true, {}));
  const double cold = meanSeconds([&] { broker->scan(true, {}); });
  state.counters["vs_lilv"] = cold / meanSeconds(bareLilv);
  state.counters["vs_in_process"] = cold / meanSeconds(formatSerial);
  state.counters["plugins"] = static_cast<double>(expected);
}
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond);

// Every bundle unchanged, with the cache file (range 1) or without (range 0):
// "vs_lilv" against the bare load, "vs_walk_stat" against the walk with one
// stat per bundle.
void BM_WarmScan(benchmark::State& state) {
  const std::string dir = tempFolder();
  auto broker = lv2Broker(state.range(0) ? dir + "/plugins-v1.json" : std::string());
  if (broker->scan(false, {})["plugins"].size() != bareLilv()) state.SkipWithError("the scan missed plug-ins");
  for (auto _ : state) benchmark::DoNotOptimize(broker->scan(false, {}));
  const double warm = meanSeconds([&] { broker->scan(false, {}); });
  state.counters["vs_lilv"] = warm / meanSeconds(bareLilv);
  state.counters["vs_walk_stat"] = warm / meanSeconds(walkAndStat);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WarmScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
