#pragma once

#include "formats/audio_frame.h"
#include "formats/plugin_descriptor.h"
#include "formats/processing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {

// How a loaded plug-in reports back to its host. Any member may be empty, and
// an empty one is simply not called. The calls may arrive on any thread,
// including from inside an instance operation while the host holds its
// plug-in lock, so a receiver must never call into the instance or take that
// lock synchronously from here: it defers such work to the main thread.
struct Callbacks {
  // The plug-in changed one of its parameters itself (usually from its
  // editor); value is normalised to 0..1.
  std::function<void(uint32_t id, double value)> paramChanged;
  // The plug-in's latency changed; read latencySamples/tailSamples afresh.
  // When the same report also asks for restartRequested, that callback comes
  // first, and its deferred work must run before the latency is read.
  std::function<void()> latencyChanged;
  // The user closed the editor window (not called for closeEditor()).
  std::function<void()> editorClosed;
  // The plug-in asked to be switched off and on again, so that a new latency
  // or bus layout takes effect: on the main thread, call applyRestart().
  std::function<void()> restartRequested;
  // Several parameters may have changed at once (a program or preset picked
  // inside the plug-in): on the main thread, call changedParameters() and
  // report each.
  std::function<void()> paramsChanged;
};

// One loaded plug-in, whatever its format. The host serialises every call into
// one instance with its plug-in lock: process() runs on the pipe reader
// thread, everything else on the main thread. A new instance is loaded but not
// prepared. Operations that can fail return false and write one sentence for
// the end user into error; none throws on the plug-in's behalf.
class PluginInstance {
 public:
  // Closes the editor, stops and releases the plug-in, then unloads its code;
  // no callback is called afterwards. Main thread.
  virtual ~PluginInstance() = default;

  // The descriptor this instance was created from, unchanged for its life.
  // Any thread, under the plug-in lock.
  virtual const PluginDescriptor& descriptor() const = 0;

  // Makes the plug-in ready for blocks of at most setup.maxBlock frames of
  // setup.channels channels at setup.sampleRate, at setup's tempo, time
  // signature and mode; a second call first undoes the first. The host has
  // checked the bounds, and the tempo is above 0. On false the instance is
  // not prepared. Main thread, under the plug-in lock.
  virtual bool prepare(const ProcessSetup& setup, std::string& error) = 0;

  // Processes block.samples in place (channels and frames kept), after
  // clearing the processing state as reset() does when block.reset is set.
  // Refuses a block when not prepared or longer than the prepared maximum;
  // the samples are then unchanged. Pipe reader thread, under the plug-in
  // lock; must not allocate once prepared.
  virtual bool process(ProcessBlock& block, std::string& error) = 0;

  // process() on the block a decoded frame carries; only the samples change.
  bool process(AudioFrame& frame, std::string& error) {
    ProcessBlock block = blockOf(frame);
    return process(block, error);
  }

  // Clears processing state (delay lines, voices) but not the settings.
  // Main thread, under the plug-in lock.
  virtual void reset() = 0;

  // Tempo in quarter notes per minute for the next blocks, in place of the
  // prepared one; values <= 0 and NaN are ignored. The next prepare() sets
  // its own. Main thread, under the lock.
  virtual void setTempo(double bpm) = 0;

  // Processing delay in frames at the prepared rate, 0 when unknown.
  // Main thread, under the plug-in lock.
  virtual uint32_t latencySamples() = 0;

  // Frames of output after the input falls silent, at most 30 s worth.
  // Main thread, under the plug-in lock.
  virtual uint32_t tailSamples() = 0;

  // The settable parameters in the plug-in's own order, each with its
  // current value and the plug-in's text for it. Main thread, under the
  // plug-in lock.
  virtual std::vector<ParamInfo> parameters() = 0;

  // Sets one parameter to value clamped into 0..1; false only when the
  // instance knows the id is not one of its parameters (parameters() does
  // not list it). The change reaches the processor with the next block that
  // has samples, or with getState, however many others are set before it.
  // Main thread, under the plug-in lock.
  virtual bool setParameter(uint32_t id, double value) = 0;

  // Carries out the restart the plug-in asked for through restartRequested;
  // nothing when none is due or the instance is not prepared (the next
  // prepare starts it afresh anyway). Main thread, under the plug-in lock.
  virtual void applyRestart() = 0;

  // The parameters whose current value differs from the one the client last
  // heard of (through paramChanged, or by setting it), with their current
  // values; from now on these count as heard of. Main thread, under the
  // plug-in lock.
  virtual std::vector<std::pair<uint32_t, double>> changedParameters() = 0;

  // Replaces out with the complete settings in the bridge's state container.
  // Main thread, under the plug-in lock.
  virtual bool getState(std::vector<uint8_t>& out, std::string& error) = 0;

  // Restores settings that getState of the same plug-in produced; a container
  // that does not decode fails with the decoder's text. Main thread, under
  // the plug-in lock.
  virtual bool setState(const std::vector<uint8_t>& state, std::string& error) = 0;

  // Opens the plug-in's editor in a window titled `title`, or brings an open
  // one to the front. Main thread only (windows), under the plug-in lock.
  virtual bool openEditor(const std::string& title, std::string& error) = 0;

  // Closes the editor window without calling editorClosed; nothing when none
  // is open. Main thread only, under the plug-in lock.
  virtual void closeEditor() = 0;

  // Whether an editor window is open. Main thread only, under the lock.
  virtual bool editorOpen() const = 0;
};

using PluginInstancePtr = std::unique_ptr<PluginInstance>;

}  // namespace kelp::bridge
