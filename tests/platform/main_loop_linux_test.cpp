/*
 * Drives the main loop through its public calls: tasks posted from several threads, descriptor
 * watches, timers and the quit request. All tests but the last queue their work, call
 * runMainLoop() on the test's own thread and look at the results once a quit has ended the run.
 * The loop belongs to the process and not to a test, so what one run leaves queued is picked up by
 * the next. In tests where a lost event would block the loop for good, a Deadline quits it from a
 * helper thread, and the test then checks that this was not needed.
 */
#include "platform/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kelp::bridge::platform {
namespace {

using namespace std::chrono_literals;

// Ends a loop that waits for an event that never comes, and says so.
class Deadline {
 public:
  // The thread is started in the body, when the members it uses are all constructed. It sleeps
  // until cancel() sets done_ or the limit runs out.
  explicit Deadline(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      // wait_for() returns the predicate's value, so a spurious wake-up, or a cancel() that came
      // before the wait began, is not taken for an expiry.
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        quitMainLoop();
      }
    });
  }
  // Joins the thread also when a failed ASSERT leaves the test early; destroying a joinable
  // std::thread would end the process.
  ~Deadline() { cancel(); }
  // True when the deadline ended the loop.
  bool cancel() {
    {
      // The lock must be gone before the join below, because the thread needs the mutex to come
      // back from its wait. A second cancel() finds nothing to join and returns the same answer.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

// Owns both ends and closes them when the test ends; -1 marks an end that was not opened.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

TEST(MainLoop, PostedCallablesRunInOrderOnTheMainThreadUpToTheQuit) {
  ASSERT_TRUE(isMainThread());
  std::vector<int> ran;
  bool allOnMain = true;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the task runs long after this iteration; the other captures
    // outlive both runs.
    postToMain([&, i] {
      ran.push_back(i);
      allOnMain = allOnMain && isMainThread();
      if (i == 1) postToMain([&] { ran.push_back(10); });  // queued behind the quit and 5
    });
  }
  postToMain({});  // ignored
  quitMainLoop();  // before the loop runs
  quitMainLoop();  // repeated: still one quit
  postToMain([&] { ran.push_back(5); });
  {
    Deadline deadline(10s);
    runMainLoop();
    EXPECT_FALSE(deadline.cancel());
  }
  // The quit keeps its place in the queue: 0 to 4 were posted before it and run, while 5 and 10
  // wait behind it.
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(allOnMain);

  // What came after the quit runs in the next run, in order.
  quitMainLoop();
  {
    Deadline deadline(10s);
    runMainLoop();
    EXPECT_FALSE(deadline.cancel());
  }
  // Had the repeated quit been queued as a second one, it would have ended this run before 5 was
  // reached.
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 10}));
}

TEST(MainLoop, PostsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 2000;
  // Touched on the main thread alone, so it needs no lock. Starting at -1 lets the first post of a
  // thread, i = 0, pass the check for last + 1.
  std::vector<int> last(kThreads, -1);
  std::atomic<int> outOfOrder{0};
  int total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        postToMain([&, t, i] {
          if (!isMainThread() || i != last[t] + 1) ++outOfOrder;
          last[t] = i;
          // The task that brings the total to 8 * 2000 = 16000 ends the loop, so a lost post shows
          // up as an expired deadline.
          if (++total == kThreads * kPosts) quitMainLoop();
        });
      }
    });
  }
  Deadline deadline(20s);
  runMainLoop();
  EXPECT_FALSE(deadline.cancel());
  for (auto& p : posters) p.join();
  EXPECT_EQ(total, kThreads * kPosts);
  EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(MainLoop, QuitFromAnotherThreadEndsAnIdleLoop) {
  std::atomic<bool> running{false};
  // Set by a task, so the other thread cannot send its quit before the loop is really running.
  postToMain([&] { running = true; });
  std::thread quitter([&] {
    while (!running) std::this_thread::yield();
    // The loop is now idle in poll() with nothing due.
    std::this_thread::yield();
    quitMainLoop();
  });
  runMainLoop();  // a hang here is the failure (the test's time-out ends it)
  quitter.join();
  EXPECT_TRUE(running);
}

TEST(MainLoop, NestedRunReturnsAtOnceAndAThrowingTaskDoesNotStopTheLoop) {
  bool nestedReturned = false;
  bool afterThrow = false;
  postToMain([&] {
    // Called from inside a task, while the outer run is active. If it blocked, nestedReturned
    // would stay false and the deadline would end the test.
    runMainLoop();
    nestedReturned = true;
  });
  postToMain([] { throw std::runtime_error("task failed on purpose"); });
  // Queued behind the throwing task, so it runs only if the loop has caught the exception and gone
  // on.
  postToMain([&] { afterThrow = true; });
  quitMainLoop();
  Deadline deadline(10s);
  runMainLoop();
  EXPECT_FALSE(deadline.cancel());
  EXPECT_TRUE(nestedReturned);
  EXPECT_TRUE(afterThrow);
}

TEST(MainLoop, WatchAddedFromAnotherThreadSeesData) {
  Pipe p;
  std::string got;
  bool onMain = true;
  // Stored by the other thread and read in the handler on the main thread. The bytes are written
  // after the store, so the handler has a valid handle by the time it has collected six of them.
  std::atomic<LoopHandle> handle{0};
  std::thread other([&] {
    // Registered while the loop is blocked in poll() without this descriptor.
    handle = watchFd(p.r, POLLIN, [&](int fd, short revents) {
      onMain = onMain && isMainThread();
      char buf[16];
      if (revents & POLLIN) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
      // A pipe keeps no message borders: the two writes may arrive in one call or two, so the
      // handler counts bytes and not calls.
      if (got.size() >= 6) {
        unwatchFd(handle);  // a handler may end its own watch
        quitMainLoop();
      }
    });
    EXPECT_NE(handle.load(), 0u);
    EXPECT_EQ(::write(p.w, "abc", 3), 3);
    EXPECT_EQ(::write(p.w, "def", 3), 3);
  });
  Deadline deadline(10s);
  runMainLoop();
  EXPECT_FALSE(deadline.cancel());
  other.join();
  EXPECT_EQ(got, "abcdef");
  EXPECT_TRUE(onMain);
}

TEST(MainLoop, HandlersRemovedByEarlierHandlersAreNotCalled) {
  Pipe a, b;
  // Both pipes are readable before the loop starts, so one poll() can report both. The second
  // handler must then be skipped although its descriptor was found ready.
  ASSERT_EQ(::write(a.w, "x", 1), 1);
  ASSERT_EQ(::write(b.w, "y", 1), 1);
  int secondCalls = 0;
  LoopHandle second = 0;
  const LoopHandle first = watchFd(a.r, POLLIN, [&](int, short) {
    unwatchFd(second);
    quitMainLoop();
  });
  second = watchFd(b.r, POLLIN, [&](int, short) { ++secondCalls; });
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  Deadline deadline(10s);
  runMainLoop();
  EXPECT_FALSE(deadline.cancel());
  unwatchFd(first);
  EXPECT_EQ(secondCalls, 0);
}

TEST(MainLoop, ClosedWatchedDescriptorIsReportedOnceThenDropped) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  int calls = 0;
  short seen = 0;
  // The descriptor is closed while still watched, which poll() answers with POLLNVAL at once. A
  // watch left in place would be reported again on each turn of the loop.
  watchFd(fds[0], POLLIN, [&](int, short revents) {
    ++calls;
    seen = revents;
  });
  ::close(fds[0]);
  int ticks = 0;
  const LoopHandle timer = addTimer(2ms, [&] {
    // Five ticks keep the loop turning well after the first report, so a second call would have
    // had time to come.
    if (++ticks == 5) quitMainLoop();
  });
  Deadline deadline(10s);
  runMainLoop();
  EXPECT_FALSE(deadline.cancel());
  removeTimer(timer);
  EXPECT_EQ(calls, 1) << "ticks " << ticks;
  EXPECT_TRUE(seen & POLLNVAL);
}

TEST(MainLoop, TimersKeepTheirScheduleAndStopWhenRemoved) {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> fast;
  int removedCalls = 0;
  LoopHandle fastTimer = 0;
  LoopHandle doomed = 0;
  const Clock::time_point start = Clock::now();
  fastTimer = addTimer(15ms, [&] {
    fast.push_back(Clock::now());
    // The first tick is due at 15 ms and the other timer at 40 ms, so the removal comes well
    // before it could fire.
    if (fast.size() == 1) removeTimer(doomed);  // removed by another timer before it is due
    if (fast.size() == 4) {
      removeTimer(fastTimer);
      postToMain([] { quitMainLoop(); });
    }
  });
  doomed = addTimer(40ms, [&] { ++removedCalls; });
  ASSERT_NE(fastTimer, 0u);
  ASSERT_NE(doomed, 0u);
  // A missing callback or a negative descriptor is refused with handle 0, which is why 0 can stand
  // for no handle elsewhere.
  EXPECT_EQ(addTimer(1ms, {}), 0u);
  EXPECT_EQ(watchFd(-1, POLLIN, [](int, short) {}), 0u);
  EXPECT_EQ(watchFd(0, POLLIN, {}), 0u);
  Deadline deadline(10s);
  runMainLoop();
  EXPECT_FALSE(deadline.cancel());
  ASSERT_EQ(fast.size(), 4u);
  // Ticks keep to their schedule: the k-th never comes before k periods.
  for (std::size_t k = 0; k < fast.size(); ++k) {
    // Tick 0 may come no earlier than 15 ms after the start and tick 3 no earlier than 60 ms.
    // There is no upper limit, since a busy machine may delay a tick.
    EXPECT_GE(fast[k] - start, 15ms * static_cast<int>(k + 1)) << "tick " << k;
  }
  EXPECT_EQ(removedCalls, 0);
}

TEST(MainLoop, IsMainThreadIsFalseElsewhere) {
  EXPECT_TRUE(isMainThread());
  bool other = true;
  std::thread([&] { other = isMainThread(); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace kelp::bridge::platform
