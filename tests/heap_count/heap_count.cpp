#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> releases{0};
// Allocations of this thread still allowed before the injected failure; -1: none armed.
thread_local int allowedBeforeFailure = -1;

void* countedAllocate(std::size_t size) {
  if (allowedBeforeFailure == 0) {
    allowedBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allowedBeforeFailure > 0) --allowedBeforeFailure;
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void countedRelease(void* p) noexcept {
  if (p == nullptr) return;
  releases.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

namespace vorn_test {
std::size_t heapAllocations() { return allocations.load(std::memory_order_relaxed); }
std::size_t heapReleases() { return releases.load(std::memory_order_relaxed); }
void failAllocationAfter(int successes) { allowedBeforeFailure = successes; }
}  // namespace vorn_test

// The replacements pair malloc with free themselves; GCC, seeing a new
// expression end in free, would warn about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void operator delete(void* p) noexcept { countedRelease(p); }
void operator delete[](void* p) noexcept { countedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { countedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { countedRelease(p); }

// The nothrow forms too, so that every allocation of the process meets the
// matching release (sanitizers check the pairing).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { countedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedRelease(p); }
