#include "plugins/plugin_formats.h"

#include "kelp_build_config.h"  // the switches of formats that can be left out (KELP_LV2)
#include "plugins/vst3/vst3_format.h"
#if KELP_BUILD_LV2
#include "plugins/lv2/lv2_format.h"
#endif

#include <array>

namespace kelp::bridge {

namespace {

// One line per format, each entry from its format's own files, in the order
// of the rows; a format the build can leave out stands behind its switch
// (#if KELP_BUILD_LV2), and its folder is then not compiled. Audio Units
// would be an entry built only on macOS.
#if KELP_BUILD_LV2
constexpr std::array kFormats{&kVst3Format, &kLv2Format};
#else
constexpr std::array kFormats{&kVst3Format};
#endif

}  // namespace

std::span<const PluginFormat* const> pluginFormats() { return kFormats; }

const PluginFormat* findPluginFormat(std::string_view name) {
  for (const PluginFormat* format : kFormats)
    if (format->facts->name == name) return format;
  return nullptr;
}

std::vector<std::string> systemModules(const PluginFormat& format) {
  std::vector<std::string> modules;
  for (const std::string& folder : format.searchFolders()) {
    std::vector<std::string> found = format.findModules(folder);
    modules.insert(modules.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return modules;
}

namespace {
// Written before any instance exists and read on the same thread: no lock.
std::vector<std::string>& userStateFolders() {
  static std::vector<std::string> folders;
  return folders;
}
}  // namespace

void setStateFolders(std::vector<std::string> folders) { userStateFolders() = std::move(folders); }

const std::vector<std::string>& stateFolders() { return userStateFolders(); }

PluginInstancePtr createPluginInstance(const PluginDescriptor& descriptor, Callbacks callbacks, std::string& error,
                                       const ProcessSetup& setup) {
  const PluginFormat* format = findPluginFormat(descriptor.format);
  if (!format || !format->create) {
    error = kFormatNotSupported;
    return nullptr;
  }
  return format->create(descriptor, std::move(callbacks), error, setup);
}

}  // namespace kelp::bridge
