#include "formats/plugin_descriptor.h"

#include <cstdint>

namespace kelp::bridge {

namespace {

// A count is only a hint for the list, never a reason to refuse a record:
// one that is not a plain unsigned 32-bit number is taken as unknown.
std::optional<std::uint32_t> channelCount(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  const auto n = it->get<std::int64_t>();
  if (n >= 0 && n <= INT64_C(0xFFFFFFFF)) return static_cast<std::uint32_t>(n);
  return std::nullopt;
}

}  // namespace

Json PluginDescriptor::toJson() const {
  Json j = Json::object();
  j["format"] = format;
  j["uid"] = uid;
  j["path"] = path;
  j["name"] = name;
  j["vendor"] = vendor;
  j["version"] = version;
  j["category"] = category;
  j["tags"] = Json::array();
  for (const auto& tag : tags) j["tags"].push_back(tag);
  j["hasEditor"] = hasEditor;
  j["arch"] = arch;
  if (inputs) j["inputs"] = *inputs;
  if (outputs) j["outputs"] = *outputs;
  return j;
}

PluginDescriptor PluginDescriptor::fromJson(const Json& j) {
  // value() throws for a non-object and for a present key of the wrong type;
  // the record is built in a local, so a throw leaves nothing half-made.
  PluginDescriptor d;
  d.hasEditor = true;
  d.format = j.value("format", std::string());
  d.uid = j.value("uid", std::string());
  d.path = j.value("path", std::string());
  d.name = j.value("name", std::string());
  d.vendor = j.value("vendor", std::string());
  d.version = j.value("version", std::string());
  d.category = j.value("category", std::string("other"));
  d.hasEditor = j.value("hasEditor", true);
  d.arch = j.value("arch", std::string("native"));
  auto tags = j.find("tags");
  if (tags != j.end() && tags->is_array()) {
    for (const auto& tag : *tags) {
      if (tag.is_string()) d.tags.push_back(tag.get<std::string>());
    }
  }
  d.inputs = channelCount(j, "inputs");
  d.outputs = channelCount(j, "outputs");
  return d;
}

Json ParamInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["units"] = units;
  j["default"] = defaultValue;
  j["automatable"] = automatable;
  j["steps"] = steps;
  j["value"] = value;
  j["text"] = text;
  return j;
}

}  // namespace kelp::bridge
