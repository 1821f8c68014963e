#pragma once

#include "formats/format_facts.h"
#include "formats/plugin_descriptor.h"
#include "plugins/plugin_instance.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::bridge {

// One plug-in format this build hosts: how the catalogue finds, dates and
// describes its modules, and how the host child makes an instance of one of
// its plug-ins. Each format lives in a folder of its own under src/plugins/
// and contributes one constant entry to pluginFormats(); what is known of it
// without its code (its names, options, state tag, scan child mode and
// capabilities) is its row in formats/format_facts.h. Plain function
// pointers rather than std::function: the table is constant-initialised, so
// a command thread still running while the process exits never meets a
// destroyed entry.
struct PluginFormat {
  // Its row: facts->name is its name on the wire (a descriptor's "format",
  // one of the hello reply's "formats").
  const FormatFacts* facts;

  // The system's folders of this format, in search order. Any thread.
  std::vector<std::string> (*searchFolders)();

  // The modules found in one folder, in walk order (the format's bundle
  // rule). A folder that does not exist gives nothing. Any thread; touches
  // only the file system.
  std::vector<std::string> (*findModules)(const std::string& folder);

  // The modules a path the user named stands for: the path itself when it
  // is a module, the modules found in it when it is a folder, nothing when it
  // does not exist. Any thread; touches only the file system.
  std::vector<std::string> (*modulesAt)(const std::string& path);

  // The time a cached scan of a module is keyed on, in whole seconds since
  // the epoch; it must change whenever anything the scan reads changes. 0
  // when nothing can be examined. Any thread.
  std::uint64_t (*moduleModifiedTime)(const std::string& path);

  // How a module is scanned. A format scanned in a child has a child mode
  // in its row: the broker runs `<bridge> facts->scanChildMode <path>` and
  // gives it scanTimeoutMs, and the child calls scanInChild. A format whose
  // metadata is read in the broker itself has no child mode (empty) and the
  // broker calls scanInProcess.
  std::int32_t scanTimeoutMs;
  // The address space the scan child caps itself at before it reads the
  // module (RLIMIT_AS); 0 for none. A module that needs more fails as one
  // that crashed.
  std::uint64_t scanMemoryBytes;
  // The plug-ins of one module; error says why the module could not be read.
  // The scan child's only thread. keepLoaded holds whatever must stay loaded
  // until the report is out, so that code a module runs as it unloads cannot
  // take a finished scan with it.
  std::vector<PluginDescriptor> (*scanInChild)(const std::string& path, std::string& error,
                                               std::shared_ptr<void>& keepLoaded);
  // The same for a format scanned in process: any thread, no plug-in code.
  std::vector<PluginDescriptor> (*scanInProcess)(const std::string& path, std::string& error);

  // Whether a uid has the form this format's uids take, so that a load
  // naming a malformed one is told so rather than sent to scan for it.
  // Pure; any thread.
  bool (*validUid)(std::string_view uid);

  // A new instance of the plug-in the descriptor names, or null with a
  // sentence for the user in error. The host child's main thread. It is
  // given the setup the load asks for: a format that fixes the sample rate
  // and largest block when it instantiates a plug-in (LV2) instantiates it
  // for these at once, so that the prepare() with the same setup that
  // follows keeps that instance; a format that sets them in prepare() alone
  // (VST3) ignores it.
  PluginInstancePtr (*create)(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error,
                              const ProcessSetup& setup);
};

// The formats this build hosts, in the order the catalogue scans them: the
// built rows of allFormatFacts(), each with its entry. On this system that
// never includes Audio Units: they exist only on macOS, and a descriptor of
// that format finds no entry. Any thread.
std::span<const PluginFormat* const> pluginFormats();

// The entry of that name on the wire, or null. Any thread.
const PluginFormat* findPluginFormat(std::string_view name);

// The modules of a format's system folders, folder by folder; neither sorted
// nor de-duplicated across folders. Any thread.
std::vector<std::string> systemModules(const PluginFormat& format);

// The factory of the host child: an instance of the descriptor's plug-in made
// by its format's entry, or null with a sentence for the user in error (for a
// format this build does not host: "This plugin format is not supported on
// this system."). Main thread.
PluginInstancePtr createPluginInstance(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error,
                                       const ProcessSetup& setup = {});

// The folders the user allowed plug-in states to name files in (the broker's
// --state-folder), for every instance the host child makes after the call.
// Set once by the host child's main thread before it makes any instance;
// read on that thread only.
void setStateFolders(std::vector<std::string> folders);
const std::vector<std::string>& stateFolders();

// The sentence for a uid its format's validUid refuses.
inline constexpr const char* kPluginIdNotValid = "The plugin id is not valid.";

// The sentence for a descriptor whose format has no entry.
inline constexpr const char* kFormatNotSupported = "This plugin format is not supported on this system.";

}  // namespace kelp::bridge
