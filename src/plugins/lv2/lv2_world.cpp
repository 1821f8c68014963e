/*
 * Wraps a lilv world: bundles are loaded into it by folder, and plug-ins are then looked up in it
 * by URI. Loading and verifying take one process-wide mutex, while lookups take none. Two helpers
 * turn lilv nodes into plain strings, giving an empty one when there is nothing to convert.
 */
#include "plugins/lv2/lv2_world.h"

namespace kelp::bridge {

Lv2World::Lv2World() : world_(lilv_world_new()) {
  LilvNode* off = lilv_new_bool(world_, false);
  // Set before any bundle can be loaded, so the setting holds for every one.
  lilv_world_set_option(world_, LILV_OPTION_DYN_MANIFEST, off);
  lilv_node_free(off);
}

Lv2World::~Lv2World() { lilv_world_free(world_); }

void Lv2World::loadBundle(const std::string& folder) {
  // lilv wants the folder as a file URI with its trailing slash.
  Lv2Node file(lilv_new_file_uri(world_, nullptr, folder.c_str()));
  if (!file) return;
  std::string text = lilv_node_as_uri(file.get());
  // A folder URI ending in "/synth.lv2" becomes "/synth.lv2/"; one that already ends in a slash is
  // kept.
  if (text.empty() || text.back() != '/') text.push_back('/');
  Lv2Node bundle(lilv_new_uri(world_, text.c_str()));
  std::lock_guard<std::mutex> lock(fileReadMutex());
  lilv_world_load_bundle(world_, bundle.get());
}

bool Lv2World::readPlugin(const LilvPlugin* plugin) const {
  std::lock_guard<std::mutex> lock(fileReadMutex());
  return lilv_plugin_verify(plugin);
}

std::mutex& Lv2World::fileReadMutex() {
  static std::mutex mutex;  // guards lilv's shared numbering of the files it reads
  return mutex;
}

const LilvPlugin* Lv2World::plugin(const std::string& uri) const {
  Lv2Node node(lilv_new_uri(world_, uri.c_str()));
  if (!node) return nullptr;
  return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node.get());
}

std::string lv2Text(const LilvNode* node) {
  if (!node) return {};
  const char* text = lilv_node_as_string(node);
  return text ? text : "";
}

std::string lv2FilePath(const LilvNode* node) {
  if (!node || !lilv_node_is_uri(node)) return {};
  char* path = lilv_file_uri_parse(lilv_node_as_uri(node), nullptr);
  std::string text = path ? path : "";
  // The parsed path is lilv's allocation, so it is freed once text holds a copy.
  lilv_free(path);
  return text;
}

}  // namespace kelp::bridge
