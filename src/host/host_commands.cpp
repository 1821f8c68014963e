#include "host/host_commands.h"

#include "formats/command_table.h"
#include "formats/failure.h"
#include "formats/json_read.h"
#include "formats/protocol.h"
#include "host/editor_title.h"
#include "kelp_build_config.h"
#include "net/base64.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kelp::bridge {

namespace {

const char* const kBadBounds = "Unsupported sample rate, block size or channel count.";
const char* const kDamagedState = "The saved plugin settings are damaged.";

// Editor windows need the platform's window layer, which a build with
// KELP_EDITORS=none does not have; "openEditor" then answers this.
constexpr bool kEditorWindowsAvailable = build::kEditorWindows;
const char* const kNoEditorWindows = "Plugin editor windows are not available on this system yet.";

// Reads the three preparation values with their defaults (a member of the
// wrong JSON type throws) and checks them. The counts are checked as the
// numbers they came as, before any narrowing: a channel count of 65538 or a
// block of 2^32 + 16 must be refused, not wrapped into an accepted value, and
// 1.5 channels or 512.5 frames is no count at all, not one rounded down. The
// rest of the setup keeps its defaults: 120 per minute in 4/4, live.
bool readSetup(const Json& request, ProcessSetup& out) {
  const double sampleRate = readNumber(request, "sampleRate", 48000.0);
  const double maxBlock = readNumber(request, "maxBlock", 4096.0);
  const double channels = readNumber(request, "channels", 2.0);
  if (!(sampleRate >= 8000.0 && sampleRate <= 384000.0)) return false;
  if (!(maxBlock >= 16.0 && maxBlock <= 65536.0) || std::floor(maxBlock) != maxBlock) return false;
  if (channels != 1.0 && channels != 2.0) return false;
  out = liveSetup(sampleRate, static_cast<uint32_t>(maxBlock), static_cast<uint16_t>(channels));
  return true;
}

// Restores the saved settings text (Base64 of a state container) into a
// prepared instance. When that fails, error gets the sentence setState would
// answer and the instance is left with its defaults: a plug-in may have taken
// part of what it then refused, so the settings it had before are put back
// (best effort: a plug-in that refuses its own saved settings may refuse
// these too, and then keeps whatever it has). Under the plug-in lock.
void restoreOrKeepDefaults(PluginInstance& instance, const std::string& text, std::string& error) {
  const auto bytes = base64Decode(text);
  if (!bytes) {
    error = kDamagedState;
    return;
  }
  std::vector<uint8_t> defaults;
  std::string ignored;
  const bool haveDefaults = instance.getState(defaults, ignored);
  error.clear();
  if (instance.setState(*bytes, error)) {
    error.clear();
    return;
  }
  if (error.empty()) error = kDamagedState;
  if (haveDefaults) instance.setState(defaults, ignored);
}

}  // namespace

Json paramsJson(PluginInstance& instance) {
  Json list = Json::array();
  for (const ParamInfo& p : instance.parameters()) list.push_back(p.toJson());
  return list;
}

HostCommands::HostCommands(SendJson sendJson, PostToMain postToMain, Factory factory)
    : sendJson_(std::move(sendJson)),
      postToMain_(std::move(postToMain)),
      factory_(std::move(factory)),
      nonFiniteReports_(std::chrono::milliseconds(kNonFiniteReportIntervalMs)) {}

HostCommands::~HostCommands() { unload(); }

void HostCommands::unload() {
  PluginInstancePtr old;
  {
    std::lock_guard<std::mutex> lock(pluginLock_);
    old = std::move(plugin_);
    // Destroyed under the lock so that no frame can be halfway through it.
    old.reset();
  }
}

bool HostCommands::process(AudioFrame& frame, std::string& error, bool& report) {
  report = false;
  std::lock_guard<std::mutex> lock(pluginLock_);
  if (!plugin_) {
    error = kNoPlugin;
    return false;
  }
  if (!plugin_->process(frame, error)) return false;
  // Here, once for every format: whatever the plug-in is, the page gets
  // finite samples. A plug-in that goes on producing NaN is named once a
  // second, not once a block.
  if (silenceNonFinite(frame.samples.data(), frame.samples.size()))
    report = nonFiniteReports_.due(ReportInterval::Clock::now());
  return true;
}

Callbacks HostCommands::makeCallbacks() {
  Callbacks cb;
  cb.paramChanged = [this](uint32_t id, double value) {
    sendEvent(Json{{"event", kEventParamChanged}, {"param", id}, {"value", value}});
  };
  // Each of these is deferred: the plug-in may report from inside an
  // operation that holds the plug-in lock, and the instance must be called
  // under that lock. Tasks run in posting order, so a restart asked for in
  // the same report is carried out before the new latency is read.
  // A reply that carries the latency carries out a restart asked for before
  // it (see settleRestart); the task then finds nothing left to do.
  cb.restartRequested = [this]() {
    restartPending_.store(true);
    postToMain_([this]() {
      std::lock_guard<std::mutex> lock(pluginLock_);
      if (plugin_ && restartPending_.exchange(false)) plugin_->applyRestart();
    });
  };
  cb.paramsChanged = [this]() {
    postToMain_([this]() {
      std::lock_guard<std::mutex> lock(pluginLock_);
      if (!plugin_) return;
      for (const auto& [id, value] : plugin_->changedParameters())
        sendJson_(Json{{"event", kEventParamChanged}, {"param", id}, {"value", value}});
    });
  };
  cb.latencyChanged = [this]() {
    postToMain_([this]() {
      std::lock_guard<std::mutex> lock(pluginLock_);
      if (plugin_) {
        sendJson_(Json{
            {"event", kEventLatencyChanged}, {"latency", plugin_->latencySamples()}, {"tail", plugin_->tailSamples()}});
      }
    });
  };
  cb.editorClosed = [this]() {
    postToMain_([this]() {
      std::lock_guard<std::mutex> lock(pluginLock_);
      if (plugin_) plugin_->closeEditor();
    });
    sendEvent(Json{{"event", kEventEditorClosed}});
  };
  return cb;
}

void HostCommands::sendEvent(const Json& event) {
  // While a command runs its reply is not yet written: an event it caused
  // goes after it, in line with the deferred reports, so that a client never
  // hears of a change before the answer to the command that made it.
  if (commandRunning_.load()) {
    // An instance let go meanwhile has no more news (plugin_ is the main
    // thread's, and so is this task).
    postToMain_([this, event]() {
      if (plugin_) sendJson_(event);
    });
    return;
  }
  sendJson_(event);
}

void HostCommands::settleRestart(PluginInstance& instance) {
  // A restart the plug-in asked for during the command (a latency its new
  // settings or rate bring, reported only once it is switched on again) is
  // carried out before the reply reads the latency, so the reply says what
  // the plug-in now has, as the latencyChanged after it does.
  if (restartPending_.exchange(false)) instance.applyRestart();
}

struct HostCommands::Commands {
  // A command the broker sends of its own accord, with or without a plug-in.
  struct Control {
    std::string_view name;
    Json (*run)(HostCommands& host, const Json& request);
  };
  // A client's command to the plug-in, run under the plug-in lock once one
  // is loaded.
  struct ToPlugin {
    std::string_view name;
    Json (*run)(HostCommands& host, PluginInstance& p, const Json& request);
  };

  static Json load(HostCommands& host, const Json& request) { return host.load(request); }
  static Json quit(HostCommands& /*host*/, const Json& /*request*/) { return Json{{"ok", true}}; }

  static Json prepare(HostCommands& host, PluginInstance& p, const Json& request) {
    // A new setup starts again from the default tempo, as a new load does
    // without one.
    ProcessSetup setup;
    if (!readSetup(request, setup)) return failureReply(kCodeBadRequest, kBadBounds);
    std::string error;
    if (!p.prepare(setup, error)) return failureReply(kCodePluginError, error);
    host.settleRestart(p);
    return Json{{"ok", true}, {"latency", p.latencySamples()}, {"tail", p.tailSamples()}};
  }

  static Json setTempo(HostCommands& /*host*/, PluginInstance& p, const Json& request) {
    p.setTempo(readNumber(request, "tempo", 120.0));
    return Json{{"ok", true}};
  }

  static Json reset(HostCommands& /*host*/, PluginInstance& p, const Json& /*request*/) {
    p.reset();
    return Json{{"ok", true}};
  }

  static Json latency(HostCommands& host, PluginInstance& p, const Json& /*request*/) {
    host.settleRestart(p);
    return Json{{"ok", true}, {"latency", p.latencySamples()}, {"tail", p.tailSamples()}};
  }

  static Json params(HostCommands& /*host*/, PluginInstance& p, const Json& /*request*/) {
    return Json{{"ok", true}, {"params", paramsJson(p)}};
  }

  static Json setParam(HostCommands& /*host*/, PluginInstance& p, const Json& request) {
    // An id outside 32 bits is unknown, not another parameter's id wrapped.
    const std::optional<uint32_t> id = readUint32(request, "param", 0);
    const double value = readNumber(request, "value", 0.0);
    if (!id || !p.setParameter(*id, value)) return failureReply(kCodeBadRequest, "Unknown parameter.");
    return Json{{"ok", true}, {"error", ""}};
  }

  static Json getState(HostCommands& /*host*/, PluginInstance& p, const Json& /*request*/) {
    // Under the plug-in lock: the instance may run a block of its own to hand
    // pending changes to the processor, and the reader's blocks wait.
    std::vector<uint8_t> bytes;
    std::string error;
    if (!p.getState(bytes, error)) return failureReply(kCodePluginError, error);
    return Json{{"ok", true}, {"state", base64Encode(bytes.data(), bytes.size())}, {"bytes", bytes.size()}};
  }

  static Json setState(HostCommands& host, PluginInstance& p, const Json& request) {
    const auto bytes = base64Decode(readString(request, "state", ""));
    if (!bytes) return failureReply(kCodeBadState, kDamagedState);
    std::string error;
    if (!p.setState(*bytes, error)) return failureReply(kCodeBadState, error);
    host.settleRestart(p);
    return Json{{"ok", true}, {"latency", p.latencySamples()}};
  }

  static Json openEditor(HostCommands& /*host*/, PluginInstance& p, const Json& request) {
    if (!kEditorWindowsAvailable) return failureReply(kCodeUnavailable, kNoEditorWindows);
    // A host that cannot reach a display gets the window layer's sentence
    // here and goes on serving the plug-in. Whatever kept the window from
    // showing (no display, no editor, none for this system, one that would
    // not attach), the editor is not to be had here.
    // The window shows the catalogue's name of the plug-in first, whatever
    // the page asked for.
    std::string error;
    if (!p.openEditor(editorWindowTitle(p.descriptor().name, readString(request, "title", "")), error))
      return failureReply(kCodeUnavailable, error);
    return Json{{"ok", true}};
  }

  static Json closeEditor(HostCommands& /*host*/, PluginInstance& p, const Json& /*request*/) {
    // Nothing to close is as good as closed; it never calls editorClosed, so
    // no event follows.
    p.closeEditor();
    return Json{{"ok", true}};
  }

  static constexpr std::array<Control, 2> kControl{{{"load", &load}, {"quit", &quit}}};
  static constexpr std::array<ToPlugin, 10> kToPlugin{{
      {"prepare", &prepare},
      {"setTempo", &setTempo},
      {"reset", &reset},
      {"latency", &latency},
      {"params", &params},
      {"setParam", &setParam},
      {"getState", &getState},
      {"setState", &setState},
      {"openEditor", &openEditor},
      {"closeEditor", &closeEditor},
  }};
};

Json HostCommands::handle(const Json& request) {
  static_assert(unmatchedCommand(Commands::kControl, kHostControlCommands).empty(),
                "each command the broker sends a host of its own accord has one handler");
  static_assert(unmatchedCommand(Commands::kToPlugin, kForwardedCommands).empty(),
                "each command the broker forwards has one handler in the host, and each handler a command");
  // The broker only ever sends objects; anything else is not a request.
  if (!request.is_object()) return failureReply(kCodeBadRequest, "Malformed request.");
  const std::string cmd = readString(request, "cmd", "");
  // Main thread only sets it; plug-in threads read it as they report.
  struct Running {
    std::atomic<bool>& flag;
    explicit Running(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~Running() { flag.store(false); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running(commandRunning_);
  for (const Commands::Control& control : Commands::kControl)
    if (control.name == cmd) return control.run(*this, request);

  std::lock_guard<std::mutex> lock(pluginLock_);
  // Without a plug-in every other name gets the same answer, known or not.
  if (!plugin_) return failureReply(kCodeBadRequest, kNoPlugin);
  for (const Commands::ToPlugin& command : Commands::kToPlugin)
    if (command.name == cmd) return command.run(*this, *plugin_, request);
  return failureReply(kCodeUnknownCommand, "Unknown command.");
}

Json HostCommands::load(const Json& request) {
  if (plugin_) return failureReply(kCodeBadRequest, "This host already holds a plugin.");
  const PluginDescriptor descriptor = PluginDescriptor::fromJson(request.at("plugin"));
  Callbacks callbacks = makeCallbacks();

  // "au" included: Audio Units do not exist on this system, so the table has
  // no entry for them. A format the table cannot create is refused here too,
  // so that the factory never answers with this sentence under another code.
  const PluginFormat* format = findPluginFormat(descriptor.format);
  if (!format || !format->create || !factory_) return failureReply(kCodeUnavailable, kFormatNotSupported);
  // The broker refuses these before a host starts; said here with the same
  // code, whoever asks.
  if (format->validUid && !format->validUid(descriptor.uid)) return failureReply(kCodeBadRequest, kPluginIdNotValid);
  // Checked before the plug-in exists: it is made for these at once.
  ProcessSetup setup;
  if (!readSetup(request, setup)) return failureReply(kCodeBadRequest, kBadBounds);
  // A tempo "setTempo" would ignore (not above 0, NaN) leaves the default.
  if (const double tempo = readNumber(request, "tempo", 120.0); tempo > 0) setup.tempo = tempo;
  std::string error;
  PluginInstancePtr instance = factory_(descriptor, std::move(callbacks), error, setup);
  if (!instance) return failureReply(kCodePluginError, error);

  std::lock_guard<std::mutex> lock(pluginLock_);
  if (!instance->prepare(setup, error)) return failureReply(kCodePluginError, error);
  // A project whose saved settings for one plug-in are damaged, or that the
  // plug-in refuses (some refuse even what they saved themselves), must still
  // open: the plug-in loads with its defaults and the reply says why.
  std::string refusal;
  const auto state = request.find("state");
  if (state != request.end() && state->is_string() && !state->get_ref<const std::string&>().empty())
    restoreOrKeepDefaults(*instance, state->get_ref<const std::string&>(), refusal);
  settleRestart(*instance);
  // Only now does the audio path see it: prepared, tempo set, settings restored.
  plugin_ = std::move(instance);
  nonFiniteReports_.reset();  // a new instance is reported on its own
  const PluginDescriptor& d = plugin_->descriptor();
  Json reply{{"ok", true},
             {"name", d.name},
             {"vendor", d.vendor},
             {"category", d.category},
             {"latency", plugin_->latencySamples()},
             {"tail", plugin_->tailSamples()},
             {"params", paramsJson(*plugin_)}};
  if (!refusal.empty()) {
    reply["stateRefused"] = true;
    reply["stateError"] = refusal;
  }
  return reply;
}

}  // namespace kelp::bridge
