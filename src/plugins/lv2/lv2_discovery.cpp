#include "plugins/lv2/lv2_discovery.h"

#include "platform/file_time.h"
#include "plugins/lv2/lv2_bundle_files.h"
#include "plugins/lv2/lv2_editor.h"
#include "plugins/lv2/lv2_world.h"

#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

namespace kelp::bridge {

namespace fs = std::filesystem;

namespace {

// Not in Debian's lv2-dev 1.18 headers yet.
constexpr const char* kIsSideChain = LV2_CORE_PREFIX "isSideChain";
constexpr const char* kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* kDoapName = "http://usefulinc.com/ns/doap#name";

// The plug-in classes of lv2core with their labels and parents, so that
// tags need no class data: a bundle is read on its own, without the
// lv2core bundle that defines them.
struct Lv2Class {
  std::string_view name;  // after LV2_CORE_PREFIX
  std::string_view label;
  std::string_view parent;  // empty: directly below lv2:Plugin
};
// A parent named here needs a row of its own, and its chain must end at an empty parent: lv2Tags()
// climbs these links, so a missing row would cut the tags short and a cycle would keep it climbing
// for ever.
constexpr Lv2Class kClasses[] = {
    {"AllpassPlugin", "Allpass", "FilterPlugin"},
    {"AmplifierPlugin", "Amplifier", "DynamicsPlugin"},
    {"AnalyserPlugin", "Analyser", "UtilityPlugin"},
    {"BandpassPlugin", "Bandpass Filter", "FilterPlugin"},
    {"ChorusPlugin", "Chorus", "ModulatorPlugin"},
    {"CombPlugin", "Comb Filter", "FilterPlugin"},
    {"CompressorPlugin", "Compressor", "DynamicsPlugin"},
    {"ConstantPlugin", "Constant", "GeneratorPlugin"},
    {"ConverterPlugin", "Converter", "UtilityPlugin"},
    {"DelayPlugin", "Delay", ""},
    {"DistortionPlugin", "Distortion", ""},
    {"DynamicsPlugin", "Dynamics", ""},
    {"EQPlugin", "Equaliser", "FilterPlugin"},
    {"EnvelopePlugin", "Envelope", "DynamicsPlugin"},
    {"ExpanderPlugin", "Expander", "DynamicsPlugin"},
    {"FilterPlugin", "Filter", ""},
    {"FlangerPlugin", "Flanger", "ModulatorPlugin"},
    {"FunctionPlugin", "Function", "UtilityPlugin"},
    {"GatePlugin", "Gate", "DynamicsPlugin"},
    {"GeneratorPlugin", "Generator", ""},
    {"HighpassPlugin", "Highpass Filter", "FilterPlugin"},
    {"InstrumentPlugin", "Instrument", "GeneratorPlugin"},
    {"LimiterPlugin", "Limiter", "DynamicsPlugin"},
    {"LowpassPlugin", "Lowpass Filter", "FilterPlugin"},
    {"MIDIPlugin", "MIDI", ""},
    {"MixerPlugin", "Mixer", "UtilityPlugin"},
    {"ModulatorPlugin", "Modulator", ""},
    {"MultiEQPlugin", "Multiband EQ", "EQPlugin"},
    {"OscillatorPlugin", "Oscillator", "GeneratorPlugin"},
    {"ParaEQPlugin", "Parametric EQ", "EQPlugin"},
    {"PhaserPlugin", "Phaser", "ModulatorPlugin"},
    {"PitchPlugin", "Pitch Shifter", "SpectralPlugin"},
    {"ReverbPlugin", "Reverb", ""},
    {"SimulatorPlugin", "Simulator", ""},
    {"SpatialPlugin", "Spatial", ""},
    {"SpectralPlugin", "Spectral", ""},
    {"UtilityPlugin", "Utility", ""},
    {"WaveshaperPlugin", "Waveshaper", "DistortionPlugin"},
};

// Null for a name without a row, which includes the empty one coreName() gives for foreign URIs.
const Lv2Class* findClass(std::string_view name) {
  for (const Lv2Class& c : kClasses)
    if (c.name == name) return &c;
  return nullptr;
}

// The class name of an lv2core URI ("ReverbPlugin"), empty for another URI.
std::string_view coreName(std::string_view uri) {
  const std::string_view prefix = LV2_CORE_PREFIX;
  // The result points into uri and must not outlive that string.
  return uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string_view{};
}

// "/a/b//" gives "/a/b"; a lone "/" is kept so that the root does not become an empty path. The
// result points into the argument.
std::string_view trimSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The error_code overloads make an unreadable or missing path count as no bundle instead of
// throwing.
bool isBundle(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && fs::is_regular_file(folder / "manifest.ttl", ec);
}

// A literal of the plug-in's own data as an integer, if it is one.
std::optional<int> intValue(LilvWorld* world, const LilvPlugin* plugin, const char* predicate) {
  Lv2Node property(lilv_new_uri(world, predicate));
  LilvNodes* values = lilv_plugin_get_value(plugin, property.get());
  std::optional<int> result;
  if (values) {
    const LilvNode* first = lilv_nodes_get_first(values);
    // Later values are not tried: if the first is text or a decimal, the result stays empty. The
    // node belongs to the collection, so it is read before that is freed.
    if (first && lilv_node_is_int(first)) result = lilv_node_as_int(first);
    lilv_nodes_free(values);
  }
  return result;
}

// Takes over the node, so it suits lilv calls that return a new one, such as
// lilv_plugin_get_name(). A node lilv keeps, such as the plug-in's URI, goes straight to
// lv2Text().
std::string ownedText(LilvNode* node) {
  Lv2Node owned(node);
  return lv2Text(owned.get());
}

// The maker's name: the maintainer lilv finds on the plug-in or its project,
// else the project's own name.
std::string vendorOf(LilvWorld* world, const LilvPlugin* plugin) {
  std::string vendor = ownedText(lilv_plugin_get_author_name(plugin));
  if (!vendor.empty()) return vendor;
  Lv2Node project(lilv_plugin_get_project(plugin));
  if (!project) return {};
  Lv2Node name(lilv_new_uri(world, kDoapName));
  // The null object is a wildcard: this asks for whatever name the project has.
  return ownedText(lilv_world_get(world, project.get(), name.get(), nullptr));
}

}  // namespace

std::vector<std::string> lv2SearchFolders() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  std::vector<std::string> folders;
  if (const char* env = std::getenv("LV2_PATH"); env && *env) {
    std::string_view rest(env);
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      if (part.starts_with("~/") && !home.empty()) {
        folders.push_back(home + std::string(part.substr(1)));
      } else if (!part.empty()) {
        folders.emplace_back(part);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return folders;
  }
  // The folders Debian's lilv searches when LV2_PATH is unset, in its order,
  // so that the bridge lists what every other LV2 host on the system lists:
  // the multiarch folder holds the plug-ins of packages that install there.
  if (!home.empty()) folders.push_back(home + "/.lv2");
#ifdef KELP_LIBRARY_ARCHITECTURE
  folders.emplace_back("/usr/lib/" KELP_LIBRARY_ARCHITECTURE "/lv2");
#endif
  folders.emplace_back("/usr/lib/lv2");
  folders.emplace_back("/usr/local/lib/lv2");
  return folders;
}

std::vector<std::string> findLv2Bundles(const std::string& folder) {
  std::vector<std::string> found;
  const std::string base(trimSlashes(folder));
  std::error_code ec;
  fs::directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
  // increment(ec) is used because ++ would throw on an error; a failure part-way ends the loop and
  // keeps the bundles found so far, and a missing folder gives an empty list.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (isBundle(it->path())) found.push_back(base + "/" + it->path().filename().string());
  }
  // Directory order is unspecified, so sorting keeps the result stable from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> lv2ModulesAt(const std::string& path) {
  const std::string_view trimmed = trimSlashes(path);
  // A folder with its own manifest is one module, even if further bundles lie inside it.
  if (isBundle(fs::path(trimmed))) return {std::string(trimmed)};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return findLv2Bundles(path);
  return {};
}

std::uint64_t lv2ModuleModifiedTime(const std::string& path) {
  const std::string folder(trimSlashes(path));
  std::int64_t newest = platform::modifiedTime(folder);
  if (newest == 0) return 0;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().string();
    // Editing a file in place leaves its folder's time alone, while adding or removing an entry
    // changes the folder's, so both count. With the folder at 100, the manifest at 250 and a file
    // in a subfolder at 300, the result is 300. An unreadable entry yields 0 and cannot win.
    newest = std::max(newest, platform::modifiedTime(entry));
    std::error_code sub;
    if (!it->is_directory(sub)) continue;
    // One level further: bundles keep their UI's files or presets in a
    // subfolder now and then; deeper trees are artwork, not data.
    fs::directory_iterator inner(entry, fs::directory_options::skip_permission_denied, sub);
    for (const fs::directory_iterator innerEnd; !sub && inner != innerEnd; inner.increment(sub))
      newest = std::max(newest, platform::modifiedTime(inner->path().string()));
  }
  return static_cast<std::uint64_t>(newest);
}

// Parent classes are not followed here: a plug-in typed just OscillatorPlugin is an "effect",
// although its parent is a generator. Instrument wins if both special classes are present.
std::string lv2Category(const std::vector<std::string>& classUris) {
  const auto has = [&](std::string_view name) {
    return std::any_of(classUris.begin(), classUris.end(), [&](const std::string& u) { return coreName(u) == name; });
  };
  if (has("InstrumentPlugin")) return "instrument";
  if (has("AnalyserPlugin")) return "analyzer";
  return "effect";
}

std::vector<std::string> lv2Tags(const std::vector<std::string>& classUris) {
  std::vector<std::string> tags;
  for (const std::string& uri : classUris) {
    // MultiEQPlugin adds "Multiband EQ", "Equaliser" and "Filter"; a LowpassPlugin after it adds
    // "Lowpass Filter" but no second "Filter". Classes without a row, such as the plain
    // lv2:Plugin, add nothing.
    for (const Lv2Class* c = findClass(coreName(uri)); c; c = c->parent.empty() ? nullptr : findClass(c->parent)) {
      if (std::find(tags.begin(), tags.end(), c->label) == tags.end()) tags.emplace_back(c->label);
    }
  }
  return tags;
}

// The plug-in must belong to this world and have its data read already, as scanLv2Bundle() sees
// to.
PluginDescriptor lv2Descriptor(LilvWorld* world, const LilvPlugin* plugin, const std::string& bundlePath) {
  PluginDescriptor d;
  d.format = "lv2";
  d.uid = lv2Text(lilv_plugin_get_uri(plugin));
  d.path = bundlePath;
  d.name = ownedText(lilv_plugin_get_name(plugin));
  d.vendor = vendorOf(world, plugin);
  const std::optional<int> minor = intValue(world, plugin, LV2_CORE__minorVersion);
  const std::optional<int> micro = intValue(world, plugin, LV2_CORE__microVersion);
  // A minor version of 4 without a micro version gives "4.0"; with neither, the field is left as
  // it was.
  if (minor || micro) d.version = std::to_string(minor.value_or(0)) + "." + std::to_string(micro.value_or(0));

  std::vector<std::string> classes;
  Lv2Node type(lilv_new_uri(world, kRdfType));
  if (LilvNodes* types = lilv_plugin_get_value(plugin, type.get())) {
    LILV_FOREACH(nodes, i, types) {
      const LilvNode* node = lilv_nodes_get(types, i);
      // The text is copied, since the nodes are freed before the classes are used.
      if (lilv_node_is_uri(node)) classes.emplace_back(lilv_node_as_uri(node));
    }
    lilv_nodes_free(types);
  }
  d.category = lv2Category(classes);
  d.tags = lv2Tags(classes);
  d.hasEditor = Lv2Editor::hasEditor(world, plugin);
  d.arch = "native";

  // The main audio ports; a side-chain input is not part of the main bus.
  Lv2Node audio(lilv_new_uri(world, LV2_CORE__AudioPort));
  Lv2Node input(lilv_new_uri(world, LV2_CORE__InputPort));
  Lv2Node output(lilv_new_uri(world, LV2_CORE__OutputPort));
  Lv2Node sideChain(lilv_new_uri(world, kIsSideChain));
  std::uint32_t ins = 0;
  std::uint32_t outs = 0;
  const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
  for (std::uint32_t i = 0; i < ports; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
    if (!port || !lilv_port_is_a(plugin, port, audio.get())) continue;
    // Three audio inputs, one of them a side chain, and two audio outputs are reported as 2 in and
    // 2 out.
    if (lilv_port_has_property(plugin, port, sideChain.get())) continue;
    if (lilv_port_is_a(plugin, port, input.get()))
      ++ins;
    else if (lilv_port_is_a(plugin, port, output.get()))
      ++outs;
  }
  d.inputs = ins;
  d.outputs = outs;
  return d;
}

std::vector<PluginDescriptor> scanLv2Bundle(const std::string& path, std::string& error) {
  const std::string bundle(trimSlashes(path));
  if (!isBundle(bundle)) {
    error = "not an LV2 bundle";
    return {};
  }
  if (std::string refused = checkLv2BundleFiles(bundle); !refused.empty()) {
    error = std::move(refused);
    return {};
  }
  Lv2World world;
  world.loadBundle(bundle);

  std::vector<PluginDescriptor> found;
  std::vector<std::string> failed;
  std::map<std::string, Lv2DataFile> checked;  // by path; plug-ins share files
  const LilvPlugins* plugins = lilv_world_get_all_plugins(world.get());
  LILV_FOREACH(plugins, i, plugins) {
    const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
    const std::string uri = lv2Text(lilv_plugin_get_uri(plugin));
    // Its data files parsed strictly before lilv reads them: lilv keeps what
    // it read around a syntax error and says so only on standard error, so a
    // damaged data file would otherwise give a plug-in with half its ports.
    bool reads = true;
    const LilvNodes* data = lilv_plugin_get_data_uris(plugin);
    LILV_FOREACH(nodes, j, data) {
      const std::string file = lv2FileUriPath(lv2Text(lilv_nodes_get(data, j)));
      auto [at, fresh] = checked.try_emplace(file);
      if (fresh) at->second = checkLv2DataFile(file);
      if (!at->second.refused.empty()) {
        error = file + at->second.refused;
        return {};
      }
      reads = reads && at->second.parses;
    }
    // Its data files read next, under the world's lock; nothing after this
    // reads a file through lilv.
    reads = reads && world.readPlugin(plugin);
    if (!reads) {
      failed.push_back(uri + ": could not be read");
      continue;
    }
    const std::string binary = lv2FilePath(lilv_plugin_get_library_uri(plugin));
    std::error_code ec;
    if (binary.empty() || !fs::is_regular_file(binary, ec)) {
      failed.push_back(uri + ": binary missing");
      continue;
    }
    found.push_back(lv2Descriptor(world.get(), plugin, bundle));
  }
  for (const std::string& f : failed) error += (error.empty() ? "" : "; ") + f;
  return found;
}

}  // namespace kelp::bridge
