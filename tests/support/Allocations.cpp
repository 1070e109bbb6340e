#include "support/Allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacement allocates with malloc, so its delete frees with free. Every form of
// operator new and delete is replaced (array and nothrow too), so that each pair agrees on
// malloc and free even where a sanitizer runtime supplies the forms left alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<long> g_allocations{0};
thread_local bool t_fail_allocations = false;

// Counts the allocation; null when it fails.
void* Allocate(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return t_fail_allocations ? nullptr : std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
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
