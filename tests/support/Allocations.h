#pragma once
// Global operator new and delete for tests and benchmarks that count allocations or make
// them fail. A program that links zv_test_allocations gets them for the whole program: every
// allocation through operator new (any form but the aligned ones) is counted, and while a
// thread has switched failing on, each of its allocations fails as if memory had run out
// (std::bad_alloc; null from the nothrow forms). The count is shared by all threads
// (atomic); the switch belongs to the thread that sets it.
namespace zorvan::test {

// Allocations through operator new so far in this process.
long AllocationCount();

// Makes every later allocation of the calling thread fail (true) or succeed again (false).
void SetAllocationsFailOnThisThread(bool fail);

}  // namespace zorvan::test
