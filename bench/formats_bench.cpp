// Costs of the bridge's audio formats next to a plain memcpy of the same bytes,
// and of reading a command's JSON next to the JSON parser alone, in the same
// run; the figures that matter are the ratios printed at the end.
#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "formats/pipe_framing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace kelp::bridge;

namespace {

AudioFrame makeFrame(uint16_t channels, uint32_t frames, size_t events) {
  AudioFrame f;
  f.channels = channels;
  f.frames = frames;
  f.samples.resize(static_cast<size_t>(channels) * frames);
  for (size_t i = 0; i < f.samples.size(); ++i) f.samples[i] = static_cast<float>(i % 2000) / 1000.0f - 1.0f;
  for (size_t i = 0; i < events; ++i) {
    f.events.push_back(
        {static_cast<uint32_t>(i % frames), static_cast<uint8_t>(i % 2), 0, static_cast<uint8_t>(i % 128), 100});
  }
  return f;
}

// 128 frames of stereo (1064 bytes), and the largest frame the decoder
// accepts: 8 channels of 65536 frames with 4096 events (2130000 bytes).
const AudioFrame& smallFrame() {
  static const AudioFrame f = makeFrame(2, 128, 0);
  return f;
}
const AudioFrame& largestFrame() {
  static const AudioFrame f = makeFrame(kMaxFrameChannels, kMaxFrameBlock, kMaxFrameEvents);
  return f;
}
const AudioFrame& frameFor(const benchmark::State& state) {
  return state.range(0) == 0 ? smallFrame() : largestFrame();
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> src = encodeFrame(frameFor(state));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_EncodeFrame(benchmark::State& state) {
  const AudioFrame& f = frameFor(state);
  for (auto _ : state) {
    std::vector<uint8_t> bytes = encodeFrame(f);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encodedFrameSize(f)));
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::vector<uint8_t> bytes = encodeFrame(frameFor(state));
  std::string error;
  for (auto _ : state) {
    auto f = decodeFrame(bytes.data(), bytes.size(), error);
    if (!f) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(f->samples.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The host's way: every block decoded into the same frame.
void BM_DecodeFrameInto(benchmark::State& state) {
  const std::vector<uint8_t> bytes = encodeFrame(frameFor(state));
  std::string error;
  AudioFrame f;
  for (auto _ : state) {
    if (!decodeFrameInto(bytes.data(), bytes.size(), f, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(f.samples.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A pipe carrying 1064-byte audio frames, read in 64 KiB chunks as the host
// and the broker read it. The reader's cost is the chunk's copy into its
// buffer plus one copy of each payload out of it; against a single memcpy
// of the stream that makes about 2x when no bytes are moved about besides.
const std::vector<uint8_t>& audioStream() {
  static const std::vector<uint8_t> stream = [] {
    const std::vector<uint8_t> message = encodePipe(PipeKind::Audio, encodeFrame(smallFrame()));
    std::vector<uint8_t> s;
    for (int i = 0; i < 4096; ++i) s.insert(s.end(), message.begin(), message.end());
    return s;
  }();
  return stream;
}
constexpr size_t kChunk = 65536;

void BM_MemcpyStream(benchmark::State& state) {
  const auto& stream = audioStream();
  std::vector<uint8_t> dst(kChunk);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      std::memcpy(dst.data(), stream.data() + at, std::min(kChunk, stream.size() - at));
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_PipeReaderStream(benchmark::State& state) {
  const auto& stream = audioStream();
  std::string error;
  size_t messages = 0;
  // Long-lived, as on a real pipe: its buffer has reached its working size.
  PipeReader reader;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      reader.feed(stream.data() + at, std::min(kChunk, stream.size() - at));
      while (auto m = reader.next(error)) {
        benchmark::DoNotOptimize(m->second.data());
        ++messages;
      }
    }
  }
  if (!error.empty()) state.SkipWithError(error.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["messages"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

// A small command, and a setState with 1 MiB of settings.
const std::string& commandText(std::int64_t which) {
  static const std::string small = R"({"cmd":"setParam","id":12,"instance":1,"param":1,"value":0.25})";
  static const std::string large =
      R"({"cmd":"setState","id":14,"instance":1,"state":")" + std::string(std::size_t{1} << 20, 'Q') + "\"}";
  return which == 0 ? small : large;
}

void BM_JsonParserAlone(benchmark::State& state) {
  const std::string& text = commandText(state.range(0));
  for (auto _ : state) {
    Json j = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// With the count of nesting that comes before the parse.
void BM_ParseJsonText(benchmark::State& state) {
  const std::string& text = commandText(state.range(0));
  std::string error;
  for (auto _ : state) {
    Json j;
    benchmark::DoNotOptimize(parseJsonText(text, j, error));
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Medians of several short runs, so that a busy machine moves the ratios
// less than it moves single figures.
void shape(benchmark::internal::Benchmark* b) { b->MinTime(0.1)->Repetitions(7)->ReportAggregatesOnly(true); }
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Apply(shape);
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(1)->Apply(shape);
BENCHMARK(BM_DecodeFrame)->Arg(0)->Arg(1)->Apply(shape);
BENCHMARK(BM_DecodeFrameInto)->Arg(0)->Arg(1)->Apply(shape);
BENCHMARK(BM_MemcpyStream)->Apply(shape);
BENCHMARK(BM_PipeReaderStream)->Apply(shape);
BENCHMARK(BM_JsonParserAlone)->Arg(0)->Arg(1)->Apply(shape);
BENCHMARK(BM_ParseJsonText)->Arg(0)->Arg(1)->Apply(shape);

// Prints, after the usual table, each measurement as a multiple of the
// memcpy of the same bytes measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string key = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      // The median when there are repetitions, else the one run.
      if ((r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ||
          (r.run_type == Run::RT_Iteration && r.repetitions <= 1))
        times_[key] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios against memcpy of the same bytes (lower is better):\n");
    ratio("encodeFrame, 128-frame stereo", "BM_EncodeFrame/0", "BM_Memcpy/0", 0);
    ratio("decodeFrame, 128-frame stereo", "BM_DecodeFrame/0", "BM_Memcpy/0", 0);
    ratio("decodeFrameInto, 128-frame stereo", "BM_DecodeFrameInto/0", "BM_Memcpy/0", 0);
    ratio("encodeFrame, largest frame", "BM_EncodeFrame/1", "BM_Memcpy/1", 1.5);
    ratio("decodeFrame, largest frame", "BM_DecodeFrame/1", "BM_Memcpy/1", 3.0);
    ratio("decodeFrameInto, largest frame", "BM_DecodeFrameInto/1", "BM_Memcpy/1", 3.0);
    ratio("PipeReader, 1064-byte frames in 64 KiB chunks", "BM_PipeReaderStream", "BM_MemcpyStream", 0);
    std::printf("\nratios against the JSON parser alone (lower is better):\n");
    ratio("parseJsonText, a small command", "BM_ParseJsonText/0", "BM_JsonParserAlone/0", 0);
    ratio("parseJsonText, setState of 1 MiB", "BM_ParseJsonText/1", "BM_JsonParserAlone/1", 1.2);
  }

 private:
  void ratio(const char* what, const std::string& measured, const std::string& baseline, double target) {
    auto m = times_.find(measured);
    auto b = times_.find(baseline);
    if (m == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-48s %6.2fx  (%.0f ns against %.0f ns)", what, m->second / b->second, m->second, b->second);
    if (target > 0) std::printf("  (target %.1fx)", target);
    std::printf("\n");
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
