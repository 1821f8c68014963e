#pragma once

#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelp::bridge {

// The URI <-> URID table an instance and its plug-in share (urid:map and
// urid:unmap). Plug-ins map from any thread they like (instantiate, their
// worker, their UI, now and then run()), so both directions take a lock. Ids
// start at 1 and are never reused; the text an unmap returns stays valid for
// the table's life.
class Lv2UridMap {
 public:
  Lv2UridMap();
  Lv2UridMap(const Lv2UridMap&) = delete;
  Lv2UridMap& operator=(const Lv2UridMap&) = delete;

  LV2_URID map(const char* uri);
  // The URI of an id, or null for one never handed out.
  const char* unmap(LV2_URID id) const;

  // The features' data, pointing at this table.
  LV2_URID_Map* mapFeature() { return &map_; }
  LV2_URID_Unmap* unmapFeature() { return &unmap_; }

 private:
  mutable std::mutex lock_;  // guards ids_ and uris_
  std::unordered_map<std::string, LV2_URID> ids_;
  std::deque<std::string> uris_;  // uris_[id - 1]; a deque never moves its strings
  LV2_URID_Map map_;
  LV2_URID_Unmap unmap_;
};

}  // namespace kelp::bridge
