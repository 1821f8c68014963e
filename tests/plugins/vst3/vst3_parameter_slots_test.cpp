#include "plugins/vst3/vst3_parameter_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

using Change = Vst3ParameterSlots::Change;
using Changes = std::vector<Change>;

std::vector<Vst3ParameterSlots::Listed> gainAndMeter() {
  // A duplicate id, as a careless plug-in may list it, counts once.
  return {{7, 0.5, true}, {3, 0.0, false}, {9, 1.0, true}, {7, 0.5, true}};
}

Changes takeAll(Vst3ParameterSlots& slots) {
  Changes out;
  out.reserve(slots.slotCount());
  slots.take(out);
  return out;
}

TEST(Vst3ParameterSlots, TheLatestValueOfEachIdWaitsInOrderOfFirstArrival) {
  Vst3ParameterSlots slots;
  slots.setParameters(gainAndMeter());
  EXPECT_EQ(slots.slotCount(), 3 + Vst3ParameterSlots::kUnlistedSlots);
  EXPECT_TRUE(slots.settable(7));
  EXPECT_FALSE(slots.settable(3)) << "read-only";
  EXPECT_FALSE(slots.settable(1234)) << "not listed";
  EXPECT_TRUE(slots.empty());

  for (double v : {0.1, 0.2, 0.3}) EXPECT_TRUE(slots.set(9, v));
  EXPECT_TRUE(slots.set(3, 0.7));     // the plug-in may edit its read-only ones
  EXPECT_TRUE(slots.set(1234, 0.4));  // and ids it never listed
  EXPECT_TRUE(slots.set(9, 0.35));
  EXPECT_FALSE(slots.empty());
  EXPECT_EQ(takeAll(slots), (Changes{{9, 0.35}, {3, 0.7}, {1234, 0.4}}));
  EXPECT_TRUE(slots.empty());
  EXPECT_TRUE(takeAll(slots).empty());
}

TEST(Vst3ParameterSlots, TakingIntoReservedRoomDoesNotAllocate) {
  Vst3ParameterSlots slots;
  slots.setParameters(gainAndMeter());
  Changes into;
  into.reserve(slots.slotCount());
  const Change* storage = into.data();
  for (uint32_t id = 100; id < 100 + Vst3ParameterSlots::kUnlistedSlots; ++id) ASSERT_TRUE(slots.set(id, 0.5));
  slots.set(7, 0.1);
  slots.set(9, 0.2);
  slots.set(3, 0.3);
  slots.take(into);
  EXPECT_EQ(into.size(), slots.slotCount());
  EXPECT_EQ(into.data(), storage);
}

TEST(Vst3ParameterSlots, UnlistedIdsShareAPoolThatTheMainThreadCanGrow) {
  Vst3ParameterSlots slots;
  slots.setParameters({});
  const uint32_t pool = Vst3ParameterSlots::kUnlistedSlots;
  for (uint32_t id = 0; id < pool; ++id) ASSERT_TRUE(slots.set(id, 0.5));
  EXPECT_TRUE(slots.set(0, 0.75)) << "an id that waits keeps its slot";
  EXPECT_FALSE(slots.set(pool, 0.5)) << "every slot waits";
  slots.growUnlisted();
  EXPECT_EQ(slots.slotCount(), 2 * pool);
  EXPECT_TRUE(slots.set(pool, 0.5));
  const Changes taken = takeAll(slots);
  ASSERT_EQ(taken.size(), pool + 1);
  EXPECT_EQ(taken.front(), (Change{0, 0.75}));
  // Delivered, the slots are free for other ids.
  for (uint32_t id = 1000; id < 1000 + 2 * pool; ++id) ASSERT_TRUE(slots.set(id, 0.25)) << id;
}

TEST(Vst3ParameterSlots, ChangesGivenBackWaitUnlessANewerValueArrived) {
  Vst3ParameterSlots slots;
  slots.setParameters(gainAndMeter());
  slots.set(7, 0.1);
  slots.set(9, 0.2);
  slots.set(555, 0.3);
  const Changes taken = takeAll(slots);
  slots.set(9, 0.9);  // newer than the one that was not delivered
  slots.giveBack(taken);
  EXPECT_EQ(takeAll(slots), (Changes{{9, 0.9}, {7, 0.1}, {555, 0.3}}));
}

TEST(Vst3ParameterSlots, ARestoreDiscardsOnlyWhatCameBeforeIt) {
  Vst3ParameterSlots slots;
  slots.setParameters(gainAndMeter());
  slots.set(7, 0.1);
  slots.set(555, 0.3);
  const uint64_t before = slots.mark();
  slots.set(9, 0.2);
  slots.discardUpTo(before);
  EXPECT_EQ(takeAll(slots), (Changes{{9, 0.2}}));
  // A value set again after the mark is newer, whatever came before.
  slots.set(7, 0.1);
  const uint64_t again = slots.mark();
  slots.set(7, 0.4);
  slots.discardUpTo(again);
  EXPECT_EQ(takeAll(slots), (Changes{{7, 0.4}}));
}

TEST(Vst3ParameterSlots, TheClientHearsOfEachChangedValueOnce) {
  Vst3ParameterSlots slots;
  slots.setParameters(gainAndMeter());
  // As loaded: what the controller had is what the client knows.
  EXPECT_TRUE(slots.changedFromKnown({{7, 0.5}, {9, 1.0}}).empty());
  slots.set(7, 0.25);  // set by the client, or reported to it
  EXPECT_EQ(slots.changedFromKnown({{7, 0.25}, {9, 0.0}, {3, 0.6}, {1234, 0.5}}), (Changes{{9, 0.0}}))
      << "read-only and unlisted ids are not the client's";
  EXPECT_TRUE(slots.changedFromKnown({{7, 0.25}, {9, 0.0}}).empty());
  // Giving a taken change back does not make it known.
  slots.set(7, 0.8);
  const Changes taken = takeAll(slots);
  slots.giveBack(taken);
  EXPECT_TRUE(slots.changedFromKnown({{7, 0.8}}).empty());
}

TEST(Vst3ParameterSlots, TheProcessorIsSentWhatTheControllerChangedItself) {
  Vst3ParameterSlots slots;
  slots.setParameters(gainAndMeter());
  // As loaded the processor has what the controller had.
  slots.sendChanged({{7, 0.5}, {9, 1.0}});
  EXPECT_TRUE(slots.empty());
  slots.set(7, 0.25);  // an edit, already on its way
  takeAll(slots);
  slots.sendChanged({{7, 0.25}, {9, 0.1}, {3, 0.6}, {1234, 0.5}});
  EXPECT_EQ(takeAll(slots), (Changes{{9, 0.1}})) << "read-only and unlisted values are the plug-in's own";
  EXPECT_EQ(slots.changedFromKnown({{7, 0.25}, {9, 0.1}}), (Changes{{9, 0.1}})) << "the client is told apart";
  // A restore gave the processor its values directly: none is sent again.
  slots.markSent({{7, 0.3}, {9, 0.4}});
  slots.sendChanged({{7, 0.3}, {9, 0.4}});
  EXPECT_TRUE(slots.empty());
  // A value sent replaces an edit still waiting, since it came later.
  slots.set(9, 0.9);
  slots.sendChanged({{9, 0.2}});
  EXPECT_EQ(takeAll(slots), (Changes{{9, 0.2}}));
}

TEST(Vst3ParameterSlots, RelistingKeepsWhatWaitsAndWhatTheClientKnows) {
  Vst3ParameterSlots slots;
  slots.setParameters(gainAndMeter());
  slots.set(9, 0.2);
  slots.set(7, 0.3);
  const uint64_t mark = slots.mark();
  slots.set(4242, 0.4);
  // 7 is gone from the list, 11 is new; the controller now says 9 is 0.6.
  slots.setParameters({{9, 0.6, true}, {11, 0.0, true}});
  EXPECT_FALSE(slots.settable(7));
  EXPECT_TRUE(slots.settable(11));
  EXPECT_EQ(slots.changedFromKnown({{9, 0.6}}), (Changes{{9, 0.6}})) << "the client was told 0.2";
  // Each waiting value kept its age (7 in the unlisted pool now): a restore
  // still tells the older ones from the newer.
  slots.discardUpTo(mark);
  EXPECT_EQ(takeAll(slots), (Changes{{4242, 0.4}}));
  EXPECT_EQ(slots.slotCount(), 2 + Vst3ParameterSlots::kUnlistedSlots);
}

TEST(Vst3ParameterSlots, EditsFromAnotherThreadAreNeverLostToTheAudioPath) {
  Vst3ParameterSlots slots;
  std::vector<Vst3ParameterSlots::Listed> listed;
  for (uint32_t id = 0; id < 16; ++id) listed.push_back({id, 0.0, true});
  slots.setParameters(listed);
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int r = 1; r <= kRounds; ++r)
      for (uint32_t id = 0; id < 16; ++id) slots.set(id, r);
    done = true;
  });
  std::map<uint32_t, double> latest;
  Changes into;
  into.reserve(slots.slotCount());
  auto drain = [&] {
    slots.take(into);
    for (const auto& [id, value] : into) {
      EXPECT_GE(value, latest[id]) << "an older value after a newer one";
      latest[id] = value;
    }
  };
  while (!done) drain();
  editor.join();
  drain();
  for (uint32_t id = 0; id < 16; ++id) EXPECT_EQ(latest[id], kRounds) << id;
}

}  // namespace
}  // namespace kelp::bridge
