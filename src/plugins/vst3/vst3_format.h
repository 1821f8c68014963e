#pragma once

#include "plugins/plugin_formats.h"

namespace kelp::bridge {

// VST3 in the format table: bundles in ~/.vst3, /usr/lib/vst3 and
// /usr/local/lib/vst3, each scanned in a child of its own (--scan-vst3 PATH,
// 20 s), since describing a module means loading its code.
extern const PluginFormat kVst3Format;

}  // namespace kelp::bridge
