// Replaces the global operator new and delete with counting ones.

#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Atomic, because operator new may run on any thread.
std::atomic<long> gAllocations{0};
}

long allocationCount() { return gAllocations.load(); }

void* operator new(std::size_t n) {
  ++gAllocations;
  // A zero-byte request asks malloc for one byte, so new never treats a null from malloc(0) as
  // failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Every delete form frees with free, matching the malloc above; the sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
