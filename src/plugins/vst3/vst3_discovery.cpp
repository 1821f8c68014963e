#include "plugins/vst3/vst3_discovery.h"

#include "platform/file_time.h"
#include "plugins/vst3/vst3_host_context.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kelp::bridge {

namespace fs = std::filesystem;

namespace {

constexpr char kAudioModuleClass[] = "Audio Module Class";

// Channels of the first main audio bus in one direction; 0 when there is none.
std::uint32_t mainBusChannels(Steinberg::Vst::IComponent& component, Steinberg::Vst::BusDirection direction) {
  using namespace Steinberg::Vst;
  const Steinberg::int32 count = component.getBusCount(kAudio, direction);
  for (Steinberg::int32 i = 0; i < count; ++i) {
    BusInfo info{};
    if (component.getBusInfo(kAudio, direction, i, info) != Steinberg::kResultOk) continue;
    if (info.busType == kMain) return info.channelCount < 0 ? 0 : static_cast<std::uint32_t>(info.channelCount);
  }
  return 0;
}

// Asks a new component of the class for its main bus channels, then lets it
// go. One that will not be created or initialised leaves the counts unknown:
// the module's list is still worth having without them.
void readChannelCounts(const Vst3Factory& factory, const Vst3Uid& id, PluginDescriptor& d) {
  const auto component = factory.createInstance<Steinberg::Vst::IComponent>(id);
  if (!component) return;
  if (component->initialize(hostContext()) != Steinberg::kResultOk) return;
  d.inputs = mainBusChannels(*component, Steinberg::Vst::kInput);
  d.outputs = mainBusChannels(*component, Steinberg::Vst::kOutput);
  component->terminate();
}

}  // namespace

std::vector<std::string> vst3SearchFolders() {
  std::vector<std::string> folders;
  if (const char* home = std::getenv("HOME"); home && *home) folders.push_back(std::string(home) + "/.vst3");
  folders.emplace_back("/usr/lib/vst3");
  folders.emplace_back("/usr/local/lib/vst3");
  return folders;
}

std::vector<std::string> findVst3Bundles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".vst3") {
      found.push_back(it->path().string());
      it.disable_recursion_pending();
    }
  }
  return found;
}

std::vector<std::string> vst3ModulesAt(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  std::string_view trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // A user who names the bundle itself means that module; walking it would
  // find nothing, since a bundle holds no further bundles of its own.
  if (st.type() == fs::file_type::directory && fs::path(trimmed).extension() == ".vst3") return {std::string(trimmed)};
  if (st.type() == fs::file_type::directory) return findVst3Bundles(path);
  if (fs::exists(st)) return {path};
  return {};
}

std::uint64_t vst3ModuleModifiedTime(const std::string& path) {
  // Two stats for the usual bundle, and plain string work: this runs once per
  // module on every scan, and a warm scan is little else.
  std::int64_t newest = platform::modifiedTime(path);
  std::string_view bundle(path);
  while (bundle.size() > 1 && bundle.back() == '/') bundle.remove_suffix(1);
  std::string_view name = bundle.substr(bundle.find_last_of('/') + 1);
  if (const auto dot = name.find_last_of('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  std::string binary;
  binary.reserve(bundle.size() + name.size() + 32);
  binary.append(bundle).append("/Contents/x86_64-linux/").append(name).append(".so");
  std::int64_t binaryTime = platform::modifiedTime(binary);
  std::error_code ec;
  if (binaryTime == 0 && fs::is_directory(path, ec)) {
    std::string error;  // a renamed bundle: the loader's own rule finds its library
    const std::string library = vst3LibraryPath(path, error);
    if (!library.empty()) binaryTime = platform::modifiedTime(library);
  }
  newest = std::max(newest, binaryTime);
  return newest < 0 ? 0 : static_cast<std::uint64_t>(newest);
}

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
    d.vendor = info.vendor.empty() ? factoryVendor : info.vendor;
    d.version = info.version;
    d.category = vst3Category(info.subCategoriesString());
    d.tags = info.subCategories;
    d.hasEditor = true;
    d.arch = "native";
    readChannelCounts(factory, info.id, d);
    result.push_back(std::move(d));
  }
  return result;
}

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

std::vector<PluginDescriptor> scanVst3Module(const std::string& path, std::string& error) {
  std::shared_ptr<Vst3Module> loaded;
  return scanVst3Module(path, error, loaded);
}

}  // namespace kelp::bridge
