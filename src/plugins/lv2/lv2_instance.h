#pragma once

#include "formats/plugin_descriptor.h"
#include "plugins/lv2/lv2_editor.h"
#include "plugins/lv2/lv2_features.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_state.h"
#include "plugins/lv2/lv2_urid_map.h"
#include "plugins/lv2/lv2_worker.h"
#include "plugins/lv2/lv2_world.h"
#include "plugins/plugin_instance.h"
#include "plugins/program_file.h"

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelp::bridge {

// One LV2 plug-in instantiated in this process through lilv (see
// PluginInstance for the thread contract of every operation). LV2 fixes the
// sample rate and the largest block at instantiation, so the instance is
// made for the load's rate and block, and a prepare() at that rate with a
// block no larger keeps it. Another rate or a larger block instantiates the
// plug-in again, carrying its settings across, in the way plug-ins that die
// of a naive second instantiation survive: the library stays loaded from the
// first instantiation to the instance's end (some register themselves with
// the process as they load, and die when loaded again), and no instance is
// freed without having been activated (some free in cleanup what only
// activate made).
class Lv2Instance : public PluginInstance {
 public:
  static constexpr double kDefaultSampleRate = 48000.0;
  static constexpr uint32_t kDefaultMaxBlock = 4096;
  // How long prepare() waits for work its silent block gave the worker.
  static constexpr int kProbeWorkMs = 2000;
  // How long setState waits for work the restore gave the plug-in's worker.
  static constexpr int kRestoreWorkMs = 10000;
  // The rings of atom messages between an editor and the plug-in: a UI's
  // writes wait in one for the next block, the plug-in's output events in
  // the other for the editor's next idle tick (a meter may send some every
  // block, the idle tick comes about every 30 ms). Twice the default atom
  // buffer, so that the largest message a port takes leaves room for more.
  static constexpr uint32_t kToPluginBytes = 2 * Lv2Ports::kDefaultAtomBytes;
  static constexpr uint32_t kToUiBytes = 1u << 18;

  // createLv2 in full; a state it is given may name files in its bundle, its
  // scratch folder and stateFolders (folders the user allowed), nowhere else.
  // Main thread.
  static std::unique_ptr<Lv2Instance> create(const PluginDescriptor& descriptor, Callbacks callbacks,
                                             std::string& error, const std::vector<std::string>& stateFolders = {},
                                             const ProcessSetup& setup = {});
  ~Lv2Instance() override;

  const PluginDescriptor& descriptor() const override { return descriptor_; }
  using PluginInstance::process;
  bool prepare(const ProcessSetup& setup, std::string& error) override;
  bool process(ProcessBlock& block, std::string& error) override;
  void reset() override;
  void setTempo(double bpm) override;
  uint32_t latencySamples() override;
  uint32_t tailSamples() override { return 0; }  // LV2 has no way to say
  std::vector<ParamInfo> parameters() override;
  bool setParameter(uint32_t id, double value) override;
  void applyRestart() override {}  // a new latency needs no restart in LV2
  std::vector<std::pair<uint32_t, double>> changedParameters() override;
  bool getState(std::vector<uint8_t>& out, std::string& error) override;
  bool setState(const std::vector<uint8_t>& state, std::string& error) override;
  bool openEditor(const std::string& title, std::string& error) override;
  void closeEditor() override;
  bool editorOpen() const override { return editor_.isOpen(); }

  // For tests: the current value of a control port (input or output) in its
  // own range, the sample rate and largest block the plug-in was made for,
  // and the editor.
  float controlValue(uint32_t port);
  // Atom messages dropped so far: a UI's that found its ring full or that
  // can never fit its port's buffer, and the plug-in's that found the UI's
  // ring full.
  uint64_t droppedUiMessages() const { return droppedToPlugin_.load(std::memory_order_relaxed); }
  uint64_t droppedPluginMessages() const { return droppedToUi_.load(std::memory_order_relaxed); }
  double instantiatedRate() const { return rate_; }
  uint32_t instantiatedMaxBlock() const { return maxBlock_; }
  Lv2Editor& editor() { return editor_; }
  // The folder of files the plug-in makes for its state, and where a state's
  // files are restored; made on first use.
  std::filesystem::path scratchFolder() { return features_->scratchFolder(); }

 private:
  Lv2Instance(const PluginDescriptor& descriptor, Callbacks callbacks);
  bool instantiate(double sampleRate, uint32_t maxBlock, std::string& error);
  void release();  // deactivates, stops the worker, frees the plug-in
  // Each waits for the worker's work() under way and holds off the next.
  // Main thread, or the audio thread for a block's reset flag.
  bool activate(std::string& error);
  void deactivate();
  // deactivate then activate, which LV2 says clears every trace of earlier
  // blocks; the instance is active.
  void reactivate();
  // Runs the plug-in on the frames in its input buffers: worker responses
  // first, end_run after. Audio thread or main thread, under the lock.
  void run(uint32_t frames);
  // Applies control values a UI wrote since the last call. Under the lock.
  void applyUiWrites();
  // Writes one time:Position at frame 0 of the time port's sequence.
  void writePosition(int64_t samplePosition);
  void writeNotes(const ProcessBlock& block);
  // A UI's atom messages into their ports' input sequences, at frame 0. A
  // message that finds its sequence full waits for the next block. Audio
  // thread.
  void writeUiMessages();
  // Every event of every atom output into toUi_, while an editor listens.
  // Audio thread, after run().
  void readPluginMessages();
  void checkLatency();
  void showControls();  // copies the control values where readControl finds them
  // A trusted state (the plug-in's default, its own settings carried to a new
  // instantiation) may name any file; any other is held to the allowed
  // folders.
  bool restore(const Lv2State& state, bool trusted, std::string& error);

  static const void* portValue(const char* symbol, void* user, uint32_t* size, uint32_t* type);
  static void setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type);

  PluginDescriptor descriptor_;
  Callbacks callbacks_;
  Lv2World world_;
  const LilvPlugin* plugin_ = nullptr;
  // Held from create on: a library the system refuses is refused there with
  // the system's reason, which lilv would only print. Holding it also keeps
  // the library loaded across instantiations, which lilv would close with
  // its last instance: a library that registered types with a registry
  // outliving it (GObject's) dies when it is loaded a second time.
  std::unique_ptr<ProgramFile> library_;
  Lv2UridMap urids_;
  std::unique_ptr<Lv2Features> features_;
  Lv2Ports ports_;
  LilvInstance* instance_ = nullptr;
  std::unique_ptr<Lv2Worker> worker_;  // of the current instantiation; stopped before it is freed
  Lv2Editor editor_;
  std::string editorTitle_;  // the open editor's, for opening it again on a new instantiation

  LV2_URID sequenceType_ = 0, chunkType_ = 0, midiType_ = 0, floatType_ = 0, intType_ = 0, longType_ = 0,
           doubleType_ = 0;
  LV2_URID positionType_ = 0, frameKey_ = 0, speedKey_ = 0, bpmKey_ = 0, barBeatKey_ = 0, barKey_ = 0,
           beatsPerBarKey_ = 0, beatUnitKey_ = 0;

  LV2_Atom_Forge forge_{};            // its types mapped once, copied for each use on the audio path
  double rate_ = kDefaultSampleRate;  // what the plug-in was instantiated for
  uint32_t maxBlock_ = kDefaultMaxBlock;
  uint32_t preparedMax_ = 0;  // the block limit process() enforces; 0 unprepared
  // What the last prepare() was given, the tempo as setTempo left it since.
  ProcessSetup setup_;
  bool active_ = false;
  bool everActivated_ = false;  // the current instantiation has been activated at least once
  bool positionDue_ = true;     // the next block tells the time port where it is
  int64_t nextPosition_ = 0;    // the block that follows without a jump
  float reportedLatency_ = 0.0f;
  std::vector<uint32_t> order_;  // note indices in time order; room for every event a frame may hold
  // The main audio ports' buffers, in port order; set with every
  // instantiation, whose buffers they are.
  std::vector<float*> inputs_, outputs_;

  // A UI's writes, taken by the next block or main-thread operation; NaN
  // where none waits. Written on the main thread without the plug-in lock.
  std::unique_ptr<std::atomic<float>[]> uiWrites_;
  std::atomic<bool> uiWritten_{false};
  // The control values as of the last block or change, for readControl
  // (which runs without the plug-in lock).
  std::unique_ptr<std::atomic<float>[]> shown_;
  // The normalised value the client last heard of (set, reported or listed),
  // per port index. Main thread.
  std::vector<double> heard_;

  // Atom messages, each an 8-byte header (the port index, then padding, so
  // that the atom stays 8-byte aligned) and then the atom. toPlugin_ is
  // written on the main thread (the editor's callbacks) and read by
  // process(); toUi_ is written by process() and read by the editor's idle
  // timer on the main thread.
  Lv2MessageRing toPlugin_{kToPluginBytes};
  Lv2MessageRing toUi_{kToUiBytes};
  std::vector<uint64_t> fromUi_;   // main thread: the message being queued
  std::vector<uint64_t> inbound_;  // audio thread: the message taken from toPlugin_, maybe waiting
  bool inboundWaiting_ = false;    // audio thread: inbound_ holds a message a full sequence left
  uint32_t inboundPort_ = 0;
  std::vector<uint64_t> outbound_;        // audio thread: the event being queued for the UI
  std::vector<uint64_t> toEditor_;        // main thread: the message taken from toUi_
  std::atomic<bool> uiListening_{false};  // an editor is open: the plug-in's events are queued for it
  std::atomic<uint64_t> droppedToPlugin_{0}, droppedToUi_{0};
};

}  // namespace kelp::bridge
