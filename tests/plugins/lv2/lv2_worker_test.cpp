/*
 * Checks a byte ring that keeps message boundaries and a worker that runs a plug-in's requests on
 * a thread of its own. A request goes in through schedule_work, the fake work() answers through
 * the respond function, and the answer waits until deliverResponses hands it to work_response on
 * the calling thread. The test thread plays the audio side, so it waits with waitIdle or a
 * semaphore before it looks at what the worker's thread did.
 */
#include "plugins/lv2/lv2_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kelp::bridge {
namespace {

TEST(Lv2MessageRing, MessagesComeOutWholeAndInOrderAcrossTheWrap) {
  Lv2MessageRing ring(64);
  // Four of the 64 bytes go to a message's size, which leaves 60 for the largest one.
  EXPECT_EQ(ring.maxMessage(), 60u);
  std::vector<uint8_t> out(ring.maxMessage());
  uint32_t size = 0;
  EXPECT_FALSE(ring.read(out.data(), size));
  // Messages of 13 bytes (17 with their size) walk the ring around several
  // times, so some straddle its end.
  for (int round = 0; round < 20; ++round) {
    std::string a = "message " + std::to_string(round % 10) + "....";
    std::string b = "second " + std::to_string(round % 10) + ".....";
    // A pair takes 34 of the 64 bytes and is read back before the next, so the second round's pair
    // covers bytes 34 to 67 and crosses the end.
    ASSERT_TRUE(ring.write(a.data(), static_cast<uint32_t>(a.size())));
    ASSERT_TRUE(ring.write(b.data(), static_cast<uint32_t>(b.size())));
    for (const std::string& want : {a, b}) {
      ASSERT_TRUE(ring.read(out.data(), size));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), size), want) << round;
    }
    EXPECT_FALSE(ring.read(out.data(), size));
  }
}

TEST(Lv2MessageRing, RefusesWhatDoesNotFitAndKeepsWhatItHolds) {
  Lv2MessageRing ring(64);
  const std::vector<uint8_t> big(61, 1), fits(28, 2);
  EXPECT_FALSE(ring.write(big.data(), 61));  // larger than any message
  ASSERT_TRUE(ring.write(fits.data(), 28));
  // 28 bytes and their 4-byte size make 32, so the second message fills the ring exactly.
  ASSERT_TRUE(ring.write(fits.data(), 28));
  EXPECT_FALSE(ring.write(fits.data(), 1));  // 64 of 64 bytes used
  std::vector<uint8_t> out(ring.maxMessage());
  uint32_t size = 0;
  ASSERT_TRUE(ring.read(out.data(), size));
  EXPECT_EQ(size, 28u);
  EXPECT_TRUE(ring.write(fits.data(), 1));
}

// A plug-in's worker interface that records where each call ran.
struct FakePlugin {
  // Atomic because work() writes it on the worker's thread and the test reads it on its own;
  // responses and endRuns change only in calls the test thread makes.
  std::atomic<std::thread::id> workThread{};
  std::vector<std::string> responses;  // work_response calls, audio side
  int endRuns = 0;
};

LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle r,
                       uint32_t size, const void* data) {
  auto* plugin = static_cast<FakePlugin*>(handle);
  plugin->workThread = std::this_thread::get_id();
  std::string answer = "done: " + std::string(static_cast<const char*>(data), size);
  // The string is gone once work() returns, so the test's later comparison holds only if respond
  // copied the bytes.
  return respond(r, static_cast<uint32_t>(answer.size()), answer.data());
}

LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* data) {
  static_cast<FakePlugin*>(handle)->responses.emplace_back(static_cast<const char*>(data), size);
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status endRun(LV2_Handle handle) {
  ++static_cast<FakePlugin*>(handle)->endRuns;
  return LV2_WORKER_SUCCESS;
}

TEST(Lv2Worker, WorkRunsOnItsOwnThreadAndAnswersAtTheNextBlock) {
  const LV2_Worker_Interface iface{work, workResponse, endRun};
  FakePlugin plugin;
  Lv2Worker worker;
  LV2_Worker_Schedule* schedule = worker.schedule();
  // Before attach (inside instantiate) nothing is accepted.
  EXPECT_EQ(schedule->schedule_work(schedule->handle, 1, "x"), LV2_WORKER_ERR_UNKNOWN);
  worker.attach(&iface, &plugin);

  ASSERT_EQ(schedule->schedule_work(schedule->handle, 5, "first"), LV2_WORKER_SUCCESS);
  ASSERT_EQ(schedule->schedule_work(schedule->handle, 6, "second"), LV2_WORKER_SUCCESS);
  ASSERT_TRUE(worker.waitIdle(10000));
  EXPECT_NE(plugin.workThread.load(), std::this_thread::get_id());
  EXPECT_TRUE(plugin.responses.empty());  // responses wait for the audio side
  worker.deliverResponses();
  EXPECT_EQ(plugin.responses, (std::vector<std::string>{"done: first", "done: second"}));
  worker.deliverResponses();
  EXPECT_EQ(plugin.responses.size(), 2u);
  worker.endRun();
  EXPECT_EQ(plugin.endRuns, 1);
}

TEST(Lv2Worker, APluginWithoutWorkGetsNoThreadAndEveryRequestRefused) {
  Lv2Worker worker;
  worker.attach(nullptr, nullptr);
  LV2_Worker_Schedule* schedule = worker.schedule();
  EXPECT_EQ(schedule->schedule_work(schedule->handle, 1, "x"), LV2_WORKER_ERR_UNKNOWN);
  EXPECT_TRUE(worker.waitIdle(0));
  worker.deliverResponses();  // nothing to deliver, no interface to call
  worker.endRun();
}

// A work() that holds until the test lets it go, and says when it began.
struct HeldPlugin {
  // A handshake: began tells the test that work() is running, release lets it finish. works rises
  // only after that, so it counts calls that were let go.
  std::binary_semaphore began{0}, release{0};
  std::atomic<int> works{0};
};

LV2_Worker_Status heldWork(LV2_Handle handle, LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle, uint32_t,
                           const void*) {
  auto* plugin = static_cast<HeldPlugin*>(handle);
  plugin->began.release();
  plugin->release.acquire();
  ++plugin->works;
  return LV2_WORKER_SUCCESS;
}

TEST(Lv2Worker, AQuietWaitsForTheWorkUnderWayAndHoldsOffTheNext) {
  const LV2_Worker_Interface iface{heldWork, nullptr, nullptr};
  // Declared before the worker, as iface is, so both are destroyed after it.
  HeldPlugin plugin;
  Lv2Worker worker;
  worker.attach(&iface, &plugin);
  LV2_Worker_Schedule* schedule = worker.schedule();
  ASSERT_EQ(schedule->schedule_work(schedule->handle, 1, "a"), LV2_WORKER_SUCCESS);
  // Without this wait the quiet could be taken before work() starts, and the test would show
  // nothing about work under way.
  ASSERT_TRUE(plugin.began.try_acquire_for(std::chrono::seconds(10)));

  // Inside work(): the quiet is not granted until work() returns.
  std::atomic<bool> granted{false};
  std::binary_semaphore inQuiet{0}, leave{0};
  // Taking the quiet blocks while work() runs, so a second thread does it and this one stays free
  // to release work().
  std::thread activation([&]() {
    const Lv2Worker::Quiet quiet(worker);
    granted = true;
    EXPECT_EQ(schedule->schedule_work(schedule->handle, 1, "b"), LV2_WORKER_SUCCESS);
    inQuiet.release();
    leave.acquire();
  });
  EXPECT_FALSE(granted.load());
  plugin.release.release();
  ASSERT_TRUE(inQuiet.try_acquire_for(std::chrono::seconds(10)));
  EXPECT_EQ(plugin.works.load(), 1);
  // The request made meanwhile waits for the quiet to end.
  EXPECT_FALSE(plugin.began.try_acquire_for(std::chrono::milliseconds(100)));
  // Lets the lambda return, which destroys quiet and so allows the worker to start "b".
  leave.release();
  activation.join();
  ASSERT_TRUE(plugin.began.try_acquire_for(std::chrono::seconds(10)));
  plugin.release.release();
  ASSERT_TRUE(worker.waitIdle(10000));
  EXPECT_EQ(plugin.works.load(), 2);
}

}  // namespace
}  // namespace kelp::bridge
