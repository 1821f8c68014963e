#include "broker/editor_slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelp::bridge {
namespace {

TEST(EditorSlotsTest, TheLimitRefusesANewWindowAndAClosedOneFreesItsPlace) {
  EditorSlots slots(3);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(slots.beginOpen(id));
    slots.endOpen(id, true);
  }
  EXPECT_FALSE(slots.beginOpen(4));
  EXPECT_EQ(slots.taken(), 3u);
  // Asking again for an open window takes no other place, full or not.
  EXPECT_TRUE(slots.beginOpen(2));
  slots.endOpen(2, true);
  EXPECT_EQ(slots.taken(), 3u);
  slots.closed(2);
  EXPECT_TRUE(slots.beginOpen(4));
  EXPECT_FALSE(slots.beginOpen(2));
}

// What frees a place, and what keeps it, as answers and closes come in
// around opens still under way.
TEST(EditorSlotsTest, APlaceIsHeldWhileAWindowShowsOrAnOpenIsUnderWay) {
  struct Step {
    enum { Begin, Shown, Failed, Close } what;
    std::size_t takenAfter;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an open that fails", {{Step::Begin, 1}, {Step::Failed, 0}}},
      {"two opens at once, both shown", {{Step::Begin, 1}, {Step::Begin, 1}, {Step::Shown, 1}, {Step::Shown, 1}}},
      {"a close while another open runs",
       {{Step::Begin, 1}, {Step::Shown, 1}, {Step::Begin, 1}, {Step::Close, 1}, {Step::Shown, 1}, {Step::Close, 0}}},
      {"the host ends during the open", {{Step::Begin, 1}, {Step::Close, 1}, {Step::Failed, 0}}},
      {"a second open fails: no window is left",
       {{Step::Begin, 1}, {Step::Shown, 1}, {Step::Begin, 1}, {Step::Failed, 0}}},
      {"answers and closes for nothing held", {{Step::Shown, 0}, {Step::Close, 0}, {Step::Failed, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditorSlots slots(1);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      switch (step.what) {
        case Step::Begin:
          EXPECT_TRUE(slots.beginOpen(7));
          break;
        case Step::Shown:
          slots.endOpen(7, true);
          break;
        case Step::Failed:
          slots.endOpen(7, false);
          break;
        case Step::Close:
          slots.closed(7);
          break;
      }
      EXPECT_EQ(slots.taken(), step.takenAfter);
    }
    // Whatever happened, the place is free again once nothing holds it.
    slots.closed(7);
    EXPECT_TRUE(slots.beginOpen(8));
  }
}

}  // namespace
}  // namespace kelp::bridge
