#pragma once

#include "plugins/plugin_instance.h"
#include "plugins/vst3/vst3_parameter_slots.h"

#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>

namespace kelp::bridge {

// The plug-in's channel back to the bridge: parameter edits made in the
// plug-in (its editor, its own threads) and restart requests. Lives inside its
// instance and is not reference counted. Any thread, at any time, also from
// inside a call the instance makes into the plug-in: it only records and
// calls the host's callbacks, which defer everything else.
class Vst3ComponentHandler : public Steinberg::Vst::IComponentHandler {
 public:
  explicit Vst3ComponentHandler(const Callbacks* callbacks) : callbacks_(callbacks) {}
  virtual ~Vst3ComponentHandler() = default;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

  Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
  Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
  // kLatencyChanged and kIoChanged ask for a restart (restartRequested,
  // then latencyChanged for a latency); kParamValuesChanged is noted for the
  // processor (takeValuesChanged) and calls paramsChanged. kReloadComponent
  // is not honoured: reloading would need a new instance under the client's
  // feet, which the protocol cannot announce; the plug-in goes on as it is. Other flags concern caches the bridge does
  // not keep (titles, MIDI mappings, note expressions) or features it does
  // not offer.
  Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

  // The changes waiting for the processor, and what the client knows.
  Vst3ParameterSlots& slots() { return slots_; }
  // The restart flags asked for since the last call, cleared. Any thread.
  Steinberg::int32 takeRestartFlags() { return restartFlags_.exchange(0); }
  // Whether the controller changed values of its own (a program) since the
  // last call, cleared. Any thread.
  bool takeValuesChanged() { return valuesChanged_.exchange(false); }

 private:
  const Callbacks* callbacks_;
  Vst3ParameterSlots slots_;
  std::atomic<Steinberg::int32> restartFlags_{0};  // kLatencyChanged | kIoChanged not yet carried out
  std::atomic<bool> valuesChanged_{false};         // kParamValuesChanged not yet sent to the processor
};

}  // namespace kelp::bridge
