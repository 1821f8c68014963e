#pragma once

#include "formats/plugin_descriptor.h"
#include "platform/child_process.h"
#include "plugins/plugin_formats.h"

#include <functional>
#include <string>
#include <vector>

namespace kelp::bridge {

// Scans the module at `path` by its format's rule and appends its plug-ins to
// `plugins`; returns why it failed, or empty for a module that scanned (an
// empty list and an empty text: a module without plug-ins). A format with a
// scan child mode is scanned by `executable mode path` under the format's
// time-out (runOnce: "timed out", "crashed while loading", ...); another is
// read in process. A failure always has a text, so that it cannot vanish
// from later scans that reuse its cache entry. A child's failure appends
// nothing; a module may report plug-ins beside an error (the plug-ins of a
// bundle that could be read, and those that could not), from a child ("ok"
// with an "error") or in process, and both are kept.
// confinement and track are passed on to runOnce. Blocks the calling thread.
std::string scanModule(const PluginFormat& format, const std::string& path, const std::string& executable,
                       std::vector<PluginDescriptor>& plugins, const std::function<void(platform::Child*)>& track = {},
                       const platform::Confinement* confinement = nullptr);

}  // namespace kelp::bridge
