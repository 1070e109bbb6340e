#pragma once
// Global operator new and delete for tests that count allocations or make them fail. A test
// program that links zv_test_allocations gets them for the whole program: every allocation
// through operator new is counted, and while a thread has switched failing on, each of its
// allocations throws std::bad_alloc as if memory had run out. The count is shared by all
// threads (atomic); the switch belongs to the thread that sets it.
namespace zorvan::test {

// Allocations through operator new so far in this process.
long AllocationCount();

// Makes every later allocation of the calling thread fail (true) or succeed again (false).
void SetAllocationsFailOnThisThread(bool fail);

}  // namespace zorvan::test
