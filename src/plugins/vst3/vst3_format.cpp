#include "plugins/vst3/vst3_format.h"

#include "formats/protocol.h"
#include "plugins/vst3/vst3_discovery.h"
#include "plugins/vst3/vst3_uid.h"

namespace kelp::bridge {

namespace {

std::vector<PluginDescriptor> scanInChild(const std::string& path, std::string& error,
                                          std::shared_ptr<void>& keepLoaded) {
  std::shared_ptr<Vst3Module> module;
  std::vector<PluginDescriptor> plugins = scanVst3Module(path, error, module);
  keepLoaded = std::move(module);
  return plugins;
}

// A class id as the list gives it: 32 hexadecimal digits.
bool validUid(std::string_view uid) { return vst3UidFromString(uid).has_value(); }

}  // namespace

constinit const PluginFormat kVst3Format{
    .facts = &kVst3Facts,
    .searchFolders = vst3SearchFolders,
    .findModules = findVst3Bundles,
    .modulesAt = vst3ModulesAt,
    .moduleModifiedTime = vst3ModuleModifiedTime,
    .scanTimeoutMs = kVst3ScanTimeoutMs,
    // A plug-in's code may map what it likes while it loads.
    .scanMemoryBytes = 0,
    .scanInChild = scanInChild,
    .scanInProcess = nullptr,
    .validUid = validUid,
    .create = createVst3,
};

}  // namespace kelp::bridge
