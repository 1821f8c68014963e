/*
 * Wraps lilv's state calls, so that a plug-in's settings can be captured from an instance, its
 * data or text, written out as text and restored. A failed capture or parse gives an empty
 * Lv2State, which the other methods accept.
 */
#include "plugins/lv2/lv2_state.h"

#include "plugins/lv2/lv2_world.h"

#include <lv2/state/state.h>

#include <cstdlib>

namespace kelp::bridge {

namespace {

// lilv's text needs a subject; the state is read back by whatever URI it has.
constexpr const char* kStateUri = "urn:kelp-plugin-bridge:state";

}  // namespace

// urids should be the map the plug-in itself was given, because property keys and types are held
// as its numbers. The flags ask the plug-in's save() for plain, portable data.
Lv2State Lv2State::fromInstance(const LilvPlugin* plugin, LilvInstance* instance, Lv2UridMap& urids,
                                LilvGetPortValueFunc getValue, void* user, const LV2_Feature* const* features) {
  // No folders: files the plug-in names keep their absolute paths.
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

// Nothing here checks whose state the text holds; pluginUri() lets the caller compare.
Lv2State Lv2State::fromText(LilvWorld* world, Lv2UridMap& urids, const std::string& text) {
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
