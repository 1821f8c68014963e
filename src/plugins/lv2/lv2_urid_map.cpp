/*
 * Gives each distinct URI a small number and turns it back, through C callbacks whose handle is
 * the table itself, so the table must outlive every user of its feature structs.
 */
#include "plugins/lv2/lv2_urid_map.h"

namespace kelp::bridge {

Lv2UridMap::Lv2UridMap() {
  map_.handle = this;
  map_.map = [](LV2_URID_Map_Handle handle, const char* uri) { return static_cast<Lv2UridMap*>(handle)->map(uri); };
  unmap_.handle = this;
  unmap_.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID id) { return static_cast<Lv2UridMap*>(handle)->unmap(id); };
}

LV2_URID Lv2UridMap::map(const char* uri) {
  if (!uri) return 0;  // 0 is the answer for "cannot map"
  std::lock_guard<std::mutex> lock(lock_);
  // A new id is one past the count: the first URI gets 1 and sits at uris_[0]. A repeated URI
  // keeps its earlier id.
  auto [it, added] = ids_.try_emplace(uri, static_cast<LV2_URID>(uris_.size() + 1));
  if (added) uris_.emplace_back(uri);
  return it->second;
}

const char* Lv2UridMap::unmap(LV2_URID id) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (id == 0 || id > uris_.size()) return nullptr;
  return uris_[id - 1].c_str();
}

}  // namespace kelp::bridge
