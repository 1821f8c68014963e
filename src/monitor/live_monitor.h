#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace kelp {

// What a "monitorStart" command asks for; the session fills it from the
// command's members of the same names.
struct MonitorSettings {
  std::string input;         // input device name as the client knows it
  std::string output;        // output device name
  std::int32_t channel = 0;  // input channel, counted from 0
  double gainDb = 0.0;
  std::int32_t bufferFrames = 64;  // requested device I/O buffer, in frames
};

// Whose monitor it is: each client session has its own, never reused.
using MonitorOwner = std::uint64_t;

// Told, at most once per monitor, that its streams ended without a stop (the
// device went away, the audio system stopped it), with the event's sentence
// and code. Called from the monitor's watcher or from a monitor command's
// thread; must not wait on anyone (it queues the owner's event).
struct MonitorFailure;
using MonitorStoppedHandler = std::function<void(const MonitorFailure& why)>;

// The one live monitor of the process, which belongs to the client that
// started it: while it runs, every monitor command of another owner is
// refused with kMonitorOtherOwner, and its owner's stop (as the session
// closes) ends it. Each call returns the command's reply object
// ({"ok": ...}); any session thread, serialised by the monitor's lock.
nlohmann::json monitorStart(MonitorOwner owner, const MonitorSettings& settings, MonitorStoppedHandler onStopped = {});
nlohmann::json monitorSet(MonitorOwner owner, double gainDb);
nlohmann::json monitorStop(MonitorOwner owner);
nlohmann::json monitorStatus(MonitorOwner owner);

// The broker's shutdown: stops the monitor whoever owns it.
void monitorShutdown();

}  // namespace kelp
