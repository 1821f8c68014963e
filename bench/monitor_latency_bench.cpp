// The delay the live monitor reports ("latencyMs" and its parts) on a JACK
// server's device at 64 and at 128 frames, next to what JACK itself says of
// the same buffer (the system ports' capture and playback latencies) and to
// the delay measured through the monitor inside JACK's graph: a click played
// into the monitor's input port and found again on its output port. Figures,
// no pass or fail: the run needs jackd2 and the tests' JACK client.
#include "../tests/monitor/audio_broker.h"
#include "../tests/monitor/jack_probe_run.h"
#include "../tests/monitor/jack_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <exception>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using kelp::bridge::testing::AudioBroker;
using kelp::bridge::testing::JackServer;
using kelp::bridge::testing::TempDir;
using nlohmann::json;

constexpr int kClicks = 9;

#ifdef KELP_JACK_PROBE_EXE
// One run of the tests' JACK client on jack's server; null when it failed
// (said on standard error).
json probe(const JackServer& jack, std::vector<std::string> args) {
  std::string error;
  json out = kelp::bridge::testing::runJackProbe(KELP_JACK_PROBE_EXE, jack, std::move(args), error);
  if (!out.is_object()) std::fprintf(stderr, "%s\n", error.c_str());
  return out;
}

double ms(double frames, double rate) { return frames * 1000.0 / rate; }

// One server at period frames, asynchronous as with a sound card; one row.
void measure(int period) {
  JackServer jack(period);
  if (!jack.running()) {
    std::printf("%6d  no JACK server: %s\n", period, jack.waitSaid().c_str());
    return;
  }
  TempDir dir;
  AudioBroker broker(dir, {{"JACK_DEFAULT_SERVER", jack.name()}, {"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf"}});
  if (!broker.ready()) {
    std::printf("%6d  no bridge: %s\n", period, broker.error().c_str());
    return;
  }
  json started = broker.call({{"cmd", "monitorStart"},
                              {"input", "system"},
                              {"output", "system"},
                              {"channel", 0},
                              {"gainDb", 0.0},
                              {"bufferFrames", period}});
  if (started.value("ok", false) != true) {
    std::printf("%6d  the monitor would not start: %s\n", period, started.dump().c_str());
    return;
  }
  const json server = probe(jack, {"--latency"});
  std::vector<long long> delays;
  for (int i = 0; i < kClicks; ++i) {
    const json click = probe(jack, {"--delay", "--amp", "0.5", "--record", "48000"});
    if (click.is_object() && click["delayFrames"].is_number_integer()) delays.push_back(click["delayFrames"]);
  }
  broker.call({{"cmd", "monitorStop"}});
  broker.finish();
  if (!server.is_object()) return;

  const double rate = server["rate"].get<double>();
  const double capture = server["captureLatency"][1].get<double>();
  const double playback = server["playbackLatency"][1].get<double>();
  std::sort(delays.begin(), delays.end());
  std::string graph = "none seen";
  if (!delays.empty()) {
    const long long median = delays[delays.size() / 2];
    char text[96];
    std::snprintf(text, sizeof text, "%lld fr (%.2f ms), %lld..%lld", median, ms(static_cast<double>(median), rate),
                  delays.front(), delays.back());
    graph = text;
  }
  std::printf("%6d  %6u  %8.3f  %8.3f  %9.1f   |  %5.0f fr %5.3f ms  %5.0f fr %5.3f ms  %8.3f   |  %s\n", period,
              started["bufferFrames"].get<unsigned>(), started["inputLatencyMs"].get<double>(),
              started["outputLatencyMs"].get<double>(), started["latencyMs"].get<double>(), capture, ms(capture, rate),
              playback, ms(playback, rate), ms(capture + playback, rate), graph.c_str());
}
#endif

}  // namespace

static int runBench(int argc, char** argv) {
  // Takes the --benchmark_* flags every benchmark is run with.
  benchmark::Initialize(&argc, argv);
  if (!kelp::bridge::testing::jackInstalled()) {
    std::printf("monitor latency: skipped, jackd2 is not installed (scripts/install-deps.sh)\n");
    return 0;
  }
#ifdef KELP_JACK_PROBE_EXE
  std::printf("The live monitor on a JACK dummy server's device \"system\" at 48 kHz (ms; fr: frames).\n");
  std::printf("%-45s   |  %-46s   |  %s\n", "what the monitor reports", "what JACK reports for its system ports",
              "measured");
  std::printf("%6s  %6s  %8s  %8s  %9s   |  %17s  %17s  %8s   |  %s\n", "period", "buffer", "input", "output",
              "latencyMs", "capture", "playback", "sum", "a click through the monitor in JACK's graph,");
  std::printf("%45s   |  %46s   |  median of %d (min..max)\n", "", "", kClicks);
  for (const int period : {64, 128}) measure(period);
  std::printf(
      "latencyMs is the rounded sum of the parts; JACK's sum is a sound card's round trip at that period; the\n"
      "click's delay is what the monitor adds inside JACK on top of it.\n");
#else
  std::printf("monitor latency: skipped, built without libjack (libjack-jackd2-dev): no JACK client to measure with\n");
#endif
  benchmark::Shutdown();
  return 0;
}

int main(int argc, char** argv) {
  try {
    return runBench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "monitor latency: %s\n", e.what());
    return 1;
  }
}
