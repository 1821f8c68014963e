#pragma once

#include "formats/protocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kelp {

// What a monitor start settles from the client's settings and the devices'
// own figures, and the replies of the four monitor commands: the part every
// audio layer shares. Pure functions, called under the monitor lock.

// Channels asked of the input device: all of them when it has 2 or more,
// else 1. Output: stereo when the device has 2 or more, else mono.
std::int32_t monitorInputChannels(std::int32_t deviceInputs);
std::int32_t monitorOutputChannels(std::int32_t deviceOutputs);
// The requested channel limited to inputChannels - 1, then to at least 0.
std::int32_t monitorChannel(std::int32_t requested, std::int32_t inputChannels);
// A device's nominal rate, or 48000 when it reports none above 0.
double monitorRate(double nominalRate);
// The buffer size to ask the devices for: 16..512 frames.
std::uint32_t monitorRequestedFrames(std::int32_t bufferFrames);
// The effective size: the largest of the request and what each device kept.
std::uint32_t monitorEffectiveFrames(std::uint32_t requested, std::uint32_t inputKept, std::uint32_t outputKept);

// Latency figures of a started monitor, in milliseconds. The parts are exact;
// the total, which includes the ring's target fill, is rounded to 0.1 ms.
struct MonitorLatency {
  double inputMs = 0.0;
  double outputMs = 0.0;
  double totalMs = 0.0;
};
// ringTargetFrames is 0 when one device does both sides.
MonitorLatency monitorLatency(double inputLatencyFrames, double inputRate, double outputLatencyFrames,
                              double outputRate, double ringTargetFrames);

// The facts a successful start reports.
struct MonitorStarted {
  MonitorLatency latency;
  double inputRate = 48000.0;
  double outputRate = 48000.0;
  std::uint32_t bufferFrames = 64;
  bool sameDevice = false;
  std::string input;  // display names of the devices
  std::string output;
};

nlohmann::json monitorStartedReply(const MonitorStarted& started);
// A failure's sentence for the user and its code for the program.
struct MonitorFailure {
  const char* code;
  const char* error;
};

nlohmann::json monitorFailedReply(const MonitorFailure& failure);
// "monitorSet": ok when a monitor runs, else the not-running sentence.
nlohmann::json monitorSetReply(bool monitorExists);
nlohmann::json monitorStopReply();
// "monitorStatus" of no running monitor.
nlohmann::json monitorIdleReply();
// "monitorStatus" of a running one; ringFill and resyncs are 0 without a ring.
nlohmann::json monitorRunningReply(bool sameDevice, double ringFill, std::uint32_t resyncs);

// What a client is told when a monitor cannot start or is not there.
inline constexpr MonitorFailure kMonitorNoInput{bridge::kCodeDeviceNotFound,
                                                "The microphone was not found. Check it is plugged in."};
inline constexpr MonitorFailure kMonitorNoOutput{bridge::kCodeDeviceNotFound, "The headphones were not found."};
inline constexpr MonitorFailure kMonitorCannotOpen{bridge::kCodeDeviceError,
                                                   "The audio system could not open a device."};
inline constexpr MonitorFailure kMonitorDeviceBusy{bridge::kCodeDeviceError, "That audio device is busy or gone."};
inline constexpr MonitorFailure kMonitorWouldNotStart{
    bridge::kCodeDeviceError, "The audio system would not start the monitor. Is another app holding the device?"};
// Why a running monitor stopped without being asked (the "monitorStopped" event).
inline constexpr MonitorFailure kMonitorDeviceGone{bridge::kCodeDeviceError,
                                                   "The audio device went away, so the monitor stopped."};
inline constexpr MonitorFailure kMonitorSystemStopped{bridge::kCodeDeviceError,
                                                      "The audio system stopped, so the monitor stopped."};
inline constexpr MonitorFailure kMonitorNotRunning{bridge::kCodeMonitorNotRunning, "The monitor is not running."};
inline constexpr MonitorFailure kMonitorOtherOwner{bridge::kCodeBusy, "Another page is using the monitor."};
inline constexpr MonitorFailure kMonitorBadGain{bridge::kCodeBadRequest,
                                                "\"gainDb\" must be a number of decibels no higher than 24."};

// Whether a client's gainDb may be set: a finite number up to kMaxGainDb
// (-60 dB and lower are all silence).
bool monitorGainAllowed(double gainDb);

}  // namespace kelp
