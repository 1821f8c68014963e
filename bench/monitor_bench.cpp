// CPU time of the monitor's per-block work in its audio callbacks, next to a
// plain copy of the same 64 samples in the same run; the figures that matter
// are the ratios printed at the end.
#include "monitor/monitor_ring.h"
#include "monitor/monitor_signal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFrames = 64;

std::vector<float> toneBlock() {
  std::vector<float> samples(kFrames);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
  }
  return samples;
}

void BM_Copy(benchmark::State& state) {
  const std::vector<float> in = toneBlock();
  std::vector<float> out(kFrames);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    std::copy(in.begin(), in.end(), out.begin());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// The input side: high-pass, gain and clamp of one block.
void BM_FilterGainClamp(benchmark::State& state) {
  const std::vector<float> in = toneBlock();
  std::vector<float> out(kFrames);
  kelp::HighPass filter{kelp::highPassCoefficient(48000.0)};
  const float gain = kelp::gainFromDb(6.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    kelp::filterGainClamp(in.data(), out.data(), kFrames, filter, gain);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// The output side of two devices: one block read from a started ring, with
// the writer kept level so the fill stays near its target (writes are a
// plain copy and counted in). Arg 0: both at 48 kHz; 1: 44.1 kHz in, 48 out.
void BM_RingWriteRead(benchmark::State& state) {
  const double inputRate = state.range(0) == 0 ? 48000.0 : 44100.0;
  kelp::MonitorRing ring(kFrames, inputRate, 48000.0);
  const std::vector<float> in(1024, 0.25F);
  std::vector<float> out(kFrames);
  ring.write(in.data(), static_cast<std::uint32_t>(std::ceil(ring.target())));
  double owed = 0.0;  // input frames the reader has consumed and the writer not yet replaced
  for (auto _ : state) {
    owed += ring.ratio() * kFrames;
    const auto frames = static_cast<std::uint32_t>(owed);
    owed -= frames;
    ring.write(in.data(), frames);
    ring.read(out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (ring.resyncs() != 0) {
    state.SkipWithError("the ring resynced: not its steady state");
  }
}

void shape(benchmark::internal::Benchmark* b) { b->MinTime(0.1)->Repetitions(7)->ReportAggregatesOnly(true); }
BENCHMARK(BM_Copy)->Apply(shape);
BENCHMARK(BM_FilterGainClamp)->Apply(shape);
BENCHMARK(BM_RingWriteRead)->Arg(0)->Arg(1)->Apply(shape);

// Prints, after the usual table, each median CPU time as a multiple of the
// copy's in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        continue;
      }
      const std::string key = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      if ((r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ||
          (r.run_type == Run::RT_Iteration && r.repetitions <= 1)) {
        times_[key] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nCPU time per 64-frame block against a copy of the same 64 samples (lower is better):\n");
    ratio("high-pass, gain and clamp", "BM_FilterGainClamp");
    ratio("ring write and read, 48 kHz to 48 kHz", "BM_RingWriteRead/0");
    ratio("ring write and read, 44.1 kHz to 48 kHz", "BM_RingWriteRead/1");
  }

 private:
  void ratio(const char* what, const std::string& measured) {
    auto m = times_.find(measured);
    auto b = times_.find("BM_Copy");
    if (m == times_.end() || b == times_.end() || b->second <= 0) {
      return;
    }
    std::printf("  %-44s %6.2fx  (%.1f ns against %.1f ns)\n", what, m->second / b->second, m->second, b->second);
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
