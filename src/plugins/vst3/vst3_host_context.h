#pragma once

namespace Steinberg {
class FUnknown;
namespace Vst {
class HostApplication;
}
}  // namespace Steinberg

namespace kelp::bridge {

// The one host application object of this process: what every factory
// (IPluginFactory3::setHostContext) and every component and controller
// (IPluginBase::initialize) is given as its context. Created on first use
// (thread-safe), never destroyed, so a plug-in that keeps the pointer past its
// terminate() or a module's exit never sees it dangle. Any thread.
Steinberg::Vst::HostApplication& hostApplication();

// hostApplication() as the FUnknown that plug-ins receive. Any thread.
Steinberg::FUnknown* hostContext();

}  // namespace kelp::bridge
