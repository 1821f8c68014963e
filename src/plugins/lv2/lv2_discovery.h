#pragma once

#include "formats/plugin_descriptor.h"

#include <lilv/lilv.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelp::bridge {

// The LV2 folders of this system, in search order: the entries of LV2_PATH
// (separated by colons, empty ones skipped, a leading "~/" meaning $HOME)
// when it is set and not empty, else $HOME/.lv2 (when HOME is set), the
// multiarch folder (/usr/lib/x86_64-linux-gnu/lv2), /usr/lib/lv2 and
// /usr/local/lib/lv2, as the system's lilv does. Any thread.
std::vector<std::string> lv2SearchFolders();

// The bundles directly inside `folder`, in byte-wise name order: each
// directory (a link to one included) that holds a manifest.ttl, whatever its
// name. LV2 bundles are not nested, so the walk is one level deep. A folder
// that does not exist gives nothing. Any thread.
std::vector<std::string> findLv2Bundles(const std::string& folder);

// The modules a path the user named stands for: a bundle is itself a module
// (trailing slashes dropped), another directory gives the bundles inside it,
// anything else (a file, a missing path) gives nothing. Any thread.
std::vector<std::string> lv2ModulesAt(const std::string& path);

// The time a cached scan of a bundle is keyed on: the newest whole-second
// modification time of the folder, of every entry in it (its manifest, data
// files and binaries) and of the entries of its subfolders, so that a data
// file edited in place, which leaves the folder's own time alone, is read
// again. 0 when nothing can be examined. Any thread.
std::uint64_t lv2ModuleModifiedTime(const std::string& path);

// The category word of a plug-in from its class URIs: "instrument" for
// lv2:InstrumentPlugin, "analyzer" for lv2:AnalyserPlugin (the word VST3
// analysers get), else "effect". Pure.
std::string lv2Category(const std::vector<std::string>& classUris);

// The tags of a plug-in from its class URIs: each known LV2 class's label
// ("Reverb", "Parametric EQ") followed by those of its parents below
// lv2:Plugin, each once, in that order. Unknown classes give nothing. Pure.
std::vector<std::string> lv2Tags(const std::vector<std::string>& classUris);

// The descriptor of one plug-in of a world's data. No plug-in code runs.
// Any thread, with a world of that thread.
PluginDescriptor lv2Descriptor(LilvWorld* world, const LilvPlugin* plugin, const std::string& bundlePath);

// Reads the bundle at `path` in a world of its own (no dynamic manifest, so
// no plug-in code runs) and describes the plug-ins it holds, in URI order.
// `error` names what could not be read: the whole bundle ("its manifest could
// not be read", "not an LV2 bundle", or "<path>: <why>" for a file lilv
// must not be given: checkLv2BundleFiles, checkLv2DataFile), or each plug-in whose data will not read
// or whose binary is missing ("<uri>: binary missing"), joined by "; "; those
// plug-ins are left out, the others are listed. Any thread.
std::vector<PluginDescriptor> scanLv2Bundle(const std::string& path, std::string& error);

}  // namespace kelp::bridge
