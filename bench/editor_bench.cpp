// Audio next to an open plug-in editor: round trips of 128-frame blocks
// through ZamComp with its OpenGL editor open and drawing (on an X server of
// the benchmark's own, Xvfb with Mesa's software renderer) next to the same
// run with it closed. The two alternate in phases so that machine noise
// falls on both alike; the host's CPU time per phase shows that the editor
// really drew while it was open.
//
// Run with the bridge built for X11 editor windows (KELP_EDITORS=x11).

#include "../tests/broker/bridge_client.h"
#include "../tests/broker/broker_process.h"
#include "../tests/xvfb_server.h"
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/protocol.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelp::bridge {
namespace {

using testing::Clock;
constexpr auto kWait = std::chrono::seconds(60);
constexpr const char* kZamComp = "/usr/lib/vst3/ZamComp.vst3";
constexpr int kPhases = 10;           // closed and open in turn
constexpr int kTripsPerPhase = 2000;  // about a second of round trips each

std::vector<std::uint8_t> blockBytes(std::uint32_t instance, std::uint32_t seq) {
  AudioFrame f;
  f.instanceId = instance;
  f.seq = seq;
  f.channels = 2;
  f.frames = 128;
  f.samples.resize(256);
  for (std::size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  return encodeFrame(f);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// User plus system CPU time of a process so far, in milliseconds; -1 when
// it cannot be read.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_RoundTrip128EditorOpen(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!testing::xvfbInstalled()) return state.SkipWithError("needs Xvfb");
  if (::access(kZamComp, R_OK) != 0) return state.SkipWithError("ZamComp is not installed");
  testing::XvfbServer xvfb;
  if (!xvfb.started()) return state.SkipWithError(xvfb.error().c_str());
  testing::TempDir dir;
  testing::BrokerProcess broker({"--dev", "--scan-paths-only", "--vst3-path", kZamComp},
                                {{"KELP_BRIDGE_CACHE_DIR", dir / "cache"},
                                 {"KELP_BRIDGE_TOKEN", std::string(testing::kTestToken)},
                                 {"DISPLAY", xvfb.display()}});
  const int port = testing::announcedPort(broker.firstLine());
  broker.drainStderr();
  testing::BridgeClient client;
  std::string error;
  if (port < 0 || !client.connect(port, error) || !client.hello())
    return state.SkipWithError("the bridge did not start");
  if (!client.call({{"cmd", "scan"}}, kWait).value("ok", false)) return state.SkipWithError("the scan failed");
  std::string uid;
  for (const Json& p : client.call({{"cmd", "list"}}).value("plugins", Json::array()))
    if (p.value("name", "") == "ZamComp") uid = p.value("uid", "");
  const Json loaded = client.call(
      {{"cmd", "load"}, {"plugin", {{"format", "vst3"}, {"uid", uid}}}, {"maxBlock", 128}, {"channels", 2}}, kWait);
  if (!loaded.value("ok", false)) return state.SkipWithError("ZamComp did not load");
  const std::uint32_t id = loaded["instance"];
  const pid_t host = loaded.value("pid", 0);

  std::vector<double> closedUs, openUs;
  double closedCpu = 0, openCpu = 0;
  std::vector<std::uint8_t> back;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    for (int phase = 0; phase < kPhases; ++phase) {
      const bool open = phase % 2 == 1;
      if (open) {
        const Json opened = client.call({{"cmd", "openEditor"}, {"instance", id}, {"title", "ZamComp"}}, kWait);
        if (!opened.value("ok", false)) return state.SkipWithError("the editor did not open");
      }
      std::vector<double>& times = open ? openUs : closedUs;
      const double cpu0 = cpuMs(host);
      for (int i = 0; i < kTripsPerPhase; ++i) {
        const auto bytes = blockBytes(id, ++seq);
        const auto t0 = Clock::now();
        client.sendBinary(bytes);
        if (!client.nextBinary(back, kWait) || back.size() != bytes.size())
          return state.SkipWithError("a block was lost");
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      (open ? openCpu : closedCpu) += cpuMs(host) - cpu0;
      if (open && !client.call({{"cmd", "closeEditor"}, {"instance", id}}, kWait).value("ok", false))
        return state.SkipWithError("the editor did not close");
    }
  }
  const double closed = percentile(closedUs, 0.5), opened = percentile(openUs, 0.5);
  state.counters["closed_median_us"] = closed;
  state.counters["open_median_us"] = opened;
  state.counters["closed_p99_us"] = percentile(closedUs, 0.99);
  state.counters["open_p99_us"] = percentile(openUs, 0.99);
  state.counters["open_vs_closed_median"] = opened / closed;  // target <= 1.1
  // Host CPU time per 1000 blocks: the editor's drawing shows here.
  constexpr double kBlocksPerSide = (kPhases / 2.0) * kTripsPerPhase / 1000.0;
  state.counters["host_cpu_ms_per_1000_closed"] = closedCpu / kBlocksPerSide;
  state.counters["host_cpu_ms_per_1000_open"] = openCpu / kBlocksPerSide;
}
BENCHMARK(BM_RoundTrip128EditorOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelp::bridge

BENCHMARK_MAIN();
