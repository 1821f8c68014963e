#pragma once

#include "platform/main_loop.h"

#include <pluginterfaces/gui/iplugview.h>

#include <mutex>
#include <vector>

namespace kelp::bridge {

// The host's run loop as Linux VST3 editors see it: descriptors and timers
// they register are served by the process's main loop, so an editor draws and
// reacts between the host's requests. Handlers are called on the main thread
// and never under the host's plug-in lock: the main loop calls them between
// requests, and a request is the only thing on the main thread that holds that
// lock. Editor drawing therefore never holds up a block on the reader thread.
//
// Lives as long as the process (one per process, vst3RunLoop()), so it is not
// reference counted: addRef and release return 1. The registration calls may
// come from any thread, also from inside a handler.
class Vst3RunLoop : public Steinberg::Linux::IRunLoop {
 public:
  Vst3RunLoop() = default;
  virtual ~Vst3RunLoop();
  Vst3RunLoop(const Vst3RunLoop&) = delete;
  Vst3RunLoop& operator=(const Vst3RunLoop&) = delete;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }

  // handler->onFDIsSet(fd) whenever fd is readable (or fails); one reference
  // to the handler is held per registration.
  Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                                     Steinberg::Linux::FileDescriptor fd) override;
  // Ends every descriptor registration of handler.
  Steinberg::tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
  // handler->onTimer() every `milliseconds` (at least 1).
  Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                              Steinberg::Linux::TimerInterval milliseconds) override;
  // Ends every timer of handler.
  Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

  // Ends and releases whatever is still registered: what a plug-in forgot to
  // unregister before its view was removed, so that no handler outlives its
  // module. The host holds one plug-in, so all of it belongs to the one that
  // is closing. Main thread.
  void dropAll();

 private:
  struct FdEntry {
    Steinberg::Linux::IEventHandler* handler;
    platform::LoopHandle watch;
  };
  struct TimerEntry {
    Steinberg::Linux::ITimerHandler* handler;
    platform::LoopHandle timer;
  };

  // Guards the two tables only: no plug-in code (a call or a release, which
  // may run a destructor that unregisters) ever runs while it is held.
  std::mutex lock_;
  std::vector<FdEntry> fds_;
  std::vector<TimerEntry> timers_;
};

// The process's run loop: what plug frames and the host application answer for
// IRunLoop. Created on first use, never destroyed. Any thread.
Vst3RunLoop& vst3RunLoop();

}  // namespace kelp::bridge
