/*
 * Checks that the event list keeps no more events than it was built for, returns them in order and
 * can be filled again after clear.
 */
#include "plugins/vst3/vst3_event_list.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <gtest/gtest.h>

namespace kelp::bridge {
namespace {

using namespace Steinberg;

TEST(Vst3EventList, HoldsEventsUpToItsCapacityInOrder) {
  Vst3EventList list(3);
  for (int i = 0; i < 5; ++i) {
    Vst::Event e{};
    e.sampleOffset = i;
    // With room for 3, offsets 0 to 2 are taken; 3 and 4 are refused without pushing out earlier
    // events.
    EXPECT_EQ(list.addEvent(e), i < 3 ? kResultOk : kResultFalse);
  }
  ASSERT_EQ(list.getEventCount(), 3);
  Vst::Event out{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(list.getEvent(i, out), kResultOk);
    EXPECT_EQ(out.sampleOffset, i);
  }
  EXPECT_NE(list.getEvent(3, out), kResultOk);
  EXPECT_NE(list.getEvent(-1, out), kResultOk);
  list.clear();
  EXPECT_EQ(list.getEventCount(), 0);
  Vst::Event e{};
  EXPECT_EQ(list.addEvent(e), kResultOk);

  void* obj = nullptr;
  EXPECT_EQ(list.queryInterface(Vst::IEventList::iid, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<Vst::IEventList*>(&list));
  EXPECT_EQ(list.queryInterface(Vst::IComponent::iid, &obj), kNoInterface);
}

}  // namespace
}  // namespace kelp::bridge
