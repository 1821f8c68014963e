#include "plugins/lv2/lv2_state.h"

#include "plugins/lv2/lv2_bundle_files.h"
#include "plugins/lv2/lv2_world.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <serd/serd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kelp::bridge {

namespace {

// lilv's text needs a subject; the state is read back by whatever URI it has.
constexpr const char* kStateUri = "urn:kelp-plugin-bridge:state";

// What the reader of pathsIn keeps: the prefixes and base it has read so
// far, and the paths found.
struct PathReader {
  SerdEnv* env = nullptr;
  std::vector<std::string> paths;
};

SerdStatus readBase(void* handle, const SerdNode* uri) {
  return serd_env_set_base_uri(static_cast<PathReader*>(handle)->env, uri);
}

SerdStatus readPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
  return serd_env_set_prefix(static_cast<PathReader*>(handle)->env, name, uri);
}

SerdStatus readStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode*, const SerdNode*,
                         const SerdNode* object, const SerdNode* datatype, const SerdNode*) {
  auto* reader = static_cast<PathReader*>(handle);
  if (object->type == SERD_URI || object->type == SERD_CURIE) {
    SerdNode full = serd_env_expand_node(reader->env, object);
    const auto* text = reinterpret_cast<const char*>(full.buf);
    if (text && std::strncmp(text, "file:", 5) == 0) {
      if (uint8_t* path = serd_file_uri_parse(full.buf, nullptr)) {
        reader->paths.emplace_back(reinterpret_cast<const char*>(path));
        serd_free(path);
      } else {
        reader->paths.emplace_back(text);  // unreadable: never inside a folder
      }
    }
    serd_node_free(&full);
  } else if (object->type == SERD_LITERAL && datatype) {
    // A type that does not expand here is taken by its last part, so that a
    // path typed by a prefix this reader does not know is still looked at.
    SerdNode type = serd_env_expand_node(reader->env, datatype);
    const bool expanded = type.buf != nullptr;
    const std::string typeText(reinterpret_cast<const char*>(expanded ? type.buf : datatype->buf));
    serd_node_free(&type);
    const bool path = expanded ? typeText == LV2_ATOM__Path
                               : typeText.size() >= 5 && typeText.compare(typeText.size() - 5, 5, ":Path") == 0;
    if (path) reader->paths.emplace_back(reinterpret_cast<const char*>(object->buf), object->n_bytes);
  }
  return SERD_SUCCESS;
}

// A state's text comes from the page, and serd (lilv's reader and ours
// below) recurses once per nesting level and may spin for good after an
// error in its lenient mode: only a text that parses strictly is read.
bool readableText(const std::string& text) { return lv2TurtleParses(text, kStateUri); }

}  // namespace

std::vector<std::string> Lv2State::pathsIn(const std::string& text, bool& ok) {
  ok = readableText(text);
  if (!ok) return {};
  PathReader found;
  found.env = serd_env_new(nullptr);
  // The prefixes lilv's reader of a state knows without their being written.
  const char* const known[][2] = {
      {"atom", LV2_ATOM_PREFIX},
      {"lv2", LV2_CORE_PREFIX},
      {"pset", LV2_PRESETS_PREFIX},
      {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
      {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"},
      {"state", LV2_STATE_PREFIX},
      {"xsd", "http://www.w3.org/2001/XMLSchema#"},
  };
  for (const auto& [name, uri] : known)
    serd_env_set_prefix_from_strings(found.env, reinterpret_cast<const uint8_t*>(name),
                                     reinterpret_cast<const uint8_t*>(uri));
  SerdReader* reader = serd_reader_new(SERD_TURTLE, &found, nullptr, &readBase, &readPrefix, &readStatement, nullptr);
  ok = serd_reader_read_string(reader, reinterpret_cast<const uint8_t*>(text.c_str())) == SERD_SUCCESS;
  serd_reader_free(reader);
  serd_env_free(found.env);
  return found.paths;
}

// urids should be the map the plug-in itself was given, because property keys and types are held
// as its numbers. The flags ask the plug-in's save() for plain, portable data.
Lv2State Lv2State::fromInstance(const LilvPlugin* plugin, LilvInstance* instance, Lv2UridMap& urids,
                                LilvGetPortValueFunc getValue, void* user, const LV2_Feature* const* features) {
  // No folders: the bridge's own path features, first in the list, decide
  // what the plug-in's paths become.
  return Lv2State(lilv_state_new_from_instance(plugin, instance, urids.mapFeature(), nullptr, nullptr, nullptr, nullptr,
                                               getValue, user, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features));
}

Lv2State Lv2State::defaultOf(LilvWorld* world, const LilvPlugin* plugin, Lv2UridMap& urids) {
  // A plug-in without state:state gives a state of no properties: nothing.
  Lv2Node key(lilv_new_uri(world, LV2_STATE__state));
  LilvNodes* described = lilv_plugin_get_value(plugin, key.get());
  const bool has = described && lilv_nodes_size(described) > 0;
  lilv_nodes_free(described);
  if (!has) return {};
  return Lv2State(lilv_state_new_from_world(world, urids.mapFeature(), lilv_plugin_get_uri(plugin)));
}

Lv2State Lv2State::fromText(LilvWorld* world, Lv2UridMap& urids, const std::string& text) {
  if (!readableText(text)) return {};
  return Lv2State(lilv_state_new_from_string(world, urids.mapFeature(), text.c_str()));
}

std::string Lv2State::pluginUri() const {
  return state_ ? lv2Text(lilv_state_get_plugin_uri(state_.get())) : std::string();
}

// An empty result stands for both an empty state and a failed conversion.
std::string Lv2State::toText(LilvWorld* world, Lv2UridMap& urids) const {
  if (!state_) return {};
  // The unmap feature is needed to turn mapped numbers back into URIs, which are what the text
  // stores. lilv allocates the text, so lilv_free releases it.
  char* text = lilv_state_to_string(world, urids.mapFeature(), urids.unmapFeature(), state_.get(), kStateUri, nullptr);
  std::string out = text ? text : "";
  lilv_free(text);
  return out;
}

void Lv2State::restore(LilvInstance* instance, LilvSetPortValueFunc setValue, void* user,
                       const LV2_Feature* const* features) const {
  // An empty state leaves the instance and its port values untouched.
  if (state_) lilv_state_restore(state_.get(), instance, setValue, user, 0, features);
}

}  // namespace kelp::bridge
