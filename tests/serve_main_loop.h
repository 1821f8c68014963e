#pragma once

// Test helper: serves the process's main loop (windows, plug-in timers) on the
// test's own thread until a condition holds or a deadline passes.

#include "platform/main_loop.h"

#include <chrono>
#include <functional>

namespace kelp::bridge::testing {

// Serves the main loop until done() holds, asking every 5 ms; false when the
// limit passed first.
inline bool serveMainLoopUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  bool held = false;
  bool quitting = false;  // a quit is asked for once; later ticks change nothing
  const platform::LoopHandle check = platform::addTimer(std::chrono::milliseconds(5), [&] {
    if (quitting) return;
    held = done();
    if (held || std::chrono::steady_clock::now() > until) {
      quitting = true;
      platform::quitMainLoop();
    }
  });
  platform::runMainLoop();
  platform::removeTimer(check);
  return held;
}

// Serves the main loop for a fixed time: for showing that nothing comes.
inline void serveMainLoopFor(std::chrono::milliseconds time) {
  serveMainLoopUntil([] { return false; }, time);
}

}  // namespace kelp::bridge::testing
