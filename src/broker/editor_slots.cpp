/*
 * Limits editor windows by map size: an entry is an instance's place, so beginOpen checks the
 * entry count and endOpen or closed frees the place by erasing the entry.
 */
#include "broker/editor_slots.h"

namespace kelp::bridge {

bool EditorSlots::beginOpen(std::uint32_t instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(instance);
  if (it == entries_.end()) {
    if (entries_.size() >= limit_) return false;
    it = entries_.emplace(instance, Entry{}).first;
  }
  ++it->second.opening;
  return true;
}

void EditorSlots::endOpen(std::uint32_t instance, bool shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(instance);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // Unsigned, so an answer with no open pending would otherwise wrap the count and the entry would
  // never be erased.
  if (entry.opening > 0) --entry.opening;
  // A failed open leaves no window: the host brings an open one to the front
  // and answers yes.
  entry.open = shown;
  // With two opens pending, a first failure leaves opening at 1 and keeps the entry; a second
  // erases it.
  if (entry.opening == 0 && !entry.open) entries_.erase(it);
}

void EditorSlots::closed(std::uint32_t instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(instance);
  if (it == entries_.end()) return;
  it->second.open = false;
  if (it->second.opening == 0) entries_.erase(it);
}

std::size_t EditorSlots::taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace kelp::bridge
