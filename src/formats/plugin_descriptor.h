#pragma once

#include "formats/json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelp::bridge {

// One installed plug-in, as the catalogue lists it, a scan child reports it
// and a client names it when loading. Its JSON form is the same everywhere:
// client replies, pipe messages and the catalogue cache file.
struct PluginDescriptor {
  std::string format;  // a name of the format table: "vst3", "lv2"
  std::string uid;     // identity within the format
  std::string path;    // the bundle it was found in (VST3 or LV2)
  std::string name;
  std::string vendor;
  std::string version;
  std::string category;  // "effect", "instrument", ...; "other" when none
  std::vector<std::string> tags;
  bool hasEditor = false;
  std::string arch;  // "native" or a named architecture such as "x86_64"
  // Channels of the main audio input and output bus, 0 without one; unknown
  // when the scan could not ask the plug-in (or an older bridge wrote the record).
  std::optional<std::uint32_t> inputs;
  std::optional<std::uint32_t> outputs;

  // The ten keys always, "tags" an array even when empty; "inputs" and
  // "outputs" each only when known.
  Json toJson() const;

  // Absent keys take their defaults (strings empty, "category" "other",
  // "hasEditor" true, "arch" "native", counts unknown); "tags" keeps only
  // string elements and is ignored unless it is an array; "inputs" and
  // "outputs" are kept only as integers 0..2^32-1, anything else leaves the
  // count unknown; unknown keys are ignored. Another present key of the wrong
  // type, or a j that is not an object, throws the JSON library's type error:
  // cache and request readers treat that as a damaged record.
  static PluginDescriptor fromJson(const Json& j);

  bool operator==(const PluginDescriptor&) const = default;
};

// One settable parameter of a loaded plug-in.
struct ParamInfo {
  uint32_t id = 0;  // what every parameter command names
  std::string name;
  std::string units;          // possibly empty
  double defaultValue = 0.0;  // normalised 0..1
  bool automatable = false;
  int32_t steps = 0;   // 0 continuous, 1 on/off, else discrete steps
  double value = 0.0;  // current, normalised 0..1
  std::string text;    // the plug-in's own display of value; empty when it gives none

  // {"automatable","default","id","name","steps","text","units","value"};
  // "default" and "value" are always floating-point numbers, "id" unsigned,
  // "steps" signed.
  Json toJson() const;

  bool operator==(const ParamInfo&) const = default;
};

}  // namespace kelp::bridge
