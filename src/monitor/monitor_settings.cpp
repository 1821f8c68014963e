/*
 * Settles the numbers a monitor start works with and builds the JSON its commands answer with. A
 * start first limits the client's request, then raises the buffer to what the devices kept, and
 * finally turns latencies in frames into milliseconds for its reply. Failures share one shape,
 * which monitorSetReply reuses when nothing runs.
 */
#include "monitor/monitor_settings.h"

#include "monitor/monitor_signal.h"

#include <algorithm>
#include <cmath>

namespace kelp {

namespace {

constexpr std::int32_t kMinRequestFrames = 16;
constexpr std::int32_t kMaxRequestFrames = 512;
constexpr double kFallbackRate = 48000.0;

}  // namespace

std::int32_t monitorInputChannels(std::int32_t deviceInputs) { return deviceInputs >= 2 ? deviceInputs : 1; }

std::int32_t monitorOutputChannels(std::int32_t deviceOutputs) { return deviceOutputs >= 2 ? 2 : 1; }

std::int32_t monitorChannel(std::int32_t requested, std::int32_t inputChannels) {
  // The upper limit goes first so that 0 wins: with no input channels the limit is -1, and the
  // result is still 0.
  return std::max(std::min(requested, inputChannels - 1), 0);
}

// NaN fails the comparison too, so later divisions by the rate get a positive number.
double monitorRate(double nominalRate) { return nominalRate > 0.0 ? nominalRate : kFallbackRate; }

std::uint32_t monitorRequestedFrames(std::int32_t bufferFrames) {
  // Clamped while still signed: -1 becomes 16, where a cast first would make it huge.
  return static_cast<std::uint32_t>(std::clamp(bufferFrames, kMinRequestFrames, kMaxRequestFrames));
}

std::uint32_t monitorEffectiveFrames(std::uint32_t requested, std::uint32_t inputKept, std::uint32_t outputKept) {
  // May exceed 512: a request of 64 with a device kept at 1024 gives 1024.
  return std::max({requested, inputKept, outputKept});
}

MonitorLatency monitorLatency(double inputLatencyFrames, double inputRate, double outputLatencyFrames,
                              double outputRate, double ringTargetFrames) {
  MonitorLatency latency;
  latency.inputMs = inputLatencyFrames * 1000.0 / inputRate;
  latency.outputMs = outputLatencyFrames * 1000.0 / outputRate;
  // The ring's target counts input frames, hence the input rate: 192 frames at 48000 are 4 ms.
  const double ringMs = ringTargetFrames * 1000.0 / inputRate;
  // std::round rounds half away from zero.
  latency.totalMs = std::round((latency.inputMs + latency.outputMs + ringMs) * 10.0) / 10.0;
  return latency;
}

// The finite test also turns away minus infinity, which the upper limit alone would let through.
bool monitorGainAllowed(double gainDb) { return std::isfinite(gainDb) && gainDb <= kMaxGainDb; }

nlohmann::json monitorStartedReply(const MonitorStarted& started) {
  return {{"ok", true},
          {"latencyMs", started.latency.totalMs},
          {"inputLatencyMs", started.latency.inputMs},
          {"outputLatencyMs", started.latency.outputMs},
          {"inputRate", started.inputRate},
          {"outputRate", started.outputRate},
          {"bufferFrames", started.bufferFrames},
          {"sameDevice", started.sameDevice},
          {"input", started.input},
          {"output", started.output}};
}

nlohmann::json monitorFailedReply(const MonitorFailure& failure) {
  return {{"ok", false}, {"error", failure.error}, {"code", failure.code}};
}

nlohmann::json monitorSetReply(bool monitorExists) {
  return monitorExists ? nlohmann::json{{"ok", true}} : monitorFailedReply(kMonitorNotRunning);
}

nlohmann::json monitorStopReply() { return {{"ok", true}}; }

nlohmann::json monitorIdleReply() { return {{"ok", true}, {"running", false}}; }

nlohmann::json monitorRunningReply(bool sameDevice, double ringFill, std::uint32_t resyncs) {
  return {{"ok", true}, {"running", true}, {"sameDevice", sameDevice}, {"ringFill", ringFill}, {"resyncs", resyncs}};
}

}  // namespace kelp
