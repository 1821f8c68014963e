#pragma once

#include "formats/audio_frame.h"
#include "formats/json_text.h"
#include "host/finite_output.h"
#include "plugins/plugin_formats.h"
#include "plugins/plugin_instance.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace kelp::bridge {

// The "processError" a block whose output held a NaN or an infinity brings
// (after the block itself, which carries zeros in their place).
inline constexpr const char* kNonFiniteOutput =
    "The plugin produced invalid audio (NaN or infinity); it was replaced with silence.";

// The answer to a command or block that reaches the host before a load.
inline constexpr const char* kNoPlugin = "No plugin is loaded.";

// The host child's command set and the one plug-in it holds. Requests run on
// the main thread one at a time; audio frames arrive on the pipe reader
// thread. The sending and posting seams are injected so that the commands can
// be driven in a test without pipes or a main loop.
class HostCommands {
 public:
  // Sends one whole JSON message to the broker; callable from any thread.
  using SendJson = std::function<void(const Json&)>;
  // Runs a task later on the main thread, in posting order; any thread.
  using PostToMain = std::function<void(std::function<void()>)>;
  // Makes the instance "load" asks for, for the rate and block it asks for
  // (already checked); called only for a descriptor whose format this build
  // hosts (one in the format table). The host child passes the table's
  // createPluginInstance; tests pass their own.
  using Factory =
      std::function<PluginInstancePtr(const PluginDescriptor&, Callbacks, std::string&, const ProcessSetup&)>;

  HostCommands(SendJson sendJson, PostToMain postToMain, Factory factory);
  ~HostCommands();
  HostCommands(const HostCommands&) = delete;
  HostCommands& operator=(const HostCommands&) = delete;

  // Executes one request and returns its reply (without "id"). Main thread
  // only. Throws WrongMemberType for a member of the wrong type, which the
  // loop answers with its sentence; what the plug-in throws it answers as
  // "The plugin raised an error: ...".
  Json handle(const Json& request);

  // Processes one decoded request frame in place. Pipe reader thread; takes
  // the plug-in lock for the call. Every NaN or infinite sample the plug-in
  // leaves is written as 0; report is set when this block had one and the
  // instance has not been reported within kNonFiniteReportIntervalMs, for
  // the caller to send kNonFiniteOutput once the block is answered.
  bool process(AudioFrame& frame, std::string& error, bool& report);

  // Destroys the held instance, if any. Main thread; takes the plug-in lock.
  void unload();

  // Whether an instance is held. Main thread (only the main thread sets it).
  bool loaded() const { return plugin_ != nullptr; }

 private:
  Callbacks makeCallbacks();
  Json load(const Json& request);
  // The handlers of handle(), one per command (host_commands.cpp).
  struct Commands;
  // Sends an event of the plug-in's, after the reply of a command under way.
  void sendEvent(const Json& event);
  // Carries out a restart requested since the last one. Under the plug-in lock.
  void settleRestart(PluginInstance& instance);

  SendJson sendJson_;
  PostToMain postToMain_;
  Factory factory_;

  std::mutex pluginLock_;            // guards plugin_, nonFiniteReports_ and every call into plugin_
  PluginInstancePtr plugin_;         // set and cleared on the main thread only
  ReportInterval nonFiniteReports_;  // the instance's last report of non-finite output
  // Set by the plug-in's restart request (any thread), taken by whoever
  // carries the restart out under the plug-in lock.
  std::atomic<bool> restartPending_{false};
  std::atomic<bool> commandRunning_{false};  // a request is being handled on the main thread
};

// The parameter list of an instance as the JSON array the replies carry.
Json paramsJson(PluginInstance& instance);

}  // namespace kelp::bridge
