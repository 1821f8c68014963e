#pragma once

#include "plugins/vst3/vst3_module.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

namespace kelp::bridge {

// Brings up one plug-in class the way hosts are expected to: the component
// is created and initialised with the host context; the controller is the
// component itself when it is both, else a new object of the component's
// controller class, initialised the same way; the two are connected through
// their connection points and the controller is given the component's state.
// Destruction undoes all of it: disconnect, then terminate the controller and
// the component. Main thread; the module must outlive the provider.
class Vst3PlugProvider {
 public:
  Vst3PlugProvider() = default;
  ~Vst3PlugProvider();
  Vst3PlugProvider(const Vst3PlugProvider&) = delete;
  Vst3PlugProvider& operator=(const Vst3PlugProvider&) = delete;

  // False when the component cannot be created or initialised. A controller
  // that cannot be created or initialised is left out: the plug-in then runs
  // without parameters, as one that has no controller.
  bool initialize(const Vst3Factory& factory, const Vst3Uid& classId);

  Steinberg::IPtr<Steinberg::Vst::IComponent> component() const { return component_; }
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller() const { return controller_; }

 private:
  void terminate();

  Steinberg::IPtr<Steinberg::Vst::IComponent> component_;
  Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
  bool separateController_ = false;  // controller_ is an object of its own to terminate
  Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> componentPoint_, controllerPoint_;  // set while connected
};

}  // namespace kelp::bridge
