#pragma once

#include "plugins/plugin_formats.h"

namespace kelp::bridge {

// VST3 in the format table: bundles in ~/.vst3, /usr/lib/vst3 and
// /usr/local/lib/vst3, each scanned in a child of its own (--scan-vst3 PATH,
// 20 s), since describing a module means loading its code.
extern const PluginFormat kVst3Format;

// Its create: loads the VST3 class named by descriptor.uid from
// descriptor.path. Returns null with a sentence for the user in error. Main
// thread.
PluginInstancePtr createVst3(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error,
                             const ProcessSetup& setup);

}  // namespace kelp::bridge
