#pragma once

#include "formats/json_text.h"
#include "formats/plugin_descriptor.h"
#include "plugins/plugin_formats.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

// The scan children: report one module of a format scanned in a child (one
// with a scanChildMode), or the Audio Unit list, as one framed JSON message
// on the protocol output, then return 0 whatever the report says; a format
// with scanMemoryBytes caps the process's address space first. Called on
// the process's only thread, first thing after main; nothing is read from
// the broker and no main loop runs.
int runScanChild(const PluginFormat& format, const std::string& path);
// The child mode of the format of that wire name (its row's scanChildMode
// PATH); 64 for a name with no entry (the command line offers only the modes
// of the formats built).
int runScanChild(std::string_view format, const std::string& path);
int runScanAu();

// Which rule decides a report's "ok".
enum class ScanMode {
  Module,      // ok unless nothing was found and there is an error (every module scan)
  AudioUnits,  // ok exactly when there is no error
};

// The report {"error", "ok", "plugins"} of one scan. Pure.
Json scanReport(ScanMode mode, const std::vector<PluginDescriptor>& plugins, const std::string& error);

}  // namespace kelp::bridge
