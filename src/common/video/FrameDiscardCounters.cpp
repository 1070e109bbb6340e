/*
 * Each reason row keeps a deque of (millisecond, count) entries and a running sum of them. Add
 * appends or merges an entry, and both Add and WindowTotals first expire entries that have left
 * the 60-second window, so the sum always matches the deque. One mutex guards all rows. Expiry
 * only looks at the front of a deque, so it relies on entries arriving in time order, which NowMs
 * as the shared steady-clock base provides.
 */
#include "common/video/FrameDiscardCounters.h"

#include <chrono>

namespace zorvan {

// Entry i is the text of enum value i, so this order must follow FrameDiscardReason exactly.
const std::array<std::string_view, kFrameDiscardReasonCount> FrameDiscardReasonTexts = {
    "Host / source frame / obsolete generation",
    "Host / source frame / congestion quota",
    "Host / source frame / retired GPU pool",
    "Host / source frame / capture failed",
    "Host / source frame / encode failed",
    "Host / AU / send failed",
    "Host / AU / pacer capacity",
    "Host / AU / pacer deadline",
    "Client / AU / assembly expired",
    "Client / AU / sequence gap",
    "Client / AU / assembly window",
    "Client / AU / decode admission",
    "Client / AU / decode worker deadline",
    "Client / AU / cancelled decode job",
    "Client / AU / dispatch failed",
    "Client / AU / missing reference",
    "Client / AU / decoder rejected",
    "Client / decoded / obsolete generation",
    "Client / decoded / recovery boundary",
    "Client / decoded / old timestamp",
    "Client / decoded / presentation capacity",
    "Client / decoded / sustained backlog",
    "Client / decoded / GPU pool exhausted",
    "Client / decoded / texture import failed",
    "Client / decoded / stream reset",
    "Client / AU / superseded by key unit",
    "Host / source frame / capture superseded",
    "Host / source frame / capture pool busy",
    "Host / source frame / capture copy failed",
    "Host / source frame / protected surface",
    "Host / source frame / capture publication failed",
    "Client / recovery / IDR requested",
    "Client / recovery / RFI requested",
    "Client / recovery / native PLI requested",
};

FrameDiscardCounters& FrameDiscardCounters::Instance() {
  // A function-local static is built once, and that construction is thread-safe even on a
  // concurrent first call.
  static FrameDiscardCounters instance;
  return instance;
}

int64_t FrameDiscardCounters::NowMs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Integer division truncates: 1,999,999 ns gives 1 ms.
  return ns / 1000000;
}

void FrameDiscardCounters::ExpireLocked(uint32_t row, int64_t nowMs) {
  auto& queue = rows_[row];
  // An entry exactly 60000 ms old is dropped: at nowMs 70000 the cutoff is 10000, so an entry at
  // 10000 goes and the window is (nowMs - 60000, nowMs].
  const int64_t cutoff = nowMs - kFrameDiscardWindowMs;
  while (!queue.empty() && queue.front().timestampMs <= cutoff) {
    sums_[row] -= queue.front().count;
    queue.pop_front();
  }
}

void FrameDiscardCounters::Add(uint32_t row, uint64_t count, int64_t nowMs) {
  if (count == 0) return;
  std::lock_guard guard(lock_);
  if (row >= kFrameDiscardReasonCount) return;
  ExpireLocked(row, nowMs);
  auto& queue = rows_[row];
  // Adds in the same millisecond share one entry: two adds at 5000 ms give one entry, not two.
  if (!queue.empty() && queue.back().timestampMs == nowMs) {
    queue.back().count += count;
  } else {
    queue.push_back({nowMs, count});
  }
  sums_[row] += count;
}

FrameDiscardCounters::Totals FrameDiscardCounters::WindowTotals(int64_t nowMs) {
  std::lock_guard guard(lock_);
  // Every row is expired first so that the copied sums cover only the window ending at nowMs.
  for (uint32_t row = 0; row < kFrameDiscardReasonCount; ++row) ExpireLocked(row, nowMs);
  return sums_;
}

void FrameDiscardCounters::Clear() {
  std::lock_guard guard(lock_);
  for (auto& queue : rows_) queue.clear();
  sums_.fill(0);
}

void CountFrameDiscard(uint32_t row, uint64_t count) {
  FrameDiscardCounters::Instance().Add(row, count, FrameDiscardCounters::NowMs());
}

}  // namespace zorvan
