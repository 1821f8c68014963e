// kelp-jack-probe: a JACK client for the monitor's tests and benchmarks. It
// plays a sine into the monitor's JACK input port of one capture channel and
// measures what comes out of the monitor's output ports, or reports what the
// server says of its own latencies. The server is JACK_DEFAULT_SERVER's.
//
//   kelp-jack-probe [--client NAME] [--capture N] [--freq HZ] [--amp A]
//                   [--settle FRAMES] [--record FRAMES] [--timeout-ms MS]
//   kelp-jack-probe --loopback ...   the tone straight into its own recorder
//   kelp-jack-probe --latency        the server's rate, buffer and system ports' latencies
//   kelp-jack-probe --delay ...      one click of --amp instead of the tone: the
//                                    frames until the first output port shows it
//
// --client: the monitor's JACK client (kelp-bridge). --capture N (from 1):
// the tone goes into the client's input port that is connected to
// system:capture_N; JACK mixes it with the driver's own capture. Every output
// port "<client>:out_*" is recorded for --record frames, after --settle
// frames. One JSON line on standard output: per port the RMS, the peak, the
// mean, the rate of rising zero crossings and the amplitude of the tone's
// own frequency in it (exact over whole periods); the server's xruns meanwhile.
// On failure a sentence on standard error and exit status 1.
//
// Player and recorder are two JACK clients, so that the graph through the
// monitor (player -> monitor -> recorder) has no cycle and JACK runs them in
// that order within one period.

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string client = "kelp-bridge";
  int capture = 1;
  double freq = 1000.0;
  double amp = 0.25;
  long settle = 9600;
  long record = 24000;
  int timeoutMs = 10000;
  bool loopback = false;
  bool latency = false;
  bool delay = false;
};

constexpr std::size_t kMaxPorts = 8;

// What the recorder measured on one port; written by the process callback
// only, read once `done` says it finished.
struct PortStats {
  double sumSquares = 0.0;
  // The tone's frequency component, as a lock-in amplifier sees it: a
  // dropped or repeated block (an xrun) moves the peak but hardly this.
  double sumCos = 0.0;
  double sumSin = 0.0;
  double sum = 0.0;
  float peak = 0.0F;
  long risingCrossings = 0;
  float last = 0.0F;
};

// Shared between the main thread and the two clients' process callbacks.
// The callbacks allocate nothing and take no lock: plain fields owned by one
// side, handed over by the atomics' release and acquire.
struct Probe {
  // The player's.
  jack_client_t* player = nullptr;
  jack_client_t* recorder = nullptr;
  jack_port_t* tone = nullptr;
  double phase = 0.0;
  double phaseStep = 0.0;  // also the recorder's, for its lock-in
  float amp = 0.0F;
  // The recorder's.
  std::array<jack_port_t*, kMaxPorts> rec{};
  std::size_t recCount = 0;
  std::array<PortStats, kMaxPorts> stats{};
  long settle = 0;
  long record = 0;
  long seen = 0;      // frames since armed, recorder only
  long recorded = 0;  // frames measured, recorder only
  // --delay: the frame time the player's click left and the recorder's
  // first port saw it; -1 until then.
  bool clickMode = false;
  std::atomic<long long> clickSent{-1};
  long playerSeen = 0;             // frames since armed, player only
  long long clickSeen = -1;        // recorder only
  std::atomic<bool> armed{false};  // main thread: every connection is made
  std::atomic<bool> done{false};   // recorder: stats are final
  std::atomic<int> xruns{0};
};

int playerProcess(jack_nframes_t frames, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  auto* out = static_cast<float*>(jack_port_get_buffer(p->tone, frames));
  if (p->clickMode) {
    // One sample of amp at the start of the first period that begins --settle
    // frames after the connections (a new connection joins the graph a
    // period or so later), silence before and after.
    std::fill(out, out + frames, 0.0F);
    if (!p->armed.load(std::memory_order_acquire)) return 0;
    if (p->clickSent.load(std::memory_order_relaxed) < 0 && p->playerSeen >= p->settle) {
      out[0] = p->amp;
      p->clickSent.store(jack_last_frame_time(p->player), std::memory_order_release);
    }
    p->playerSeen += frames;
    return 0;
  }
  for (jack_nframes_t i = 0; i < frames; ++i) {
    out[i] = p->amp * static_cast<float>(std::sin(p->phase));
    p->phase += p->phaseStep;
    if (p->phase >= 2.0 * std::numbers::pi) p->phase -= 2.0 * std::numbers::pi;
  }
  return 0;
}

// Where the click first shows on the first recorded port, within record
// frames of its leaving.
void findClick(Probe* p, jack_nframes_t frames) {
  const long long sent = p->clickSent.load(std::memory_order_acquire);
  if (sent < 0) return;
  const auto* in = static_cast<const float*>(jack_port_get_buffer(p->rec[0], frames));
  const long long now = jack_last_frame_time(p->recorder);
  for (jack_nframes_t i = 0; i < frames; ++i) {
    if (std::fabs(in[i]) >= p->amp * 0.5F) {
      p->clickSeen = now + i;
      break;
    }
  }
  if (p->clickSeen >= 0 || now + frames - sent > p->record) p->done.store(true, std::memory_order_release);
}

int recorderProcess(jack_nframes_t frames, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  if (!p->armed.load(std::memory_order_acquire) || p->done.load(std::memory_order_relaxed)) return 0;
  if (p->clickMode) {
    findClick(p, frames);
    return 0;
  }
  // The part of this block past the settle time and within the record time.
  const long from = std::clamp(p->settle - p->seen, 0L, static_cast<long>(frames));
  const long to = std::clamp(p->settle + p->record - p->seen, 0L, static_cast<long>(frames));
  p->seen += frames;
  if (to <= from) return 0;
  std::array<const float*, kMaxPorts> in{};
  for (std::size_t k = 0; k < p->recCount; ++k)
    in[k] = static_cast<const float*>(jack_port_get_buffer(p->rec[k], frames));
  for (long i = from; i < to; ++i) {
    const double phase = p->phaseStep * static_cast<double>(p->recorded + i - from);
    const double c = std::cos(phase);
    const double sn = std::sin(phase);
    for (std::size_t k = 0; k < p->recCount; ++k) {
      const float x = in[k][i];
      PortStats& s = p->stats[k];
      s.sumSquares += static_cast<double>(x) * x;
      s.sumCos += x * c;
      s.sumSin += x * sn;
      s.sum += x;
      s.peak = std::max(s.peak, std::fabs(x));
      if (s.last < 0.0F && x >= 0.0F) ++s.risingCrossings;
      s.last = x;
    }
  }
  p->recorded += to - from;
  if (p->recorded >= p->record) p->done.store(true, std::memory_order_release);
  return 0;
}

int onXrun(void* arg) {
  static_cast<Probe*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    try {
      if (a == "--loopback") {
        o.loopback = true;
      } else if (a == "--latency") {
        o.latency = true;
      } else if (a == "--delay") {
        o.delay = true;
      } else if (a == "--client" && hasValue) {
        o.client = argv[++i];
      } else if (a == "--capture" && hasValue) {
        o.capture = std::stoi(argv[++i]);
      } else if (a == "--freq" && hasValue) {
        o.freq = std::stod(argv[++i]);
      } else if (a == "--amp" && hasValue) {
        o.amp = std::stod(argv[++i]);
      } else if (a == "--settle" && hasValue) {
        o.settle = std::stol(argv[++i]);
      } else if (a == "--record" && hasValue) {
        o.record = std::stol(argv[++i]);
      } else if (a == "--timeout-ms" && hasValue) {
        o.timeoutMs = std::stoi(argv[++i]);
      } else {
        std::fprintf(stderr, "kelp-jack-probe: unknown or incomplete argument \"%s\"\n", a.c_str());
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "kelp-jack-probe: \"%s\" needs a number\n", a.c_str());
      return false;
    }
  }
  if (o.record <= 0 || o.settle < 0 || o.capture < 1) {
    std::fprintf(stderr, "kelp-jack-probe: --record must be above 0, --settle not below 0, --capture from 1\n");
    return false;
  }
  return true;
}

// A closed-on-exit JACK client.
struct Client {
  jack_client_t* handle = nullptr;
  explicit Client(const char* name) {
    jack_status_t status{};
    handle = jack_client_open(name, JackNoStartServer, &status);
  }
  ~Client() {
    if (handle) jack_client_close(handle);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
};

std::vector<std::string> portNames(jack_client_t* c, const std::string& pattern, unsigned long flags) {
  std::vector<std::string> names;
  const char** found = jack_get_ports(c, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags);
  if (found) {
    for (const char** n = found; *n; ++n) names.emplace_back(*n);
    jack_free(static_cast<void*>(found));
  }
  // out_2 before out_10.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

// The monitor's port connected to system:capture_N, if there is one.
std::optional<std::string> monitorInputOf(jack_client_t* c, const Options& o) {
  jack_port_t* capture = jack_port_by_name(c, ("system:capture_" + std::to_string(o.capture)).c_str());
  if (!capture) return std::nullopt;
  std::optional<std::string> target;
  const char** linked = jack_port_get_all_connections(c, capture);
  if (linked) {
    const std::string prefix = o.client + ":";
    for (const char** n = linked; *n && !target; ++n)
      if (std::string(*n).starts_with(prefix)) target = *n;
    jack_free(static_cast<void*>(linked));
  }
  return target;
}

// The JSON of a latency range in frames.
std::string rangeText(jack_client_t* c, const char* port, jack_latency_callback_mode_t mode) {
  jack_port_t* p = jack_port_by_name(c, port);
  if (!p) return "null";
  jack_latency_range_t r{};
  jack_port_get_latency_range(p, mode, &r);
  return "[" + std::to_string(r.min) + "," + std::to_string(r.max) + "]";
}

int reportLatency(jack_client_t* c) {
  std::printf("{\"rate\":%u,\"bufferFrames\":%u,\"captureLatency\":%s,\"playbackLatency\":%s}\n",
              jack_get_sample_rate(c), jack_get_buffer_size(c),
              rangeText(c, "system:capture_1", JackCaptureLatency).c_str(),
              rangeText(c, "system:playback_1", JackPlaybackLatency).c_str());
  return 0;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

int run(const Options& o) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
  // A busy server now and then turns a new client away: asked again until
  // the deadline.
  const auto open = [&](const char* name, std::optional<Client>& client) {
    for (client.emplace(name); !client->handle && Clock::now() < deadline; client.emplace(name))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return client->handle != nullptr;
  };
  std::optional<Client> playerClient, recorderClient;
  if (!open("kelp-probe-tone", playerClient)) {
    std::fprintf(stderr, "kelp-jack-probe: no JACK server answers (JACK_DEFAULT_SERVER)\n");
    return 1;
  }
  const Client& player = *playerClient;
  if (o.latency) return reportLatency(player.handle);
  if (!open("kelp-probe-rec", recorderClient)) {
    std::fprintf(stderr, "kelp-jack-probe: the recorder's JACK client would not open\n");
    return 1;
  }
  const Client& recorder = *recorderClient;

  // The monitor's ports are there once its start has replied; the wait only
  // covers a server that is slow to show them.
  std::string tonePort;
  std::vector<std::string> recorded;
  for (;;) {
    if (o.loopback) {
      recorded = {"loopback"};
      break;
    }
    const std::optional<std::string> in = monitorInputOf(player.handle, o);
    recorded = portNames(player.handle, "^" + o.client + ":out_", JackPortIsOutput);
    if (in && !recorded.empty()) {
      tonePort = *in;
      break;
    }
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "kelp-jack-probe: no %s port is connected to system:capture_%d, or it has no out_ ports\n",
                   o.client.c_str(), o.capture);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (recorded.size() > kMaxPorts) recorded.resize(kMaxPorts);

  Probe p;
  p.player = player.handle;
  p.recorder = recorder.handle;
  p.clickMode = o.delay;
  p.amp = static_cast<float>(o.amp);
  p.phaseStep = 2.0 * std::numbers::pi * o.freq / jack_get_sample_rate(player.handle);
  p.settle = o.settle;
  p.record = o.record;
  p.tone = jack_port_register(player.handle, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    p.rec[k] = jack_port_register(recorder.handle, ("rec_" + std::to_string(k + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsInput, 0);
    if (!p.rec[k]) break;
    p.recCount = k + 1;
  }
  if (!p.tone || p.recCount != recorded.size()) {
    std::fprintf(stderr, "kelp-jack-probe: the probe's ports would not register\n");
    return 1;
  }
  if (o.loopback) tonePort = jack_port_name(p.rec[0]);
  jack_set_process_callback(player.handle, playerProcess, &p);
  jack_set_process_callback(recorder.handle, recorderProcess, &p);
  jack_set_xrun_callback(recorder.handle, onXrun, &p);
  if (jack_activate(player.handle) != 0 || jack_activate(recorder.handle) != 0) {
    std::fprintf(stderr, "kelp-jack-probe: the probe's clients would not activate\n");
    return 1;
  }
  if (jack_connect(player.handle, jack_port_name(p.tone), tonePort.c_str()) != 0) {
    std::fprintf(stderr, "kelp-jack-probe: could not connect the tone to %s\n", tonePort.c_str());
    return 1;
  }
  if (!o.loopback) {
    for (std::size_t k = 0; k < p.recCount; ++k) {
      if (jack_connect(recorder.handle, recorded[k].c_str(), jack_port_name(p.rec[k])) != 0) {
        std::fprintf(stderr, "kelp-jack-probe: could not connect %s to the recorder\n", recorded[k].c_str());
        return 1;
      }
    }
  }
  p.armed.store(true, std::memory_order_release);
  while (!p.done.load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "kelp-jack-probe: the server ran no %ld frames in time (%ld seen)\n", o.settle + o.record,
                   p.seen);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped before reading, so no callback still runs.
  jack_deactivate(recorder.handle);
  jack_deactivate(player.handle);

  if (o.delay) {
    const long long sent = p.clickSent.load(std::memory_order_acquire);
    std::printf("{\"rate\":%u,\"bufferFrames\":%u,\"tonePort\":%s,\"delayFrames\":%s,\"xruns\":%d}\n",
                jack_get_sample_rate(player.handle), jack_get_buffer_size(player.handle), jsonText(tonePort).c_str(),
                p.clickSeen >= 0 ? std::to_string(p.clickSeen - sent).c_str() : "null",
                p.xruns.load(std::memory_order_relaxed));
    return 0;
  }
  const double rate = jack_get_sample_rate(player.handle);
  std::string ports;
  for (std::size_t k = 0; k < p.recCount; ++k) {
    const PortStats& s = p.stats[k];
    const auto n = static_cast<double>(p.recorded);
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  ",\"rms\":%.9g,\"toneAmplitude\":%.9g,\"peak\":%.9g,\"mean\":%.9g,\"freqHz\":%.6g}",
                  std::sqrt(s.sumSquares / n), 2.0 * std::hypot(s.sumCos, s.sumSin) / n, static_cast<double>(s.peak),
                  s.sum / n, static_cast<double>(s.risingCrossings) * rate / n);
    ports += (k ? "," : "") + std::string("{\"name\":") + jsonText(recorded[k]) + figures;
  }
  std::printf("{\"rate\":%.0f,\"bufferFrames\":%u,\"tonePort\":%s,\"frames\":%ld,\"xruns\":%d,\"ports\":[%s]}\n", rate,
              jack_get_buffer_size(player.handle), jsonText(tonePort).c_str(), p.recorded,
              p.xruns.load(std::memory_order_relaxed), ports.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 1;
  return run(o);
}
