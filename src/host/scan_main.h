#pragma once

#include "formats/json_text.h"
#include "formats/plugin_descriptor.h"
#include "plugins/plugin_formats.h"

#include <string>
#include <vector>

namespace kelp::bridge {

// The scan children: report one module of a format scanned in a child (one
// with a scanChildMode), or the Audio Unit list, as one framed JSON message
// on the protocol output, then return 0 whatever the report says; a format
// with scanMemoryBytes caps the process's address space first. Called on
// the process's only thread, first thing after main; nothing is read from
// the broker and no main loop runs.
int runScanChild(const PluginFormat& format, const std::string& path);
// The child mode --scan-vst3 PATH: the format table's VST3 entry.
int runScanVst3(const std::string& path);
// The child mode --scan-lv2 BUNDLE: the format table's LV2 entry; 64 in a
// build without LV2 (the command line does not offer it there).
int runScanLv2(const std::string& path);
int runScanAu();

// Which rule decides a report's "ok".
enum class ScanMode {
  Vst3,        // ok unless nothing was found and there is an error (every module scan)
  AudioUnits,  // ok exactly when there is no error
};

// The report {"error", "ok", "plugins"} of one scan. Pure.
Json scanReport(ScanMode mode, const std::vector<PluginDescriptor>& plugins, const std::string& error);

}  // namespace kelp::bridge
