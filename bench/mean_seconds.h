#pragma once

// The same-run baselines of the benchmarks: a function timed as a whole
// process would not be, by calling it until a time budget is spent.

#include <chrono>
#include <cstddef>

namespace kelp::bridge::bench {

// Mean seconds of one call of fn over as many calls as fill budget.
template <class Fn>
double meanSeconds(Fn fn, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  std::size_t calls = 0;
  const auto start = Clock::now();
  do {
    fn();
    ++calls;
  } while (Clock::now() - start < budget);
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(calls);
}

}  // namespace kelp::bridge::bench
