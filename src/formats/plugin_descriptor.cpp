#include "formats/plugin_descriptor.h"

namespace kelp::bridge {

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
