#include "plugins/vst3/vst3_plug_frame.h"

#include "plugins/vst3/vst3_run_loop_linux.h"

namespace Steinberg {
// The editor interface ids, defined once for the process: the SDK copy we
// build against defines them nowhere.
DEF_CLASS_IID(IPlugView)
DEF_CLASS_IID(IPlugFrame)
}  // namespace Steinberg

namespace kelp::bridge {

using namespace Steinberg;

tresult PLUGIN_API Vst3PlugFrame::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<IPlugFrame*>(this);
    return kResultOk;
  }
  // Linux editors find the host's run loop here: there is no system-wide
  // event loop for them to use.
  if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
    *obj = static_cast<Linux::IRunLoop*>(&runLoop_);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API Vst3PlugFrame::resizeView(IPlugView* view, ViewRect* newSize) {
  if (!view || !newSize || !window_) return kInvalidArgument;
  window_->setContentSize(newSize->getWidth(), newSize->getHeight());
  view->onSize(newSize);
  return kResultOk;
}

}  // namespace kelp::bridge
