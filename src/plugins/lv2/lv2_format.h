#pragma once

#include "plugins/plugin_formats.h"

namespace kelp::bridge {

// LV2 in the format table: bundles (folders with a manifest.ttl) in the
// LV2_PATH folders or the system's own (see lv2SearchFolders), each read
// through lilv in a scan child of its own (--scan-lv2 BUNDLE) under the scan's
// time-out and a cap on its memory. Describing them needs only their Turtle
// data and never their code, but that data can crash or hang the reader.
extern const PluginFormat kLv2Format;

// Its create: loads the LV2 plug-in whose URI is descriptor.uid from the
// bundle folder descriptor.path. Returns null with a sentence for the user in
// error. Main thread.
PluginInstancePtr createLv2(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error,
                            const ProcessSetup& setup);

}  // namespace kelp::bridge
