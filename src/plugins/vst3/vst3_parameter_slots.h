#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace kelp::bridge {

// One slot per parameter of a plug-in: the latest value waiting for its
// processor, and, for the parameters a client can set, the value the client
// last heard of and the value the processor was last given. A change waits in
// its slot until a block the plug-in really processed has carried it; setting
// one id again before that only replaces the value, so any number of changes
// between two blocks fits in one queue per parameter, and nothing is dropped
// for lack of room.
//
// Slots are made on the main thread (setParameters, growUnlisted); every
// other operation may run on any thread and allocates nothing, so the audio
// path can take the pending changes.
class Vst3ParameterSlots {
 public:
  using Change = std::pair<uint32_t, double>;

  struct Listed {
    uint32_t id;
    double value;   // the controller's current value: what the client and processor know
    bool settable;  // not read-only: the client may set it
  };

  // Ids the controller does not list still get a slot of their own while
  // they wait, from a pool of this many that the main thread can grow.
  static constexpr size_t kUnlistedSlots = 64;

  // Replaces the slots with one per listed id (duplicates ignored) and
  // kUnlistedSlots more. Pending, known and sent values of ids that are
  // still there are kept; pending values of ids no longer listed move to
  // the unlisted pool as far as it has room. Main thread; allocates.
  void setParameters(const std::vector<Listed>& listed);

  // Doubles the unlisted pool. Main thread; allocates.
  void growUnlisted();

  // The most changes one take() can hand out. Main thread.
  size_t slotCount() const;

  // Whether the client may set id. Any thread.
  bool settable(uint32_t id) const;

  // Makes value the pending one for id and, for a settable id, also the
  // value the client knows (it set it, or was just told) and the one sent.
  // False only when id is unlisted and every unlisted slot is already
  // waiting. Any thread.
  bool set(uint32_t id, double value);

  // Moves every pending change, in order of first arrival, into `into`
  // (emptied first). With into.capacity() >= slotCount() this allocates
  // nothing. Any thread.
  void take(std::vector<Change>& into);

  // Puts taken changes that no block carried back, except where a newer
  // value has arrived since. Any thread.
  void giveBack(const std::vector<Change>& changes);

  // Whether any change waits. Any thread.
  bool empty() const;

  // A mark for discardUpTo: changes made after it are newer. Any thread.
  uint64_t mark() const;

  // Forgets the pending changes made before `mark` was taken. Any thread.
  void discardUpTo(uint64_t mark);

  // Compares the current values of settable parameters with the values the
  // client knows; the ones that differ are returned, and become known.
  // Any thread.
  std::vector<Change> changedFromKnown(const std::vector<Change>& current);

  // Compares the controller's current values of settable parameters with
  // the values sent to the processor; the ones that differ become pending
  // (what the client knows is left to changedFromKnown). Any thread.
  void sendChanged(const std::vector<Change>& current);

  // Takes these as the values the processor holds, without sending any:
  // after a restore gave it them directly. Any thread.
  void markSent(const std::vector<Change>& current);

 private:
  struct Slot {
    uint32_t id = 0;
    double pending = 0;    // valid while waiting
    double known = 0;      // settable slots only
    double sent = 0;       // settable slots only: the latest value made pending, or restored
    uint64_t stamp = 0;    // when pending was set
    bool waiting = false;  // an unlisted slot holds an id only while it waits
    bool settable = false;
  };

  // All under mutex_.
  Slot* listedSlot(uint32_t id);
  const Slot* listedSlot(uint32_t id) const;
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);
  size_t setLocked(uint32_t id, double value, bool onlyIfIdle);

  mutable std::mutex mutex_;  // guards everything below; held briefly, never while calling out
  std::vector<Slot> slots_;   // listed ids first, then the unlisted pool
  size_t listedCount_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> index_;  // (id, slot) of listed ids, by id
  std::vector<uint32_t> waiting_;  // slots that wait, in order of first arrival; capacity slots_.size()
  uint64_t stamp_ = 0;             // last stamp handed out
};

}  // namespace kelp::bridge
