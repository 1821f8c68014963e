#pragma once

#include <chrono>
#include <cstddef>

namespace kelp::bridge {

// Writes 0 over every NaN and infinite sample; whether there was one. One
// read of the block when all is finite (the usual case), a second pass only
// when something is not. No allocation; any thread.
//
// A page's audio graph never recovers from a NaN (one silences a Web Audio
// filter for good), so what a plug-in produced is never passed on unguarded.
bool silenceNonFinite(float* samples, std::size_t count);

// Whether a report is due: at most one per interval. Not synchronised: its
// owner calls it under the lock that orders its blocks.
class ReportInterval {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReportInterval(Clock::duration interval) : interval_(interval) {}

  // True when no report was made in the last interval before now (and counts
  // this one as made).
  bool due(Clock::time_point now);
  // The next due() is true whatever the time.
  void reset() { reported_ = false; }

 private:
  Clock::duration interval_;
  bool reported_ = false;
  Clock::time_point last_{};
};

}  // namespace kelp::bridge
