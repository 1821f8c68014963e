#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelp::bridge::platform {

// The process's main-thread event loop. Window systems (X11 editor windows, a
// plug-in's VST3 run loop) only work on the main thread, so both the broker and
// the host child park that thread here and send it work with postToMain().
// Besides posted callables the loop serves watched file descriptors and
// periodic timers: the hooks an X11 connection or IRunLoop handlers plug into.

// Main thread. Runs the loop on the calling thread until quitMainLoop().
// A quit requested before the call makes it return once the callables posted
// before that quit have run. May run again after returning; a second call
// while the loop runs returns at once.
void runMainLoop();

// Any thread; returns at once. The loop returns after running every callable
// posted before this call; callables posted later wait for a next run.
void quitMainLoop();

// Any thread; returns at once. fn runs later on the loop's thread; callables
// run one at a time in the order they were posted. An empty fn is ignored.
void postToMain(std::function<void()> fn);

// Any thread. True on the process's main thread (the thread whose id is the
// process id), whether or not the loop runs.
bool isMainThread();

// Identifies one fd watch or one timer; 0 is never a valid id.
using LoopHandle = std::uint64_t;

// Called on the loop's thread with the descriptor and poll()'s revents.
using FdHandler = std::function<void(int fd, short revents)>;
// Called on the loop's thread each time a timer is due.
using TimerHandler = std::function<void()>;

// Any thread (meant for the main thread). Calls handler whenever poll() reports
// any of events (POLLIN, POLLOUT, ...; errors and hang-ups are always reported)
// on fd. Several watches of one fd are allowed. A descriptor closed while still
// watched (POLLNVAL) is reported once and then its watch is dropped.
// Returns 0 for fd < 0 or an empty handler.
LoopHandle watchFd(int fd, short events, FdHandler handler);

// Any thread, also from inside a handler. Ends the watch; its handler is not
// called again. Unknown or already removed handles are ignored.
void unwatchFd(LoopHandle handle);

// Any thread (meant for the main thread). Calls handler every period (at least
// 1 ms), first one period from now. A late loop does not make up missed ticks.
// Returns 0 for an empty handler.
LoopHandle addTimer(std::chrono::milliseconds period, TimerHandler handler);

// Any thread, also from inside a handler. Stops the timer; its handler is not
// called again. Unknown or already removed handles are ignored.
void removeTimer(LoopHandle handle);

}  // namespace kelp::bridge::platform
