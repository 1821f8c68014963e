#pragma once

// Allocations of the thread that asked for them to be counted, for tests
// that show an audio path allocates nothing. The replaced operator new that
// counts them is in lv2_instance_test.cpp.

namespace kelp::bridge::testing {

extern thread_local bool tCounting;
extern thread_local long tAllocations;

}  // namespace kelp::bridge::testing
