// Counts the calls of the global operator new and delete of the whole
// process, so that a test or a benchmark can show that a piece of code
// allocates nothing, or gives back all it took.
#pragma once

#include <cstddef>

namespace vorn_test {

// Allocations through the global operator new since the process started.
std::size_t heapAllocations();

// Blocks given back through the global operator delete since the process
// started (deletes of a null pointer not counted).
std::size_t heapReleases();

// Lets the next `successes` allocations of the calling thread through the
// throwing forms of operator new succeed, then makes one throw
// std::bad_alloc; after that, allocations succeed again. A negative count
// disarms a failure not yet met.
void failAllocationAfter(int successes);

}  // namespace vorn_test
