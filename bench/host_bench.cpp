// The host child's own cost per audio block (pipe message in, decode, copy
// into the plug-in's buses, copy out, encode, pipe message out) next to the
// plug-in's own process() call measured in the same run, for our
// pass-through test plug-in and for Debian's ZamComp; the guard against
// non-finite output on its own; allocations on the
// audio path after prepare; and the resident size of an idle host child.
#include "formats/audio_frame.h"
#include "formats/pipe_framing.h"
#include "formats/pipe_stream.h"
#include "host/finite_output.h"
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_instance.h"
#include "plugins/vst3/vst3_plug_provider.h"
#include "plugins/vst3/vst3_process_data.h"
#include "../tests/test_process.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

// GCC sees the counting operators below inlined into their callers and takes
// the malloc/free pair for a new/free mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts every allocation in the process, so a benchmark can show how many
// happen while it runs.
static std::atomic<uint64_t> gAllocations{0};
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kelp::bridge {
namespace {

constexpr const char* kPassThroughUid = "4B454C50544553540803000000000000";

PluginDescriptor passThrough() {
  PluginDescriptor d;
  d.format = "vst3";
  d.uid = kPassThroughUid;
  d.path = std::string(KELP_TEST_VST3_DIR) + "/KelpEffects.vst3";
  d.name = "Kelp Pass Through";
  return d;
}

PluginDescriptor zamComp() {
  std::string error;
  auto found = scanVst3Module("/usr/lib/vst3/ZamComp.vst3", error);
  return found.empty() ? PluginDescriptor{} : found[0];
}

AudioFrame sineBlock(uint32_t frames) {
  AudioFrame f;
  f.channels = 2;
  f.frames = frames;
  f.samples.resize(2 * size_t{frames});
  for (size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = 0.4f * std::sin(0.01f * static_cast<float>(i));
  return f;
}

// Everything the host does with one block, as its reader thread does it: the
// pipe read loop (one read per block, copying the message in as the kernel
// would), decode, process in place, encode.
void hostPath(benchmark::State& state, const PluginDescriptor& d) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  std::string error;
  auto plugin = Vst3Instance::create(d, {}, error);
  if (!plugin || !plugin->prepare(liveSetup(48000, 4096, 2), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> message = encodePipe(PipeKind::Audio, encodeFrame(sineBlock(frames)));
  AudioFrame frame;
  std::vector<uint8_t> out;
  int warmUp = 4;  // the first blocks size the reused buffers
  bool counting = false;
  uint64_t before = 0;
  uint64_t instanceAllocations = 0;
  const auto read = [&](uint8_t* buffer, size_t capacity) -> uint64_t {
    if (warmUp > 0) {
      --warmUp;
    } else {
      if (!counting) {
        counting = true;
        before = gAllocations.load();
      }
      if (!state.KeepRunning()) return 0;
    }
    if (message.size() > capacity) return 0;
    std::memcpy(buffer, message.data(), message.size());
    return message.size();
  };
  const auto handle = [&](PipeMessage& m) {
    decodeFrameInto(m.second.data(), m.second.size(), frame, error);
    const uint64_t a = gAllocations.load();
    plugin->process(frame, error);
    if (counting) instanceAllocations += gAllocations.load() - a;
    silenceNonFinite(frame.samples.data(), frame.samples.size());
    frame.kind = kFrameProcessed;
    out.clear();
    appendPipeHeader(PipeKind::Audio, encodedFrameSize(frame), out);
    appendFrame(frame, out);
    benchmark::DoNotOptimize(out.data());
    return true;
  };
  if (readPipe(read, handle, error) != PipeEnd::Closed) state.SkipWithError(error.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_block"] = static_cast<double>(gAllocations.load() - before) / n;
  state.counters["instance_allocs_per_block"] = static_cast<double>(instanceAllocations) / n;
}

// The plug-in's own process() on buses filled once: the baseline.
void pluginOnly(benchmark::State& state, const PluginDescriptor& d) {
  using namespace Steinberg;
  const auto frames = static_cast<int32>(state.range(0));
  std::string error;
  auto module = Vst3Module::create(d.path, error);
  const auto uid = vst3UidFromString(d.uid);
  Vst3PlugProvider provider;
  if (!module || !uid || !provider.initialize(module->factory(), *uid)) {
    state.SkipWithError("plug-in not found");
    return;
  }
  auto component = provider.component();
  FUnknownPtr<Vst::IAudioProcessor> processor(component);
  Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
  processor->setBusArrangements(&stereo, 1, &stereo, 1);
  Vst::ProcessSetup setup{Vst::kOffline, Vst::kSample32, 4096, 48000};
  processor->setupProcessing(setup);
  Vst3ProcessData pd;
  pd.prepare(*component, 4096);
  Vst::ProcessContext context{};
  context.sampleRate = 48000;
  context.tempo = 120;
  pd.data().processContext = &context;
  // The same (empty) lists the instance hands over, so only the copies and
  // codecs differ between the two measurements.
  Vst3EventList events(1024);
  Vst3ParameterChanges inChanges(512), outChanges(512);
  pd.data().inputEvents = &events;
  pd.data().inputParameterChanges = &inChanges;
  pd.data().outputParameterChanges = &outChanges;
  pd.data().numSamples = frames;
  component->setActive(true);
  processor->setProcessing(true);
  const AudioFrame input = sineBlock(static_cast<uint32_t>(frames));
  for (int32 c = 0; c < pd.data().inputs[0].numChannels; ++c)
    std::copy(input.samples.begin() + std::ptrdiff_t{c} * frames,
              input.samples.begin() + std::ptrdiff_t{c + 1} * frames, pd.data().inputs[0].channelBuffers32[c]);
  for (auto _ : state) {
    outChanges.clearQueue();
    processor->process(pd.data());
    benchmark::DoNotOptimize(pd.data().outputs[0].channelBuffers32[0][0]);
  }
  processor->setProcessing(false);
  component->setActive(false);
}

// The host's guard against NaN and infinite output alone, over a finite
// stereo block (the usual case: one read, nothing written), to set beside
// the host path above at the same block size.
void BM_FiniteOutputScan(benchmark::State& state) {
  AudioFrame block = sineBlock(static_cast<uint32_t>(state.range(0)));
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.samples.data());
    benchmark::DoNotOptimize(silenceNonFinite(block.samples.data(), block.samples.size()));
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FiniteOutputScan)->Arg(128)->Arg(4096);

void BM_PassThrough_HostPath(benchmark::State& s) { hostPath(s, passThrough()); }
void BM_PassThrough_PluginProcessOnly(benchmark::State& s) { pluginOnly(s, passThrough()); }
void BM_ZamComp_HostPath(benchmark::State& s) { hostPath(s, zamComp()); }
void BM_ZamComp_PluginProcessOnly(benchmark::State& s) { pluginOnly(s, zamComp()); }
BENCHMARK(BM_PassThrough_HostPath)->Arg(128)->Arg(4096);
BENCHMARK(BM_PassThrough_PluginProcessOnly)->Arg(128)->Arg(4096);
BENCHMARK(BM_ZamComp_HostPath)->Arg(128);
BENCHMARK(BM_ZamComp_PluginProcessOnly)->Arg(128);

// Resident size of a host child that has said "ready" and holds no plug-in.
void BM_IdleHostChildResidentMemory(benchmark::State& state) {
  double kib = 0;
  for (auto _ : state) {
    testing::TestProcess host({KELP_BRIDGE_EXE, "--host"});
    if (!host.started()) {
      state.SkipWithError("the host did not start");
      return;
    }
    char ready[64];
    benchmark::DoNotOptimize(read(host.out(), ready, sizeof ready));  // the ready event
    std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) kib = std::atof(line.c_str() + 6);
    }
    host.closeStdin();  // end of input: the host exits
    host.wait();
  }
  state.counters["rss_MiB"] = kib / 1024.0;
}
BENCHMARK(BM_IdleHostChildResidentMemory)->Iterations(3);

}  // namespace
}  // namespace kelp::bridge

BENCHMARK_MAIN();
