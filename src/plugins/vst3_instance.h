#pragma once

#include "formats/plugin_descriptor.h"
#include "plugins/plugin_instance.h"
#include "plugins/vst3_event_list.h"
#include "plugins/vst3_module.h"
#include "plugins/vst3_parameter_changes.h"
#include "plugins/vst3_plug_provider.h"
#include "plugins/vst3_process_data.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelp::bridge {

// The plug-in's channel back to the bridge: parameter edits made in the
// plug-in (its editor, its own threads) and restart requests. Lives inside its
// instance and is not reference counted. Any thread, at any time.
class Vst3ComponentHandler : public Steinberg::Vst::IComponentHandler {
 public:
  using Change = std::pair<uint32_t, double>;

  explicit Vst3ComponentHandler(const Callbacks* callbacks) : callbacks_(callbacks) {}
  virtual ~Vst3ComponentHandler() = default;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

  Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
  Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

  // Appends one change for the processor. Any thread.
  void addPending(uint32_t id, double value);
  // Swaps the pending list with `into` (which must be empty): the caller
  // takes the changes, the handler keeps the caller's storage, so neither
  // side allocates or frees. Any thread.
  void takePending(std::vector<Change>& into);

 private:
  const Callbacks* callbacks_;
  std::mutex mutex_;              // guards pending_; never held while calling out
  std::vector<Change> pending_;   // in arrival order
};

// One VST3 plug-in class loaded in this process (see PluginInstance for the
// thread contract of every operation).
class Vst3Instance : public PluginInstance {
 public:
  static constexpr int32_t kEventCapacity = 1024;
  static constexpr int32_t kParameterQueues = 512;
  static constexpr int32_t kMaxListedParameters = 4096;

  // createVst3 in full. Main thread.
  static std::unique_ptr<Vst3Instance> create(const PluginDescriptor& descriptor, Callbacks callbacks,
                                              std::string& error);
  ~Vst3Instance() override;

  const PluginDescriptor& descriptor() const override { return descriptor_; }
  bool prepare(double sampleRate, uint32_t maxBlock, uint16_t channels, std::string& error) override;
  bool process(AudioFrame& frame, std::string& error) override;
  void reset() override;
  void setTempo(double bpm) override;
  uint32_t latencySamples() override;
  uint32_t tailSamples() override;
  std::vector<ParamInfo> parameters() override;
  bool setParameter(uint32_t id, double value) override;
  bool getState(std::vector<uint8_t>& out, std::string& error) override;
  bool setState(const std::vector<uint8_t>& state, std::string& error) override;
  bool openEditor(const std::string& title, std::string& error) override;
  void closeEditor() override;
  bool editorOpen() const override { return false; }

  // For tests: the handler the plug-in was given, and the transport the
  // next (or last) block carries.
  Vst3ComponentHandler& componentHandler() { return handler_; }
  const Steinberg::Vst::ProcessContext& processContext() const { return context_; }

 private:
  Vst3Instance(const PluginDescriptor& descriptor, Callbacks callbacks);
  void stop();
  void restart();
  void fillInputChanges(std::vector<Vst3ComponentHandler::Change>& changes);

  PluginDescriptor descriptor_;
  Callbacks callbacks_;
  Vst3ComponentHandler handler_;
  std::shared_ptr<Vst3Module> module_;
  std::unique_ptr<Vst3PlugProvider> provider_;
  Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
  Steinberg::IPtr<Steinberg::Vst::IAudioProcessor> processor_;
  Vst3ProcessData processData_;
  Vst3EventList events_{kEventCapacity};
  Vst3ParameterChanges inputChanges_{kParameterQueues};
  // Where the processor may report its own parameter values (meters). The
  // bridge reads nothing from it, but plug-ins that expect a host to offer
  // one (every DPF plug-in) otherwise complain on standard error per block.
  Vst3ParameterChanges outputChanges_{kParameterQueues};
  Steinberg::Vst::ProcessContext context_{};
  // Editor view, plug frame and window join here when editor windows exist.
  std::vector<Vst3ComponentHandler::Change> taken_;  // storage swapped with the handler's pending list
  double sampleRate_ = 48000.0;
  uint32_t maxBlock_ = 0;
  uint16_t channels_ = 2;
  bool active_ = false;
  bool processing_ = false;
};

}  // namespace kelp::bridge
