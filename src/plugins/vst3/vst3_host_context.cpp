#include "plugins/vst3/vst3_host_context.h"

#include "plugins/vst3/vst3_run_loop_linux.h"

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <cstring>

namespace kelp::bridge {

namespace {

// The SDK's host application, under our own name: plug-ins show or log the
// host's name, and the example name would tell the user nothing. It also
// answers for the process's run loop, where some Linux editors look for it
// instead of asking their plug frame.
class BridgeHostApplication : public Steinberg::Vst::HostApplication {
 public:
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override {
    if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::Linux::IRunLoop::iid)) {
      *obj = static_cast<Steinberg::Linux::IRunLoop*>(&vst3RunLoop());
      return Steinberg::kResultOk;
    }
    return HostApplication::queryInterface(iid, obj);
  }
  Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override {
    static constexpr char kName[] = "KELP Plugin Bridge";
    static_assert(sizeof kName <= 128);
    for (std::size_t i = 0; i < sizeof kName; ++i) name[i] = static_cast<Steinberg::Vst::TChar>(kName[i]);
    return Steinberg::kResultOk;
  }
};

}  // namespace

Steinberg::Vst::HostApplication& hostApplication() {
  // Leaked on purpose: modules may hold the context until the process ends,
  // and no destructor order at exit could be trusted to outlive them.
  static Steinberg::Vst::HostApplication* const app = new BridgeHostApplication();
  return *app;
}

Steinberg::FUnknown* hostContext() { return static_cast<Steinberg::Vst::IHostApplication*>(&hostApplication()); }

}  // namespace kelp::bridge
