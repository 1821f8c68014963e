/*
 * Checks that a URI map gives one non-zero id per URI when several threads ask at once, and that
 * ids turn back into the same strings. Calls go through the LV2 feature structs and their handles.
 */
#include "plugins/lv2/lv2_urid_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

TEST(Lv2UridMap, MapsEachUriToOneIdFromAnyThread) {
  Lv2UridMap urids;
  LV2_URID_Map* map = urids.mapFeature();
  LV2_URID_Unmap* unmap = urids.unmapFeature();
  // Threads race to map the same URIs; every thread sees the same ids.
  constexpr int kThreads = 4, kUris = 200;
  std::vector<std::vector<LV2_URID>> seen(kThreads, std::vector<LV2_URID>(kUris));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < kUris; ++i) {
        // 7 and 200 share no factor, so each thread visits all 200 URIs once, in an order shifted
        // by t.
        const std::string uri = "urn:test:" + std::to_string((i * 7 + t) % kUris);
        // Each thread writes only its own row, so seen needs no lock.
        seen[t][(i * 7 + t) % kUris] = map->map(map->handle, uri.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kUris; ++i) {
    const LV2_URID id = seen[0][i];
    EXPECT_NE(id, 0u);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], id) << i;
    EXPECT_STREQ(unmap->unmap(unmap->handle, id), ("urn:test:" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(unmap->unmap(unmap->handle, 0), nullptr);
  // Expects ids to be dense from 1, which leaves 201 unused.
  EXPECT_EQ(unmap->unmap(unmap->handle, kUris + 1), nullptr);
  EXPECT_EQ(map->map(map->handle, nullptr), 0u);
}

}  // namespace
}  // namespace kelp::bridge
