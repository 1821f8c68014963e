/*
 * Exercises the parameter change list and its per-parameter queues, which exist before they are
 * needed and are handed out until the limit is reached. Adding by id returns the queue already in
 * use for that id or takes the next free one, while appending takes a free one directly. Each
 * queue keeps its points sorted by sample offset. Clearing makes the queues available again, so a
 * reused one must carry neither the old id nor the old points.
 */
#include "plugins/vst3/vst3_parameter_changes.h"

#include <gtest/gtest.h>

namespace kelp::bridge {
namespace {

using namespace Steinberg;

TEST(Vst3ParameterChanges, OneQueuePerParameterAndOnePointPerOffset) {
  Vst3ParameterChanges changes(2);
  int32 index = -1;
  Vst::IParamValueQueue* a = changes.addParameterData(7, index);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(index, 0);
  int32 point = -1;
  // Three values at one offset end as one point with the last value.
  for (double v : {0.1, 0.2, 0.3}) EXPECT_EQ(a->addPoint(0, v, point), kResultOk);
  EXPECT_EQ(changes.addParameterData(7, index), a);
  EXPECT_EQ(changes.addParameterData(9, index)->getParameterId(), 9u);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(changes.addParameterData(11, index), nullptr) << "beyond the queues made up front";
  ASSERT_EQ(changes.getParameterCount(), 2);
  ASSERT_EQ(a->getPointCount(), 1);
  int32 offset = -1;
  Vst::ParamValue value = 0;
  ASSERT_EQ(a->getPoint(0, offset, value), kResultOk);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(value, 0.3);

  // Points stay in offset order.
  a->addPoint(20, 0.9, point);
  // Added last but sorted between offsets 0 and 20, so it gets index 1 and the point at 20 moves
  // from index 1 to 2.
  a->addPoint(10, 0.5, point);
  EXPECT_EQ(point, 1);
  a->getPoint(2, offset, value);
  EXPECT_EQ(offset, 20);

  changes.clearQueue();
  EXPECT_EQ(changes.getParameterCount(), 0);
  EXPECT_EQ(changes.getParameterData(0), nullptr);
  Vst::IParamValueQueue* reused = changes.addParameterData(11, index);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->getParameterId(), 11u);
  EXPECT_EQ(reused->getPointCount(), 0);
  // Id 11 still occupies one queue, so the 511 ids from 100 to 610 fill the list to exactly 512
  // and the next new id is refused.
  changes.setMaxParameters(512);
  for (uint32 id = 100; id < 611; ++id) ASSERT_NE(changes.addParameterData(id, index), nullptr) << id;
  EXPECT_EQ(changes.addParameterData(5000, index), nullptr);
}

TEST(Vst3ParameterChanges, AppendedQueuesAreFreshAndBounded) {
  Vst3ParameterChanges changes(2);
  EXPECT_EQ(changes.maxParameters(), 2);
  int32 point = 0;
  Vst3ParamValueQueue* a = changes.appendQueue(4);
  ASSERT_NE(a, nullptr);
  a->addPoint(0, 0.5, point);
  Vst3ParamValueQueue* b = changes.appendQueue(8);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(changes.appendQueue(9), nullptr);
  EXPECT_EQ(changes.getParameterCount(), 2);
  EXPECT_EQ(changes.getParameterData(1), b);
  EXPECT_EQ(b->getParameterId(), 8u);
  // addParameterData finds appended queues.
  int32 index = -1;
  EXPECT_EQ(changes.addParameterData(4, index), a);
  EXPECT_EQ(index, 0);
  changes.clearQueue();
  Vst3ParamValueQueue* reused = changes.appendQueue(12);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->getPointCount(), 0);
}

TEST(Vst3ParameterChanges, QueueRefusesPointsBeyondItsCapacity) {
  Vst3ParamValueQueue queue;
  queue.reset(1);
  int32 point = 0;
  for (int32 i = 0; i < Vst3ParamValueQueue::kPointCapacity; ++i) EXPECT_EQ(queue.addPoint(i, 0.5, point), kResultOk);
  EXPECT_EQ(queue.addPoint(1000, 0.5, point), kResultFalse);
  // Offset 3 was filled by the loop, so its value is overwritten even though the queue is full.
  EXPECT_EQ(queue.addPoint(3, 0.25, point), kResultOk) << "replacing a point needs no room";
  int32 offset = 0;
  Vst::ParamValue value = 0;
  EXPECT_NE(queue.getPoint(Vst3ParamValueQueue::kPointCapacity, offset, value), kResultOk);
}

}  // namespace
}  // namespace kelp::bridge
