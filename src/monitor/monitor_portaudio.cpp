// The live monitor over PortAudio: one duplex stream when input and output
// are one device, else an input stream and an output stream joined by the
// path's ring. Everything the signal path does is in MonitorPath; this file
// opens, starts and stops the devices.
#include "monitor/live_monitor.h"
#include "monitor/monitor_path.h"
#include "monitor/monitor_settings.h"
#include "monitor/monitor_signal.h"
#include "monitor/portaudio_devices.h"
#include "monitor/portaudio_system.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kelp {
namespace {

// The path clamps its output itself, and float samples are not dithered.
constexpr PaStreamFlags kStreamFlags = paClipOff | paDitherOff;

// Why a stream could not be opened, in the client's words: a device another
// program holds, or one that went away, is the user's to fix.
const MonitorFailure& openFailure(PaError error) {
  return error == paDeviceUnavailable || error == paUnanticipatedHostError ? kMonitorDeviceBusy : kMonitorCannotOpen;
}

// How often the watcher looks whether the streams still run: PortAudio tells
// a stream's end to no callback of ours when the JACK server goes.
constexpr std::chrono::milliseconds kWatchPeriod{100};

class Monitor {
 public:
  Monitor() = default;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor() { stop(); }

  // The reply of a start; on failure the caller destroys the monitor, which
  // stops whatever had started. Once started, a watcher tells onStopped when
  // the streams end without stop().
  nlohmann::json start(const MonitorSettings& settings, MonitorStoppedHandler onStopped);

  // Tells the handler why the streams ended, unless it was told already or
  // the monitor is being stopped; any thread.
  void reportStopped();

  // Whether the monitor's streams still run: a JACK server that stopped or a
  // device that went away ends them without asking us.
  [[nodiscard]] bool alive() const;

  void setGain(float gain) { path_->setGain(gain); }
  [[nodiscard]] nlohmann::json runningReply() const {
    return monitorRunningReply(sameDevice_, path_->ringFill(), path_->resyncs());
  }

 private:
  static int duplexCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                            PaStreamCallbackFlags, void* user);
  static int inputCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                           PaStreamCallbackFlags, void* user);
  static int outputCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                            PaStreamCallbackFlags, void* user);

  // Stops the streams (input first) and returns only once no callback runs;
  // then the path may go.
  void stop();
  static void close(PaStream*& stream, bool jack);
  // The watcher thread: reports the streams' end, or returns on stop().
  void watch();

  // PortAudio stays initialised while any stream of ours is open.
  PortAudioHold hold_;
  // Read by the callbacks; made before the first stream opens and freed only
  // after the last one is closed.
  std::unique_ptr<MonitorPath> path_;
  PaStream* input_ = nullptr;   // the duplex stream with one device
  PaStream* output_ = nullptr;  // two devices only
  bool inputJack_ = false;
  bool outputJack_ = false;
  std::int32_t inputChannels_ = 1;
  std::int32_t outputChannels_ = 2;
  bool sameDevice_ = false;
  // Set once every stream started; cleared before they are stopped.
  std::atomic<bool> running_{false};
  MonitorStoppedHandler onStopped_;  // set before the watcher starts
  // Whether the handler was called, or may no longer be (a stop was asked).
  std::atomic<bool> reported_{false};
  // Guards stopWatching_, which wakes the watcher through watchWake_; held
  // only to set or test it.
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool stopWatching_ = false;
  std::thread watcher_;
};

nlohmann::json Monitor::start(const MonitorSettings& settings, MonitorStoppedHandler onStopped) {
  const PortAudioDevices devices = hold_.ready() ? listPortAudioDevices() : PortAudioDevices{};
  const int in = findDevice(settings.input, true, devices.info);
  if (in < 0) return monitorFailedReply(kMonitorNoInput);
  const int out = findDevice(settings.output, false, devices.info);
  if (out < 0) return monitorFailedReply(kMonitorNoOutput);
  const DeviceInfo& inDevice = devices.info[in];
  const DeviceInfo& outDevice = devices.info[out];
  sameDevice_ = in == out;
  inputJack_ = devices.jack[in];
  outputJack_ = devices.jack[out];
  inputChannels_ = monitorInputChannels(inDevice.inputs);
  outputChannels_ = monitorOutputChannels(outDevice.outputs);
  const double inputRate = monitorRate(inDevice.sampleRate);
  const double outputRate = monitorRate(outDevice.sampleRate);

  // A JACK client cannot change the server's buffer: its streams run at the
  // server's size (asking PortAudio for another would add a buffer of
  // latency to adapt). An ALSA stream is opened at the size settled here,
  // and PortAudio hands its callbacks exactly that many frames.
  const std::uint32_t requested = monitorRequestedFrames(settings.bufferFrames);
  const std::uint32_t bufferFrames = monitorEffectiveFrames(requested, inputJack_ ? inDevice.bufferFrames : requested,
                                                            outputJack_ ? outDevice.bufferFrames : requested);
  const auto framesFor = [bufferFrames](bool jack) {
    return jack ? paFramesPerBufferUnspecified : static_cast<unsigned long>(bufferFrames);
  };

  MonitorPath::Config config;
  config.bufferFrames = bufferFrames;
  config.channel = monitorChannel(settings.channel, inputChannels_);
  config.inputRate = inputRate;
  config.outputRate = outputRate;
  config.sameDevice = sameDevice_;
  config.gain = gainFromDb(settings.gainDb);
  path_ = std::make_unique<MonitorPath>(config);

  const PaDeviceInfo* inInfo = Pa_GetDeviceInfo(devices.index[in]);
  const PaDeviceInfo* outInfo = Pa_GetDeviceInfo(devices.index[out]);
  if (inInfo == nullptr || outInfo == nullptr) return monitorFailedReply(kMonitorCannotOpen);
  const PaStreamParameters inParams{devices.index[in], inputChannels_, paFloat32 | paNonInterleaved,
                                    inInfo->defaultLowInputLatency, nullptr};
  const PaStreamParameters outParams{devices.index[out], outputChannels_, paFloat32 | paNonInterleaved,
                                     outInfo->defaultLowOutputLatency, nullptr};
  if (sameDevice_) {
    const PaError error = Pa_OpenStream(&input_, &inParams, &outParams, inputRate, framesFor(inputJack_), kStreamFlags,
                                        &Monitor::duplexCallback, this);
    if (error != paNoError) {
      input_ = nullptr;
      return monitorFailedReply(openFailure(error));
    }
  } else {
    PaError error = Pa_OpenStream(&input_, &inParams, nullptr, inputRate, framesFor(inputJack_), kStreamFlags,
                                  &Monitor::inputCallback, this);
    if (error != paNoError) {
      input_ = nullptr;
      return monitorFailedReply(openFailure(error));
    }
    error = Pa_OpenStream(&output_, nullptr, &outParams, outputRate, framesFor(outputJack_), kStreamFlags,
                          &Monitor::outputCallback, this);
    if (error != paNoError) {
      output_ = nullptr;
      return monitorFailedReply(openFailure(error));
    }
  }
  if (Pa_StartStream(input_) != paNoError || (output_ != nullptr && Pa_StartStream(output_) != paNoError)) {
    return monitorFailedReply(kMonitorWouldNotStart);
  }
  running_.store(true);
  onStopped_ = std::move(onStopped);
  watcher_ = std::thread([this] { watch(); });

  // An ALSA stream's latency is PortAudio's measure of the buffers it really
  // set up at our size. Under JACK, PortAudio 19.6 leaves one period out of
  // its streams' figures; the ports' latencies, which the device list gives,
  // are the server's own.
  const PaStreamInfo* inStream = Pa_GetStreamInfo(input_);
  const PaStreamInfo* outStream = Pa_GetStreamInfo(output_ != nullptr ? output_ : input_);
  const double inputFrames =
      inputJack_ || inStream == nullptr ? inDevice.inputLatencyFrames : inStream->inputLatency * inputRate;
  const double outputFrames =
      outputJack_ || outStream == nullptr ? outDevice.outputLatencyFrames : outStream->outputLatency * outputRate;
  MonitorStarted started;
  started.latency = monitorLatency(inputFrames, inputRate, outputFrames, outputRate, path_->ringTarget());
  started.inputRate = inputRate;
  started.outputRate = outputRate;
  started.bufferFrames = bufferFrames;
  started.sameDevice = sameDevice_;
  started.input = displayName(inDevice);
  started.output = displayName(outDevice);
  return monitorStartedReply(started);
}

bool Monitor::alive() const {
  return running_.load() && Pa_IsStreamActive(input_) == 1 && (output_ == nullptr || Pa_IsStreamActive(output_) == 1);
}

void Monitor::reportStopped() {
  if (reported_.exchange(true) || !onStopped_) return;
  // A JACK stream ends with its server; any other with its device.
  onStopped_(inputJack_ || outputJack_ ? kMonitorSystemStopped : kMonitorDeviceGone);
}

void Monitor::watch() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (!watchWake_.wait_for(lock, kWatchPeriod, [this] { return stopWatching_; })) {
    lock.unlock();
    if (!alive()) {
      reportStopped();
      return;
    }
    lock.lock();
  }
}

void Monitor::close(PaStream*& stream, bool jack) {
  if (stream == nullptr) return;
  // Neither running nor stopped: the JACK server ended it under us, and
  // PortAudio would wait for the server's gone thread to stop it.
  if (jack && Pa_IsStreamActive(stream) == 0 && Pa_IsStreamStopped(stream) == 0) {
    leavePortAudioAtShutdown();
  } else {
    // Abort rather than stop: nothing queued is worth playing out. Both
    // return only once the stream's callback has returned for good.
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
  }
  stream = nullptr;
}

void Monitor::stop() {
  // Asked to stop: nobody is told. The watcher goes before the streams it
  // looks at.
  reported_.store(true);
  {
    const std::lock_guard<std::mutex> lock(watchMutex_);
    stopWatching_ = true;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  running_.store(false);
  close(input_, inputJack_);
  close(output_, outputJack_);
  path_.reset();
}

// Audio threads: no lock, no allocation, no system call.
int Monitor::duplexCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                            PaStreamCallbackFlags, void* user) {
  auto* self = static_cast<Monitor*>(user);
  self->path_->onDuplex(static_cast<const float* const*>(input), self->inputChannels_,
                        static_cast<float* const*>(output), self->outputChannels_, static_cast<std::uint32_t>(frames));
  return paContinue;
}

int Monitor::inputCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                           PaStreamCallbackFlags, void* user) {
  auto* self = static_cast<Monitor*>(user);
  self->path_->onInput(static_cast<const float* const*>(input), self->inputChannels_,
                       static_cast<std::uint32_t>(frames));
  return paContinue;
}

int Monitor::outputCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                            PaStreamCallbackFlags, void* user) {
  auto* self = static_cast<Monitor*>(user);
  self->path_->onOutput(static_cast<float* const*>(output), self->outputChannels_, static_cast<std::uint32_t>(frames));
  return paContinue;
}

// Serialises the four commands, and is held across every device call of a
// start and a stop; guards current() and currentOwner().
std::mutex& monitorLock() {
  static std::mutex mutex;
  return mutex;
}

// The one monitor of the process, empty when none runs. Never destroyed at
// exit: the broker stops it as it shuts down, while PortAudio still stands.
std::unique_ptr<Monitor>& current() {
  static auto* monitor = new std::unique_ptr<Monitor>();
  return *monitor;
}

// Who started current(); meaningless while none runs.
MonitorOwner& currentOwner() {
  static MonitorOwner owner = 0;
  return owner;
}

// A monitor whose streams ended without us is stopped when next looked at:
// a two-device monitor whose input died would otherwise play its ring's last
// frames over and over.
bool currentAlive() {
  if (current() && !current()->alive()) {
    current()->reportStopped();
    current().reset();
  }
  return current() != nullptr;
}

// A monitor of another client runs: the caller may not touch it.
bool heldByOther(MonitorOwner owner) { return currentAlive() && currentOwner() != owner; }

}  // namespace

nlohmann::json monitorStart(MonitorOwner owner, const MonitorSettings& settings, MonitorStoppedHandler onStopped) {
  const std::lock_guard<std::mutex> lock(monitorLock());
  if (heldByOther(owner)) return monitorFailedReply(kMonitorOtherOwner);
  current().reset();
  auto monitor = std::make_unique<Monitor>();
  nlohmann::json reply = monitor->start(settings, std::move(onStopped));
  if (reply["ok"] == true) {
    current() = std::move(monitor);
    currentOwner() = owner;
  }
  return reply;
}

nlohmann::json monitorSet(MonitorOwner owner, double gainDb) {
  const std::lock_guard<std::mutex> lock(monitorLock());
  if (heldByOther(owner)) return monitorFailedReply(kMonitorOtherOwner);
  const bool alive = currentAlive();
  if (alive) current()->setGain(gainFromDb(gainDb));
  return monitorSetReply(alive);
}

nlohmann::json monitorStop(MonitorOwner owner) {
  const std::lock_guard<std::mutex> lock(monitorLock());
  if (heldByOther(owner)) return monitorFailedReply(kMonitorOtherOwner);
  current().reset();
  return monitorStopReply();
}

nlohmann::json monitorStatus(MonitorOwner owner) {
  const std::lock_guard<std::mutex> lock(monitorLock());
  if (heldByOther(owner)) return monitorFailedReply(kMonitorOtherOwner);
  return currentAlive() ? current()->runningReply() : monitorIdleReply();
}

void monitorShutdown() {
  const std::lock_guard<std::mutex> lock(monitorLock());
  current().reset();
}

}  // namespace kelp
