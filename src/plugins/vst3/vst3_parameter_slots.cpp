/*
 * Holds parameter values on their way between threads. set, giveBack and sendChanged all go
 * through setLocked, which stores the value in a slot and queues the slot's number in waiting_;
 * take empties that queue and discardUpTo thins it by stamp. Listed ids sit at the front of slots_
 * and are found through the sorted index_, while other ids borrow a slot from the tail and are
 * found by a scan. A slot's waiting flag and its entry in waiting_ change together under mutex_,
 * so a slot is queued at most once.
 */
#include "plugins/vst3/vst3_parameter_slots.h"

#include <algorithm>

namespace kelp::bridge {

namespace {

bool byId(const std::pair<uint32_t, uint32_t>& entry, uint32_t id) { return entry.first < id; }

}  // namespace

// Expects mutex_ to be held. The search stops at the first entry not below id, so an absent id
// lands on a larger one or on the end: with 3 and 7 listed, 5 lands on 7 and gives null. The
// pointer is good only until slots_ is resized.
const Vst3ParameterSlots::Slot* Vst3ParameterSlots::listedSlot(uint32_t id) const {
  const auto it = std::lower_bound(index_.begin(), index_.end(), id, byId);
  return it != index_.end() && it->first == id ? &slots_[it->second] : nullptr;
}

Vst3ParameterSlots::Slot* Vst3ParameterSlots::listedSlot(uint32_t id) {
  return const_cast<Slot*>(static_cast<const Vst3ParameterSlots*>(this)->listedSlot(id));
}

void Vst3ParameterSlots::setParameters(const std::vector<Listed>& listed) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<Slot> old = std::move(slots_);
  const std::vector<uint32_t> oldWaiting = std::move(waiting_);
  const std::vector<std::pair<uint32_t, uint32_t>> oldIndex = std::move(index_);
  // Read before listedCount_ changes below; it keeps a pool that growUnlisted enlarged from
  // shrinking again.
  const size_t oldUnlisted = old.size() - listedCount_;

  std::vector<Listed> sorted = listed;
  // Stable, so that unique keeps the entry listed first: (5, 0.2) and (5, 0.9) leave 0.2.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Listed& a, const Listed& b) { return a.id < b.id; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const Listed& a, const Listed& b) { return a.id == b.id; }),
               sorted.end());

  slots_.clear();
  index_.clear();
  waiting_.clear();
  slots_.reserve(sorted.size() + std::max(kUnlistedSlots, oldUnlisted));
  index_.reserve(sorted.size());
  for (const Listed& l : sorted) {
    Slot slot;
    slot.id = l.id;
    slot.settable = l.settable;
    slot.known = l.value;
    slot.sent = l.value;
    // What the client was told stays what it was told, and what the
    // processor was given what it was given.
    const auto it = std::lower_bound(oldIndex.begin(), oldIndex.end(), l.id, byId);
    if (it != oldIndex.end() && it->first == l.id && old[it->second].settable) {
      slot.known = old[it->second].known;
      slot.sent = old[it->second].sent;
    }
    index_.emplace_back(l.id, static_cast<uint32_t>(slots_.size()));
    slots_.push_back(slot);
  }
  listedCount_ = slots_.size();
  slots_.resize(listedCount_ + std::max(kUnlistedSlots, oldUnlisted));
  // With room for every slot once, push_back in setLocked never has to allocate.
  waiting_.reserve(slots_.size());

  // Replayed in the old order, which preserves the order of first arrival.
  for (uint32_t i : oldWaiting) {
    const Slot& was = old[i];
    // Keeps its age, so that a restore discards it exactly as before.
    const size_t now = setLocked(was.id, was.pending, false);
    if (now != kNoSlot) slots_[now].stamp = was.stamp;
  }
}

void Vst3ParameterSlots::growUnlisted() {
  std::lock_guard<std::mutex> lock(mutex_);
  // New slots go on the tail, so the positions held in index_ and waiting_ stay valid. A pool of
  // 64 becomes 128.
  slots_.resize(slots_.size() + std::max(kUnlistedSlots, slots_.size() - listedCount_));
  waiting_.reserve(slots_.size());
}

size_t Vst3ParameterSlots::slotCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

bool Vst3ParameterSlots::settable(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Slot* slot = listedSlot(id);
  return slot != nullptr && slot->settable;
}

// The slot of id, given an unlisted id one from the pool; kNoSlot when the
// pool is full. onlyIfIdle: a value that already waits is newer and stays.
size_t Vst3ParameterSlots::setLocked(uint32_t id, double value, bool onlyIfIdle) {
  size_t index = kNoSlot;
  if (const Slot* slot = listedSlot(id)) {
    index = static_cast<size_t>(slot - slots_.data());
  } else {
    size_t idle = kNoSlot;
    for (size_t i = listedCount_; i < slots_.size(); ++i) {
      // An idle pool slot still carries the id of its last user, so the id counts only while the
      // slot waits. The scan goes on past the first idle slot because the id may be waiting
      // further along.
      if (slots_[i].waiting && slots_[i].id == id) {
        index = i;
        break;
      }
      if (!slots_[i].waiting && idle == kNoSlot) idle = i;
    }
    if (index == kNoSlot) {
      if (idle == kNoSlot) return kNoSlot;
      index = idle;
      slots_[index].id = id;
    }
  }
  Slot& slot = slots_[index];
  if (slot.waiting && onlyIfIdle) return index;
  slot.pending = value;
  // A replaced value gets a new stamp but keeps its place in waiting_, so that list is not sorted
  // by stamp.
  slot.stamp = ++stamp_;
  if (!slot.waiting) {
    slot.waiting = true;
    waiting_.push_back(static_cast<uint32_t>(index));
  }
  return index;
}

bool Vst3ParameterSlots::set(uint32_t id, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t index = setLocked(id, value, false);
  if (index == kNoSlot) return false;
  // Recording the value here keeps changedFromKnown from reporting it back to the client, and
  // sendChanged from queueing it again, when the controller shows the same value.
  if (slots_[index].settable) {
    slots_[index].known = value;
    slots_[index].sent = value;
  }
  return true;
}

void Vst3ParameterSlots::take(std::vector<Change>& into) {
  into.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i : waiting_) {
    Slot& slot = slots_[i];
    into.emplace_back(slot.id, slot.pending);
    slot.waiting = false;
  }
  waiting_.clear();
}

// For a settable id, sent already holds the taken value, so sendChanged would not queue it a
// second time; a change that no block carried gets its next try from here.
void Vst3ParameterSlots::giveBack(const std::vector<Change>& changes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, value] : changes) setLocked(id, value, true);
}

bool Vst3ParameterSlots::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.empty();
}

uint64_t Vst3ParameterSlots::mark() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stamp_;
}

void Vst3ParameterSlots::discardUpTo(uint64_t mark) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compacts waiting_ in place, testing every entry. After setting 7, 8 and 7 again, the stamps
  // are 3 for id 7 and 2 for id 8, so a mark of 2 drops 8 and keeps 7.
  size_t kept = 0;
  for (uint32_t i : waiting_) {
    if (slots_[i].stamp > mark) {
      waiting_[kept++] = i;
    } else {
      slots_[i].waiting = false;
    }
  }
  waiting_.resize(kept);
}

std::vector<Vst3ParameterSlots::Change> Vst3ParameterSlots::changedFromKnown(const std::vector<Change>& current) {
  std::vector<Change> changed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, value] : current) {
    Slot* slot = listedSlot(id);
    if (slot == nullptr || !slot->settable || slot->known == value) continue;
    slot->known = value;
    changed.emplace_back(id, value);
  }
  return changed;
}

void Vst3ParameterSlots::sendChanged(const std::vector<Change>& current) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, value] : current) {
    Slot* slot = listedSlot(id);
    // Compared with sent, not pending, so a value a block has already taken is not queued twice:
    // with 0.5 sent, 0.5 is skipped and 0.6 becomes both sent and pending.
    if (slot == nullptr || !slot->settable || slot->sent == value) continue;
    slot->sent = value;
    // A listed id always has its slot, so this cannot fail.
    setLocked(id, value, false);
  }
}

void Vst3ParameterSlots::markSent(const std::vector<Change>& current) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, value] : current) {
    // Without this the next sendChanged would queue the restored values again. A change that
    // already waits is left waiting.
    if (Slot* slot = listedSlot(id)) slot->sent = value;
  }
}

}  // namespace kelp::bridge
