/*
 * Exercises a per-reason table of frame discard counts that sums the additions falling inside a
 * sliding sixty-second window of millisecond timestamps. Tests feed explicit times through Add and
 * read sums through WindowTotals, which also drops entries that have aged out. One test runs eight
 * writers at once. The last test goes through the process-wide instance, its steady-clock NowMs
 * and the CountFrameDiscard helper, and checks two reason texts.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/video/FrameDiscardCounters.h"

namespace zorvan {
namespace {

TEST(FrameDiscardCounters, WindowKeepsExactlyTheLastSixtySeconds) {
  FrameDiscardCounters counters;
  const uint32_t row = ClientAuSequenceGap;
  counters.Add(row, 5, 1000);
  counters.Add(row, 7, 2000);
  const struct {
    int64_t now;
    uint64_t total;
  } reads[] = {
      {1000, 12},    // entries of the future are not expired
      {60999, 12},   // 1000 is 59999 ms old: kept
      {61000, 7},    // 1000 is exactly 60000 ms old: dropped
      {61999, 7},
      {62000, 0},
  };
  // An entry at time t counts while now minus t is below 60000. At 62000 the entry of 2000 is
  // exactly 60000 old too, so nothing is left.
  for (const auto& read : reads) {
    EXPECT_EQ(counters.WindowTotals(read.now)[row], read.total) << read.now;
  }
}

TEST(FrameDiscardCounters, SameMillisecondMergesAndRowsAreIndependent) {
  FrameDiscardCounters counters;
  counters.Add(ClientAuAssemblyExpired, 1, 500);
  counters.Add(ClientAuAssemblyExpired, 2, 500);
  counters.Add(ClientAuAssemblyWindow, 4, 500);
  counters.Add(ClientAuAssemblyExpired, 3, 501);
  // Expiry at 60500 removes the merged entry of 500 as one.
  auto totals = counters.WindowTotals(60500);
  EXPECT_EQ(totals[ClientAuAssemblyExpired], 3u);
  EXPECT_EQ(totals[ClientAuAssemblyWindow], 0u);
  // Reading an earlier time after a later one does not bring the entry of 500 back, so expiry
  // removes entries rather than filtering each read.
  totals = counters.WindowTotals(60499);
  EXPECT_EQ(totals[ClientAuAssemblyExpired], 3u);  // already expired stays expired
}

TEST(FrameDiscardCounters, IgnoresZeroCountsAndUnknownRows) {
  FrameDiscardCounters counters;
  counters.Add(ClientAuMissingReference, 0, 10);
  // kFrameDiscardReasonCount is one past the last row and 0xFFFFFFFF far past it; both adds are
  // dropped and every row stays zero.
  counters.Add(kFrameDiscardReasonCount, 9, 10);
  counters.Add(0xFFFFFFFFu, 9, 10);
  const auto totals = counters.WindowTotals(10);
  for (uint64_t total : totals) EXPECT_EQ(total, 0u);
}

TEST(FrameDiscardCounters, ClearEmptiesEveryRow) {
  FrameDiscardCounters counters;
  // Row r adds r + 1, so no row adds the zero that Add ignores.
  for (uint32_t row = 0; row < kFrameDiscardReasonCount; ++row) counters.Add(row, row + 1, 100);
  counters.Clear();
  for (uint64_t total : counters.WindowTotals(100)) EXPECT_EQ(total, 0u);
  counters.Add(ClientRecoveryNativePliRequested, 1, 100);
  EXPECT_EQ(counters.WindowTotals(100)[ClientRecoveryNativePliRequested], 1u);
}

TEST(FrameDiscardCounters, ConcurrentWritersLoseNothing) {
  FrameDiscardCounters counters;
  constexpr int kThreads = 8;
  constexpr int kAddsPerThread = 20000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kAddsPerThread; ++i) {
        // Even threads write ClientAuSequenceGap and odd ones the next row. The time advances once
        // per 100 adds, from 1000 to 1199, so many adds share a millisecond.
        counters.Add(ClientAuSequenceGap + (t % 2), 1, 1000 + i / 100);
        // Occasional reads make expiry run alongside the writers.
        if (i % 1000 == 0) counters.WindowTotals(1000 + i / 100);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Reading at 1200 keeps every entry, since the oldest, at 1000, is only 200 ms old.
  const auto totals = counters.WindowTotals(1000 + kAddsPerThread / 100);
  EXPECT_EQ(totals[ClientAuSequenceGap] + totals[ClientAuAssemblyWindow],
            uint64_t{kThreads} * kAddsPerThread);
}

TEST(FrameDiscardCounters, ProcessWideRegistryCountsThroughTheSteadyClock) {
  auto& registry = FrameDiscardCounters::Instance();
  EXPECT_EQ(&registry, &FrameDiscardCounters::Instance());
  // The registry is shared by the whole process, so the count is read first and only this test's 3
  // is expected on top.
  const uint64_t before = registry.WindowTotals(FrameDiscardCounters::NowMs())[ClientAuDispatchFailed];
  CountFrameDiscard(ClientAuDispatchFailed, 3);
  EXPECT_EQ(registry.WindowTotals(FrameDiscardCounters::NowMs())[ClientAuDispatchFailed],
            before + 3);
  EXPECT_EQ(FrameDiscardReasonTexts[ClientRecoveryNativePliRequested],
            "Client / recovery / native PLI requested");
  EXPECT_EQ(FrameDiscardReasonTexts[HostSourceCapturePublicationFailed],
            "Host / source frame / capture publication failed");
}

}  // namespace
}  // namespace zorvan
