#pragma once

#include <lilv/lilv.h>

#include <memory>
#include <mutex>
#include <string>

namespace kelp::bridge {

// Owns one lilv node; lilv hands out new nodes that the caller frees.
struct Lv2NodeFree {
  void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Lv2Node = std::unique_ptr<LilvNode, Lv2NodeFree>;

// One lilv world that knows only the bundles it is told to load. Debian's
// lilv is built with dynamic-manifest support, which would open a bundle's
// library and run its code to describe the bundle; that is switched off here,
// so reading a world never runs plug-in code. A world is not shared between
// threads: each thread that reads LV2 data makes its own.
class Lv2World {
 public:
  Lv2World();
  ~Lv2World();
  Lv2World(const Lv2World&) = delete;
  Lv2World& operator=(const Lv2World&) = delete;

  LilvWorld* get() const { return world_; }

  // Reads the bundle folder's manifest; the data files it names are read
  // when first asked about. A folder that is not a bundle adds nothing.
  void loadBundle(const std::string& folder);

  // Reads the plug-in's data files now, if nothing has asked about it yet,
  // and checks that they say what every plug-in must (lilv_plugin_verify).
  // Threads that read different worlds side by side (the catalogue's scan)
  // call this before anything else asks about the plug-in.
  bool readPlugin(const LilvPlugin* plugin) const;

  // Held while lilv reads Turtle files, in any world: lilv numbers each file
  // it reads (the prefix that keeps one file's blank nodes apart from
  // another's) in one buffer shared by every world of the process, so two
  // threads reading at once could give two files of one world the same
  // prefix and merge their ports.
  static std::mutex& fileReadMutex();

  // The plug-in of that URI among the loaded bundles, or null.
  const LilvPlugin* plugin(const std::string& uri) const;

 private:
  LilvWorld* world_;
};

// The text of a node (a URI, a literal), empty for none.
std::string lv2Text(const LilvNode* node);

// The local path a file URI node names, empty for none or another node.
std::string lv2FilePath(const LilvNode* node);

}  // namespace kelp::bridge
