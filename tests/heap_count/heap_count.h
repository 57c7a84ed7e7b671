// Counts the calls of the global operator new of the whole process, so that
// a test or a benchmark can show that a piece of code allocates nothing.
#pragma once

#include <cstddef>

namespace vorn_test {

// Allocations through the global operator new since the process started.
std::size_t heapAllocations();

}  // namespace vorn_test
