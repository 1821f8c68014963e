#pragma once

#include "formats/plugin_descriptor.h"
#include "plugins/plugin_instance.h"
#include "plugins/vst3/vst3_component_handler.h"
#include "plugins/vst3/vst3_editor.h"
#include "plugins/vst3/vst3_event_list.h"
#include "plugins/vst3/vst3_module.h"
#include "plugins/vst3/vst3_parameter_changes.h"
#include "plugins/vst3/vst3_parameter_slots.h"
#include "plugins/vst3/vst3_plug_provider.h"
#include "plugins/vst3/vst3_process_data.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelp::bridge {

// One VST3 plug-in class loaded in this process (see PluginInstance for the
// thread contract of every operation).
class Vst3Instance : public PluginInstance {
 public:
  static constexpr int32_t kEventCapacity = 1024;
  static constexpr int32_t kMaxListedParameters = 4096;
  // The block getState hands pending changes in: short and silent, but with
  // samples, since many plug-ins skip process calls without any.
  static constexpr uint32_t kFlushFrames = 32;

  // createVst3 in full. Main thread.
  static std::unique_ptr<Vst3Instance> create(const PluginDescriptor& descriptor, Callbacks callbacks,
                                              std::string& error);
  ~Vst3Instance() override;

  const PluginDescriptor& descriptor() const override { return descriptor_; }
  using PluginInstance::process;
  bool prepare(const ProcessSetup& setup, std::string& error) override;
  bool process(ProcessBlock& block, std::string& error) override;
  void reset() override;
  void setTempo(double bpm) override;
  uint32_t latencySamples() override;
  uint32_t tailSamples() override;
  std::vector<ParamInfo> parameters() override;
  bool setParameter(uint32_t id, double value) override;
  void applyRestart() override;
  std::vector<std::pair<uint32_t, double>> changedParameters() override;
  bool getState(std::vector<uint8_t>& out, std::string& error) override;
  bool setState(const std::vector<uint8_t>& state, std::string& error) override;
  bool openEditor(const std::string& title, std::string& error) override;
  void closeEditor() override;
  bool editorOpen() const override { return editor_.isOpen(); }

  // For tests: the handler the plug-in was given, the transport the next (or
  // last) block carries, and the editor.
  Vst3ComponentHandler& componentHandler() { return handler_; }
  Vst3Editor& editor() { return editor_; }
  const Steinberg::Vst::ProcessContext& processContext() const { return context_; }

 private:
  Vst3Instance(const PluginDescriptor& descriptor, Callbacks callbacks);
  void stop();
  void restart();
  // Rereads the controller's parameter list and sizes the slots and queues
  // for it. Main thread, while not processing.
  void listParameters();
  // After the controller changed values of its own, makes each settable
  // value that differs from what the processor was given pending for it,
  // as an edit of the client's would be: the processor of a separate
  // controller hears of a program only so. Main thread, under the plug-in
  // lock.
  void sendControllerValues();
  // The controller's current values of the settable parameters.
  std::vector<Vst3ParameterSlots::Change> controllerValues();
  // Hands the pending changes to the processor in this block's queues and
  // calls process; changes of a call that failed wait for the next one.
  Steinberg::tresult processWithPending(Steinberg::Vst::ProcessData& data);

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
  // One queue per parameter slot (listParameters), so no change waits for
  // want of a queue.
  Vst3ParameterChanges inputChanges_{0};
  // Where the processor may report its own parameter values (meters). The
  // bridge reads nothing from it, but plug-ins that expect a host to offer
  // one (every DPF plug-in) otherwise complain on standard error per block.
  Vst3ParameterChanges outputChanges_{0};
  Steinberg::Vst::ProcessContext context_{};
  // The editor's view, plug frame and window; closed before anything else
  // of the plug-in goes.
  Vst3Editor editor_;
  // The changes one call carries; room for every slot, so taking them on the
  // audio path allocates nothing.
  std::vector<Vst3ParameterSlots::Change> taken_;
  std::vector<uint32_t> settableIds_;  // the listed ids a client may set, in list order
  // The setup of the last prepare() the plug-in took, with the tempo as
  // setTempo left it since; before any, the default 48 kHz is what
  // tailSamples() counts in.
  ProcessSetup setup_;
  bool active_ = false;
  bool processing_ = false;
};

}  // namespace kelp::bridge
