#include "broker/scan_cache.h"

#include <exception>

namespace kelp::bridge {

std::string scanCacheText(const ScanCache& cache) {
  Json modules = Json::object();
  for (const auto& [path, entry] : cache) {
    Json plugins = Json::array();
    for (const auto& d : entry.plugins) plugins.push_back(d.toJson());
    modules[path] = {{"error", entry.error}, {"mtime", entry.mtime}, {"plugins", std::move(plugins)}};
  }
  return toJsonText(Json{{"modules", std::move(modules)}, {"version", 1}});
}

namespace {

// One entry of "modules"; false when any member has the wrong type.
bool readEntry(const Json& j, CacheEntry& entry) {
  if (!j.is_object()) return false;
  if (auto it = j.find("mtime"); it != j.end()) {
    // Only our own writer's form: a negative or fractional time is damage,
    // not something to squeeze into 64 unsigned bits.
    if (!it->is_number_unsigned()) return false;
    entry.mtime = it->get<std::uint64_t>();
  }
  if (auto it = j.find("error"); it != j.end()) {
    if (!it->is_string()) return false;
    entry.error = it->get<std::string>();
  }
  if (auto it = j.find("plugins"); it != j.end()) {
    if (!it->is_array()) return false;
    for (const auto& p : *it) {
      if (!p.is_object()) return false;
      entry.plugins.push_back(PluginDescriptor::fromJson(p));  // throws on a wrong member type
    }
  }
  return true;
}

bool readModules(const Json& modules, ScanCache& out) {
  if (modules.is_object()) {
    for (const auto& [path, j] : modules.items()) {
      CacheEntry entry;
      if (!readEntry(j, entry)) return false;
      out[path] = std::move(entry);
    }
    return true;
  }
  if (modules.is_array()) {
    // An array's entries are keyed by their index in decimal.
    for (std::size_t i = 0; i < modules.size(); ++i) {
      CacheEntry entry;
      if (!readEntry(modules[i], entry)) return false;
      out[std::to_string(i)] = std::move(entry);
    }
    return true;
  }
  return modules.is_null();
}

}  // namespace

bool parseScanCache(const std::string& text, ScanCache& out) {
  out.clear();
  Json root;
  std::string error;
  bool ok = parseJsonText(text, root, error) && root.is_object();
  if (ok) {
    try {
      // "version" is not read: a new layout gets a new file name.
      auto it = root.find("modules");
      ok = it == root.end() || readModules(*it, out);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) out.clear();
  return ok;
}

}  // namespace kelp::bridge
