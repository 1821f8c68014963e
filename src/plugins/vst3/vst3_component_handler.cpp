#include "plugins/vst3/vst3_component_handler.h"

namespace kelp::bridge {

using namespace Steinberg;

tresult PLUGIN_API Vst3ComponentHandler::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<Vst::IComponentHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API Vst3ComponentHandler::performEdit(Vst::ParamID id, Vst::ParamValue value) {
  // Fails only for an id the controller never listed, with every slot for
  // such ids already waiting: the processor then misses this one value.
  slots_.set(id, value);
  if (callbacks_->paramChanged) callbacks_->paramChanged(id, value);
  return kResultOk;
}

tresult PLUGIN_API Vst3ComponentHandler::restartComponent(int32 flags) {
  // The SDK wants the switching off and on done by the host, on its main
  // thread; this may be any thread, even inside a call holding the plug-in
  // lock, so it is only noted here and the host defers the rest.
  const int32 restart = flags & (Vst::kLatencyChanged | Vst::kIoChanged);
  if (restart != 0) {
    restartFlags_.fetch_or(restart);
    if (callbacks_->restartRequested) callbacks_->restartRequested();
  }
  if ((flags & Vst::kLatencyChanged) && callbacks_->latencyChanged) callbacks_->latencyChanged();
  if (flags & Vst::kParamValuesChanged) {
    valuesChanged_.store(true);
    if (callbacks_->paramsChanged) callbacks_->paramsChanged();
  }
  return kResultOk;
}

}  // namespace kelp::bridge
