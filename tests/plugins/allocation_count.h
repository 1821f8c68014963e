#pragma once

// Allocations of the thread that asked for them to be counted, for tests
// that show an audio path allocates nothing. The replaced operator new that
// counts them is in plugin_instance_contract_test.cpp, which every build of
// the plug-in tests has.

namespace kelp::bridge::testing {

extern thread_local bool tCounting;
extern thread_local long tAllocations;

}  // namespace kelp::bridge::testing
