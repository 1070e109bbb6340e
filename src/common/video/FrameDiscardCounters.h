#pragma once
// Process-wide counters of discarded video units and frames and of recovery requests,
// per reason, over a sliding window of the last 60 seconds. Any thread may write.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

namespace zorvan {

enum FrameDiscardReason : uint32_t {
  HostSourceObsoleteGeneration = 0,
  HostSourceCongestionQuota = 1,
  HostSourceRetiredGpuPool = 2,
  HostSourceCaptureFailed = 3,
  HostSourceEncodeFailed = 4,
  HostAuSendFailed = 5,
  HostAuPacerCapacity = 6,
  HostAuPacerDeadline = 7,
  ClientAuAssemblyExpired = 8,
  ClientAuSequenceGap = 9,
  ClientAuAssemblyWindow = 10,
  ClientAuDecodeAdmission = 11,
  ClientAuDecodeWorkerDeadline = 12,
  ClientAuCancelledDecodeJob = 13,
  ClientAuDispatchFailed = 14,
  ClientAuMissingReference = 15,
  ClientAuDecoderRejected = 16,
  ClientDecodedObsoleteGeneration = 17,
  ClientDecodedRecoveryBoundary = 18,
  ClientDecodedOldTimestamp = 19,
  ClientDecodedPresentationCapacity = 20,
  ClientDecodedSustainedBacklog = 21,
  ClientDecodedGpuPoolExhausted = 22,
  ClientDecodedTextureImportFailed = 23,
  ClientDecodedStreamReset = 24,
  ClientAuSupersededByKeyUnit = 25,
  HostSourceCaptureSuperseded = 26,
  HostSourceCapturePoolBusy = 27,
  HostSourceCaptureCopyFailed = 28,
  HostSourceProtectedSurface = 29,
  HostSourceCapturePublicationFailed = 30,
  ClientRecoveryIdrRequested = 31,
  ClientRecoveryRfiRequested = 32,
  ClientRecoveryNativePliRequested = 33,
};

inline constexpr uint32_t kFrameDiscardReasonCount = 34;
inline constexpr int64_t kFrameDiscardWindowMs = 60000;

// Display text of every row, indexed by row: side / stage / reason.
extern const std::array<std::string_view, kFrameDiscardReasonCount> FrameDiscardReasonTexts;

class FrameDiscardCounters {
 public:
  using Totals = std::array<uint64_t, kFrameDiscardReasonCount>;

  // The one registry of the process, built on first use.
  static FrameDiscardCounters& Instance();

  // Adds count to row at nowMs (steady-clock milliseconds). A zero count or a row out
  // of range does nothing.
  void Add(uint32_t row, uint64_t count, int64_t nowMs);
  // Per-row sums over (nowMs - 60000, nowMs], after expiring older entries.
  Totals WindowTotals(int64_t nowMs);
  void Clear();

  // Steady clock in whole milliseconds, the time base of every writer and reader.
  static int64_t NowMs();

  FrameDiscardCounters() = default;
  FrameDiscardCounters(const FrameDiscardCounters&) = delete;
  FrameDiscardCounters& operator=(const FrameDiscardCounters&) = delete;

 private:
  struct Entry {
    int64_t timestampMs;
    uint64_t count;
  };
  void ExpireLocked(uint32_t row, int64_t nowMs);

  std::mutex lock_;
  std::array<std::deque<Entry>, kFrameDiscardReasonCount> rows_;
  Totals sums_{};
};

// Adds count to row of the process-wide registry at the current steady-clock time.
void CountFrameDiscard(uint32_t row, uint64_t count);

}  // namespace zorvan
