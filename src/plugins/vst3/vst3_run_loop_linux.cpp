#include "plugins/vst3/vst3_run_loop_linux.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace Steinberg::Linux {
// The run loop's interface ids, defined once for the process: the SDK copy we
// build against defines them nowhere.
DEF_CLASS_IID(IEventHandler)
DEF_CLASS_IID(ITimerHandler)
DEF_CLASS_IID(IRunLoop)
}  // namespace Steinberg::Linux

namespace kelp::bridge {

using namespace Steinberg;

namespace {

// Longer periods are taken as a day: no editor means them, and the loop's
// clock arithmetic stays far from overflow.
constexpr Linux::TimerInterval kLongestPeriodMs = Linux::TimerInterval{24} * 3600 * 1000;

// Takes out of `entries` every entry whose `key` member is `value`.
template <typename Entry, typename Member, typename Value>
std::vector<Entry> extract(std::vector<Entry>& entries, Member key, Value value) {
  std::vector<Entry> out;
  auto kept = std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) { return e.*key != value; });
  out.assign(kept, entries.end());
  entries.erase(kept, entries.end());
  return out;
}

}  // namespace

Vst3RunLoop::~Vst3RunLoop() { dropAll(); }

tresult PLUGIN_API Vst3RunLoop::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<Linux::IRunLoop*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API Vst3RunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) {
  if (!handler || fd < 0) return kInvalidArgument;
  handler->addRef();
  std::lock_guard<std::mutex> lock(lock_);
  // The watch is made under the lock so that its first call, which looks the
  // registration up, cannot run before the registration exists.
  auto self = std::make_shared<platform::LoopHandle>(0);
  const platform::LoopHandle watch = platform::watchFd(fd, POLLIN, [this, handler, self](int readyFd, short revents) {
    {
      // Still registered? A reference of our own keeps the handler alive
      // through the call even when it unregisters itself from inside it.
      std::lock_guard<std::mutex> held(lock_);
      if (std::none_of(fds_.begin(), fds_.end(), [&](const FdEntry& e) { return e.watch == *self; })) return;
      handler->addRef();
    }
    handler->onFDIsSet(readyFd);
    handler->release();
    // A descriptor that has hung up or failed with nothing left to read stays
    // that way, and poll() reports it at once every time: the handler has been
    // told, and calling it again would only spin the main thread. The
    // registration stays until the plug-in ends it.
    if ((revents & (POLLHUP | POLLERR)) != 0 && (revents & POLLIN) == 0) platform::unwatchFd(*self);
  });
  *self = watch;
  fds_.push_back({handler, watch});
  return kResultOk;
}

tresult PLUGIN_API Vst3RunLoop::unregisterEventHandler(Linux::IEventHandler* handler) {
  if (!handler) return kInvalidArgument;
  std::vector<FdEntry> gone;
  {
    std::lock_guard<std::mutex> lock(lock_);
    gone = extract(fds_, &FdEntry::handler, handler);
  }
  if (gone.empty()) return kInvalidArgument;
  for (const FdEntry& e : gone) {
    platform::unwatchFd(e.watch);
    e.handler->release();
  }
  return kResultOk;
}

tresult PLUGIN_API Vst3RunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) {
  if (!handler) return kInvalidArgument;
  const auto period = std::chrono::milliseconds(std::clamp<Linux::TimerInterval>(milliseconds, 1, kLongestPeriodMs));
  handler->addRef();
  std::lock_guard<std::mutex> lock(lock_);
  // Each timer is told apart by its loop handle, since one handler may run
  // several; the handle is only known once addTimer returns, hence the slot.
  auto self = std::make_shared<platform::LoopHandle>(0);
  const platform::LoopHandle timer = platform::addTimer(period, [this, handler, self]() {
    {
      std::lock_guard<std::mutex> held(lock_);
      if (std::none_of(timers_.begin(), timers_.end(), [&](const TimerEntry& e) { return e.timer == *self; })) return;
      handler->addRef();
    }
    handler->onTimer();
    handler->release();
  });
  *self = timer;
  timers_.push_back({handler, timer});
  return kResultOk;
}

tresult PLUGIN_API Vst3RunLoop::unregisterTimer(Linux::ITimerHandler* handler) {
  if (!handler) return kInvalidArgument;
  std::vector<TimerEntry> gone;
  {
    std::lock_guard<std::mutex> lock(lock_);
    gone = extract(timers_, &TimerEntry::handler, handler);
  }
  if (gone.empty()) return kInvalidArgument;
  for (const TimerEntry& e : gone) {
    platform::removeTimer(e.timer);
    e.handler->release();
  }
  return kResultOk;
}

void Vst3RunLoop::dropAll() {
  std::vector<FdEntry> fds;
  std::vector<TimerEntry> timers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    fds.swap(fds_);
    timers.swap(timers_);
  }
  for (const FdEntry& e : fds) {
    platform::unwatchFd(e.watch);
    e.handler->release();
  }
  for (const TimerEntry& e : timers) {
    platform::removeTimer(e.timer);
    e.handler->release();
  }
}

Vst3RunLoop& vst3RunLoop() {
  // Leaked on purpose, like the host application: a plug-in may hold the
  // pointer until the process ends.
  static Vst3RunLoop* const loop = new Vst3RunLoop();
  return *loop;
}

}  // namespace kelp::bridge
