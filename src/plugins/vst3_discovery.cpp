/*
 * Finds VST3 bundles on disk and describes the audio classes inside them. The search functions
 * only list paths and load nothing. scanVst3Module takes one such path, loads the module and
 * passes its factory to vst3Descriptors, which makes one descriptor per audio class.
 */
#include "plugins/vst3_discovery.h"

#include "plugins/vst3_host_context.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kelp::bridge {

namespace fs = std::filesystem;

namespace {

constexpr char kAudioModuleClass[] = "Audio Module Class";

}  // namespace

// The user's own folder comes first, and is left out when HOME is unset or empty.
std::vector<std::string> vst3SearchFolders() {
  std::vector<std::string> folders;
  if (const char* home = std::getenv("HOME"); home && *home) folders.push_back(std::string(home) + "/.vst3");
  folders.emplace_back("/usr/lib/vst3");
  folders.emplace_back("/usr/local/lib/vst3");
  return folders;
}

// Reports no errors: a folder that can't be opened gives an empty list, and an error during the
// walk ends it with what was found until then.
std::vector<std::string> findVst3Bundles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".vst3") {
      found.push_back(it->path().string());
      // A bundle is itself a folder, so the walk must not go down into it and look for more.
      it.disable_recursion_pending();
    }
  }
  return found;
}

std::vector<std::string> vst3SearchPaths() {
  std::vector<std::string> paths;
  for (const std::string& folder : vst3SearchFolders()) {
    std::vector<std::string> bundles = findVst3Bundles(folder);
    paths.insert(paths.end(), bundles.begin(), bundles.end());
  }
  return paths;
}

// The order of the tests decides when several words occur: "Fx|Instrument" gives "instrument", and
// "Fx|Analyzer" gives "analyzer".
std::string vst3Category(const std::string& joined) {
  if (joined.find("Instrument") != std::string::npos) return "instrument";
  if (joined.find("Analyzer") != std::string::npos) return "analyzer";
  if (joined.find("Fx") != std::string::npos) return "effect";
  return "other";
}

std::vector<PluginDescriptor> vst3Descriptors(const Vst3Factory& factory, const std::string& path) {
  std::vector<PluginDescriptor> result;
  const std::string factoryVendor = factory.info().vendor;
  for (const Vst3ClassInfo& info : factory.classInfos()) {
    if (info.category != kAudioModuleClass) continue;
    PluginDescriptor d;
    d.format = "vst3";
    d.uid = vst3UidToString(info.id);
    d.path = path;
    d.name = info.name;
    // A class without a vendor of its own takes the factory's.
    d.vendor = info.vendor.empty() ? factoryVendor : info.vendor;
    d.version = info.version;
    d.category = vst3Category(info.subCategoriesString());
    d.tags = info.subCategories;
    d.hasEditor = true;
    d.arch = "native";
    result.push_back(std::move(d));
  }
  return result;
}

// On success the caller holds the module through loaded and so decides how long it stays; on
// failure loaded is null and error says why.
std::vector<PluginDescriptor> scanVst3Module(const std::string& path, std::string& error,
                                             std::shared_ptr<Vst3Module>& loaded) {
  // Created before any plug-in code runs, so whatever a module does while it
  // loads, the process's one context already exists.
  hostApplication();
  std::string loadError;
  loaded = Vst3Module::create(path, loadError);
  if (!loaded) {
    error = loadError;
    return {};
  }
  return vst3Descriptors(loaded->factory(), path);
}

// Drops its hold on the module on return, after the descriptors have been built.
std::vector<PluginDescriptor> scanVst3Module(const std::string& path, std::string& error) {
  std::shared_ptr<Vst3Module> loaded;
  return scanVst3Module(path, error, loaded);
}

}  // namespace kelp::bridge
