/*
 * Fills the bridge's LV2 table entry as a compile-time constant, with scanning done by
 * scanLv2Bundle in process and the child-scan fields left empty.
 */
#include "plugins/lv2/lv2_format.h"

#include "plugins/lv2/lv2_discovery.h"

namespace kelp::bridge {

constinit const PluginFormat kLv2Format{
    .name = "lv2",
    .searchFolders = lv2SearchFolders,
    .findModules = findLv2Bundles,
    .modulesAt = lv2ModulesAt,
    .moduleModifiedTime = lv2ModuleModifiedTime,
    .scanChildMode = {},
    .scanTimeoutMs = 0,
    .scanInChild = nullptr,
    .scanInProcess = scanLv2Bundle,
    .create = createLv2,
};

}  // namespace kelp::bridge
