#pragma once

#include "formats/plugin_descriptor.h"
#include "plugins/vst3/vst3_module.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelp::bridge {

// The standard VST3 folders of this system, in search order. On Linux:
// $HOME/.vst3 (when HOME is set), /usr/lib/vst3, /usr/local/lib/vst3.
// Any thread.
std::vector<std::string> vst3SearchFolders();

// Every ".vst3" entry below `folder`, in the order the walk yields it: the walk
// is recursive, never descends into a ".vst3" entry (a bundle inside a bundle
// is part of the outer one), never follows directory symbolic links (a link
// named Name.vst3 is itself listed), skips directories it may not read, and
// keeps what it found when another error stops it. The folder itself is never
// listed. A folder that does not exist gives nothing. Any thread.
std::vector<std::string> findVst3Bundles(const std::string& folder);

// The modules a path the user named stands for: a directory named *.vst3 is
// itself a module (a bundle; trailing slashes dropped), another directory
// gives the bundles findVst3Bundles finds in it, and any other existing file
// is itself a module, whatever its name. A path that does not exist gives
// nothing. Any thread; touches only the file system.
std::vector<std::string> vst3ModulesAt(const std::string& path);

// The time a cached scan of this module is keyed on: the newest whole-second
// modification time of the path and, for a bundle directory, of the binary
// inside it (Contents/x86_64-linux/<Name>.so, or the loader's choice in a
// renamed bundle), so that an upgrade that only replaces the binary is
// rescanned too. 0 when nothing can be examined. Any thread.
std::uint64_t vst3ModuleModifiedTime(const std::string& path);

// The category word of a class from its joined sub-categories: "instrument",
// "analyzer", "effect" or "other" (case-sensitive substring rules). Pure.
std::string vst3Category(const std::string& joinedSubCategories);

// The descriptors of the audio processor classes of one factory, in factory
// order; `path` is copied into each. Each class's component is created and
// initialised once for its main bus channel counts, then terminated.
std::vector<PluginDescriptor> vst3Descriptors(const Vst3Factory& factory, const std::string& path);

// Loads the module at `path` and describes its audio processor classes. `error`
// is written only when the module cannot be loaded; an empty list with an empty
// error means a module without audio processors. Loads plug-in code: run it
// only in an expendable process (the scan child), on its only thread.
std::vector<PluginDescriptor> scanVst3Module(const std::string& path, std::string& error);

// The same scan, leaving the module loaded in `loaded` (null when it did not
// load), so the caller chooses when the module's exit code runs: the scan
// child sends its report first, and a module that crashes while unloading
// cannot take a finished scan with it.
std::vector<PluginDescriptor> scanVst3Module(const std::string& path, std::string& error,
                                             std::shared_ptr<Vst3Module>& loaded);

}  // namespace kelp::bridge
