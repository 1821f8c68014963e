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

// A plug-in's URI: absolute, so it opens with a scheme and its colon
// (letters first, then letters, digits, '+', '-' or '.'), and holds no
// space or control character.
bool validUid(std::string_view uid) {
  const std::size_t colon = uid.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == uid.size()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(uid[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = uid[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (const char c : uid)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

constinit const PluginFormat kLv2Format{
    .facts = &kLv2Facts,
    .searchFolders = lv2SearchFolders,
    .findModules = findLv2Bundles,
    .modulesAt = lv2ModulesAt,
    .moduleModifiedTime = lv2ModuleModifiedTime,
    .scanTimeoutMs = kLv2ScanTimeoutMs,
    .scanMemoryBytes = kLv2ScanMemoryBytes,
    .scanInChild = scanInChild,
    .scanInProcess = nullptr,
    .validUid = validUid,
    .create = createLv2,
};

}  // namespace kelp::bridge
