#include "support/Allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacement allocates with malloc, so its delete frees with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<long> g_allocations{0};
thread_local bool t_fail_allocations = false;

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace zorvan::test {

long AllocationCount() {
  return g_allocations.load(std::memory_order_relaxed);
}

void SetAllocationsFailOnThisThread(bool fail) {
  t_fail_allocations = fail;
}

}  // namespace zorvan::test
