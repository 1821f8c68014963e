#include "plugins/vst3/vst3_run_loop_linux.h"

#include "plugins/editor_fakes.h"
#include "platform/main_loop.h"
#include "plugins/vst3/vst3_host_context.h"

#include <gtest/gtest.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace kelp::bridge {
namespace {

using namespace std::chrono_literals;
using Steinberg::kInvalidArgument;
using Steinberg::kResultOk;
using testing::FakeEventHandler;
using testing::FakeTimerHandler;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  void put() const { ASSERT_EQ(::write(w, "x", 1), 1); }
  void drain() const {
    char buffer[64];
    while (::read(r, buffer, sizeof buffer) > 0) {}
  }
};

// Runs the main loop until something quits it, or for at most `limit`
// (then the test fails). The limit is only a backstop for a broken loop.
void runLoopFor(std::chrono::milliseconds limit) {
  bool expired = false;
  const platform::LoopHandle backstop = platform::addTimer(limit, [&] {
    expired = true;
    platform::quitMainLoop();
  });
  platform::runMainLoop();
  platform::removeTimer(backstop);
  EXPECT_FALSE(expired) << "the loop was ended by the backstop";
}

// Runs the main loop for exactly one period of a timer of its own: for
// showing that something is not called.
void runLoopQuietly(std::chrono::milliseconds period) {
  const platform::LoopHandle end = platform::addTimer(period, [] { platform::quitMainLoop(); });
  platform::runMainLoop();
  platform::removeTimer(end);
}

TEST(Vst3RunLoop, CallsAnEventHandlerWhenItsDescriptorIsReadableAndHoldsOneReferencePerRegistration) {
  Vst3RunLoop loop;
  Pipe pipe;
  auto* handler = new FakeEventHandler();
  int seenFd = -1;
  handler->onCall = [&](int fd) {
    seenFd = fd;
    pipe.drain();
    platform::quitMainLoop();
  };
  ASSERT_EQ(loop.registerEventHandler(handler, pipe.r), kResultOk);
  EXPECT_EQ(handler->refs.load(), 2u);

  runLoopQuietly(30ms);
  EXPECT_EQ(handler->calls, 0) << "called before its descriptor was readable";

  pipe.put();
  runLoopFor(5s);
  EXPECT_EQ(handler->calls, 1);
  EXPECT_EQ(seenFd, pipe.r);

  ASSERT_EQ(loop.unregisterEventHandler(handler), kResultOk);
  EXPECT_EQ(handler->refs.load(), 1u);
  EXPECT_EQ(loop.unregisterEventHandler(handler), kInvalidArgument) << "still registered";
  pipe.put();
  runLoopQuietly(30ms);
  EXPECT_EQ(handler->calls, 1) << "called after it was unregistered";
  handler->release();
}

TEST(Vst3RunLoop, CallsATimerAtItsPeriodUntilUnregistered) {
  Vst3RunLoop loop;
  auto* timer = new FakeTimerHandler();
  std::vector<std::chrono::steady_clock::time_point> ticks;
  timer->onCall = [&] {
    ticks.push_back(std::chrono::steady_clock::now());
    if (ticks.size() == 4) platform::quitMainLoop();
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(loop.registerTimer(timer, 25), kResultOk);
  EXPECT_EQ(timer->refs.load(), 2u);
  runLoopFor(5s);
  ASSERT_EQ(ticks.size(), 4u);
  // Never early: the n-th tick at least n periods after the registration.
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - start, 25ms * static_cast<int>(i + 1)) << "tick " << i;

  ASSERT_EQ(loop.unregisterTimer(timer), kResultOk);
  EXPECT_EQ(timer->refs.load(), 1u);
  runLoopQuietly(80ms);
  EXPECT_EQ(timer->calls, 4);
  timer->release();
}

TEST(Vst3RunLoop, AHandlerMayUnregisterItselfFromInsideItsCallAndIsKeptAliveThroughIt) {
  Vst3RunLoop loop;
  Pipe pipe;
  // Both handed over to the run loop: after unregistering, its reference
  // was the last one, yet the object must live until its call returns.
  bool fdGone = false, timerGone = false;
  auto* handler = new FakeEventHandler();
  handler->destroyed = &fdGone;
  auto* timer = new FakeTimerHandler();
  timer->destroyed = &timerGone;
  handler->onCall = [&](int) {
    EXPECT_EQ(loop.unregisterEventHandler(handler), kResultOk);
    EXPECT_FALSE(fdGone);
    pipe.drain();
  };
  timer->onCall = [&] {
    EXPECT_EQ(loop.unregisterTimer(timer), kResultOk);
    EXPECT_FALSE(timerGone);
  };
  ASSERT_EQ(loop.registerEventHandler(handler, pipe.r), kResultOk);
  ASSERT_EQ(loop.registerTimer(timer, 5), kResultOk);
  handler->release();
  timer->release();

  pipe.put();
  // Long enough for many more ticks and reads had the registrations stayed.
  const platform::LoopHandle again = platform::addTimer(10ms, [&] { pipe.put(); });
  runLoopQuietly(120ms);
  platform::removeTimer(again);
  // The run loop held the last references: gone means unregistered.
  EXPECT_TRUE(fdGone);
  EXPECT_TRUE(timerGone);
}

TEST(Vst3RunLoop, DropAllEndsAndReleasesWhatWasLeftRegistered) {
  Vst3RunLoop loop;
  Pipe a, b;
  auto* handler = new FakeEventHandler();  // on two descriptors
  auto* timer = new FakeTimerHandler();    // twice
  ASSERT_EQ(loop.registerEventHandler(handler, a.r), kResultOk);
  ASSERT_EQ(loop.registerEventHandler(handler, b.r), kResultOk);
  ASSERT_EQ(loop.registerTimer(timer, 5), kResultOk);
  ASSERT_EQ(loop.registerTimer(timer, 7), kResultOk);
  EXPECT_EQ(handler->refs.load(), 3u);
  EXPECT_EQ(timer->refs.load(), 3u);

  loop.dropAll();
  EXPECT_EQ(handler->refs.load(), 1u);
  EXPECT_EQ(timer->refs.load(), 1u);
  a.put();
  b.put();
  runLoopQuietly(60ms);
  EXPECT_EQ(handler->calls, 0);
  EXPECT_EQ(timer->calls, 0);
  // Nothing left to unregister: a late unregister is refused, not a double release.
  EXPECT_EQ(loop.unregisterEventHandler(handler), kInvalidArgument);
  EXPECT_EQ(loop.unregisterTimer(timer), kInvalidArgument);
  EXPECT_EQ(handler->refs.load(), 1u);
  handler->release();
  timer->release();
}

TEST(Vst3RunLoop, UnregisteringOneHandlerLeavesTheOthers) {
  Vst3RunLoop loop;
  Pipe pipe;
  auto* kept = new FakeEventHandler();
  auto* gone = new FakeEventHandler();
  kept->onCall = [&](int) {
    pipe.drain();
    platform::quitMainLoop();
  };
  ASSERT_EQ(loop.registerEventHandler(kept, pipe.r), kResultOk);
  ASSERT_EQ(loop.registerEventHandler(gone, pipe.r), kResultOk);
  ASSERT_EQ(loop.unregisterEventHandler(gone), kResultOk);
  pipe.put();
  runLoopFor(5s);
  EXPECT_EQ(kept->calls, 1);
  EXPECT_EQ(gone->calls, 0);
  loop.dropAll();
  kept->release();
  gone->release();
}

TEST(Vst3RunLoop, ADescriptorThatHungUpIsReportedWithoutSpinningTheLoop) {
  Vst3RunLoop loop;
  Pipe pipe;
  auto* handler = new FakeEventHandler();
  handler->onCall = [&](int) { pipe.drain(); };
  ASSERT_EQ(loop.registerEventHandler(handler, pipe.r), kResultOk);
  pipe.put();
  ::close(pipe.w);         // the last byte, then the hang-up
  pipe.w = ::dup(pipe.r);  // something for the destructor to close
  runLoopQuietly(100ms);
  // Once for the byte (perhaps with the hang-up), at most once more for the
  // hang-up alone: not once per loop turn.
  EXPECT_GE(handler->calls, 1);
  EXPECT_LE(handler->calls, 2);
  // Still registered until the plug-in says otherwise, and released then.
  EXPECT_EQ(handler->refs.load(), 2u);
  EXPECT_EQ(loop.unregisterEventHandler(handler), kResultOk);
  EXPECT_EQ(handler->refs.load(), 1u);
  handler->release();
}

TEST(Vst3RunLoop, RefusesNullHandlersBadDescriptorsAndUnknownHandlers) {
  Vst3RunLoop loop;
  auto* handler = new FakeEventHandler();
  auto* timer = new FakeTimerHandler();
  EXPECT_EQ(loop.registerEventHandler(nullptr, 0), kInvalidArgument);
  EXPECT_EQ(loop.registerEventHandler(handler, -1), kInvalidArgument);
  EXPECT_EQ(loop.registerTimer(nullptr, 10), kInvalidArgument);
  EXPECT_EQ(loop.unregisterEventHandler(nullptr), kInvalidArgument);
  EXPECT_EQ(loop.unregisterTimer(nullptr), kInvalidArgument);
  EXPECT_EQ(loop.unregisterEventHandler(handler), kInvalidArgument);
  EXPECT_EQ(loop.unregisterTimer(timer), kInvalidArgument);
  EXPECT_EQ(handler->refs.load(), 1u);
  EXPECT_EQ(timer->refs.load(), 1u);
  handler->release();
  timer->release();
}

TEST(Vst3RunLoop, ATimerOfZeroMillisecondsStillTicks) {
  Vst3RunLoop loop;
  auto* timer = new FakeTimerHandler();
  timer->onCall = [] { platform::quitMainLoop(); };
  ASSERT_EQ(loop.registerTimer(timer, 0), kResultOk);
  runLoopFor(5s);
  EXPECT_EQ(timer->calls, 1);
  loop.dropAll();
  timer->release();
}

TEST(Vst3RunLoop, AnswersForItselfAsRunLoopAndFUnknownOnly) {
  Vst3RunLoop loop;
  void* obj = &loop;
  EXPECT_EQ(loop.queryInterface(Steinberg::Linux::IRunLoop::iid, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<Steinberg::Linux::IRunLoop*>(&loop));
  EXPECT_EQ(loop.queryInterface(Steinberg::FUnknown::iid, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<Steinberg::Linux::IRunLoop*>(&loop));
  EXPECT_EQ(loop.queryInterface(Steinberg::IPlugFrame::iid, &obj), Steinberg::kNoInterface);
  EXPECT_EQ(obj, nullptr);
}

TEST(Vst3RunLoop, TheHostApplicationAnswersWithTheProcessRunLoopAndStillAsItself) {
  Steinberg::FUnknown* context = hostContext();
  void* obj = nullptr;
  ASSERT_EQ(context->queryInterface(Steinberg::Linux::IRunLoop::iid, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<Steinberg::Linux::IRunLoop*>(&vst3RunLoop()));
  obj = nullptr;
  ASSERT_EQ(context->queryInterface(Steinberg::Vst::IHostApplication::iid, &obj), kResultOk);
  EXPECT_EQ(obj, static_cast<Steinberg::Vst::IHostApplication*>(&hostApplication()));
  obj = nullptr;
  EXPECT_EQ(context->queryInterface(Steinberg::FUnknown::iid, &obj), kResultOk);
  EXPECT_NE(obj, nullptr);
}

}  // namespace
}  // namespace kelp::bridge
