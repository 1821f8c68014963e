/*
 * Brings up a component and its controller in a fixed order: initialise, connect, then hand over
 * state. Teardown goes the other way. The null pointers record how far set-up got, so terminate()
 * copes with a partial start.
 */
#include "plugins/vst3/vst3_plug_provider.h"

#include "plugins/vst3/vst3_host_context.h"

#include <public.sdk/source/common/memorystream.h>

namespace kelp::bridge {

using namespace Steinberg;

Vst3PlugProvider::~Vst3PlugProvider() { terminate(); }

bool Vst3PlugProvider::initialize(const Vst3Factory& factory, const Vst3Uid& classId) {
  component_ = factory.createInstance<Vst::IComponent>(classId);
  if (!component_) return false;
  if (component_->initialize(hostContext()) != kResultOk) {
    // Cleared so that the destructor does not call terminate() on a component that failed to
    // initialise.
    component_ = nullptr;
    return false;
  }

  // One object serving as both is already initialised, and separateController_ stays false so that
  // it is not terminated twice.
  FUnknownPtr<Vst::IEditController> single(component_);
  if (single) {
    controller_ = single;
  } else {
    TUID cid{};
    if (component_->getControllerClassId(cid) == kResultOk) {
      controller_ = factory.createInstance<Vst::IEditController>(vst3UidFromTuid(cid));
      // Like the component, a controller that failed to initialise is
      // dropped without terminate().
      if (controller_ && controller_->initialize(hostContext()) != kResultOk) controller_ = nullptr;
      separateController_ = controller_ != nullptr;
    }
  }
  if (!controller_) return true;

  if (separateController_) {
    FUnknownPtr<Vst::IConnectionPoint> a(component_);
    FUnknownPtr<Vst::IConnectionPoint> b(controller_);
    // The points are stored only for a connected pair, which is what terminate() tests before
    // disconnecting.
    if (a && b) {
      a->connect(b);
      b->connect(a);
      componentPoint_ = a;
      controllerPoint_ = b;
    }
  }

  // The controller starts from the component's settings.
  IPtr<MemoryStream> stream = owned(new MemoryStream());
  if (component_->getState(stream) == kResultOk) {
    // Writing left the stream's position after the state; the controller has to read from its
    // start.
    stream->seek(0, IBStream::kIBSeekSet, nullptr);
    controller_->setComponentState(stream);
  }
  return true;
}

void Vst3PlugProvider::terminate() {
  // Disconnected first, while both objects are still initialised.
  if (componentPoint_ && controllerPoint_) {
    componentPoint_->disconnect(controllerPoint_);
    controllerPoint_->disconnect(componentPoint_);
  }
  componentPoint_ = nullptr;
  controllerPoint_ = nullptr;
  if (controller_ && separateController_) controller_->terminate();
  controller_ = nullptr;
  if (component_) component_->terminate();
  component_ = nullptr;
}

}  // namespace kelp::bridge
