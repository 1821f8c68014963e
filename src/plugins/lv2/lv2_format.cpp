#include "plugins/lv2/lv2_format.h"

#include "formats/protocol.h"
#include "plugins/lv2/lv2_discovery.h"

namespace kelp::bridge {

namespace {

// No plug-in code runs while a bundle is read, but the bundle's files are
// outside data for a reader that can crash, hang or fill memory on them: a
// child of its own per bundle takes that, under the scan's limits.
std::vector<PluginDescriptor> scanInChild(const std::string& path, std::string& error, std::shared_ptr<void>&) {
  return scanLv2Bundle(path, error);
}

}  // namespace

constinit const PluginFormat kLv2Format{
    .name = "lv2",
    .searchFolders = lv2SearchFolders,
    .findModules = findLv2Bundles,
    .modulesAt = lv2ModulesAt,
    .moduleModifiedTime = lv2ModuleModifiedTime,
    .scanChildMode = "--scan-lv2",
    .scanTimeoutMs = kLv2ScanTimeoutMs,
    .scanMemoryBytes = kLv2ScanMemoryBytes,
    .scanInChild = scanInChild,
    .scanInProcess = nullptr,
    .create = createLv2,
};

}  // namespace kelp::bridge
