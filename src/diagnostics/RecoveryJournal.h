#pragma once
// Per-stream story of each video stream's reference chain: breaks and their causes,
// recovery requests, key units, recovered pictures and the repair and loss figures of
// the units that arrived, with a 60-second window of FEC totals for the session.
#include <QHash>
#include <QMutex>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>

#include "common/video/AccessUnit.h"

namespace zorvanesse::diagnostics {

enum class RecoveryCause : uint8_t {
  DepacketizerLoss = 0,
  DepacketizerInvalid = 1,
  Backpressure = 2,
  DecodeBacklog = 3,
  DecodeDispatchFailed = 4,
  UnitSequenceGap = 5,
  DecodeSubmitFailed = 6,
  DecoderConfigured = 7,
  PresentationStalled = 8,
};

const char* RecoveryCauseName(RecoveryCause cause);
const char* AssemblyLossReasonName(zorvan::protocol::AssemblyLossReason reason);

struct FecRepairTotals {
  uint64_t completed = 0;
  uint64_t repaired = 0;
  uint64_t lost = 0;
};

class FecRepairWindow {
 public:
  static constexpr int64_t kWindowMs = 60000;
  void Add(int64_t nowMs, uint64_t completed, uint64_t repaired, uint64_t lost);
  FecRepairTotals Totals(int64_t nowMs);
  void Clear();

 private:
  struct Sample {
    int64_t timeMs;
    uint64_t completed;
    uint64_t repaired;
    uint64_t lost;
  };
  void Expire(int64_t nowMs);
  std::deque<Sample> samples_;
  FecRepairTotals sums_;
};

struct StreamRecoveryState {
  uint32_t generation = 0;
  bool chainBroken = false;
  RecoveryCause cause = RecoveryCause::DepacketizerLoss;
  int64_t brokenAtMs = 0;
  uint64_t afterUnit = 0;
  uint32_t breakEvents = 0;
  // The latest break reported, in this outage or before.
  RecoveryCause latestCause = RecoveryCause::DepacketizerLoss;
  uint64_t latestAfterUnit = 0;
  uint32_t keysRejectedInOutage = 0;
  uint32_t requestsInOutage = 0;
  int64_t lastRequestMs = 0;
  int64_t keyArmedMs = 0;
  uint64_t unitsDiscardedInOutage = 0;
  // Counted since the last metrics snapshot.
  uint64_t payloadBytes = 0;
  uint64_t decodedFrames = 0;
  uint64_t completedUnits = 0;
  uint64_t repairedUnits = 0;
  uint64_t blocksRepaired = 0;
  uint64_t dataShards = 0;
  uint64_t dataShardsReceived = 0;
  uint64_t parityShardsReceived = 0;
  uint64_t unitsLost = 0;
  uint64_t unitsIncomplete = 0;
  uint64_t invalidResults = 0;
  uint64_t overflowResults = 0;
  uint64_t unitsDiscarded = 0;
  uint64_t keyUnits = 0;
  uint64_t keysRejected = 0;
  uint32_t recoveries = 0;
  uint64_t recoveryMsTotal = 0;
  uint32_t recoveryMsMax = 0;
  int64_t lastSnapshotMs = 0;
  bool hasDelaySample = false;
  int64_t minDelayUs = 0;
  int64_t delayFloorUs = 0;
  int64_t previousDelayUs = 0;
};

struct StreamRecoveryMetrics {
  int64_t intervalMs = 0;
  uint64_t payloadBytes = 0;
  uint64_t decodedFrames = 0;
  uint64_t completedUnits = 0;
  uint64_t keyUnits = 0;
  uint64_t keysRejected = 0;
  uint64_t dataShards = 0;
  uint64_t dataShardsReceived = 0;
  uint64_t parityShardsReceived = 0;
  uint64_t repairedUnits = 0;
  uint64_t blocksRepaired = 0;
  uint64_t unitsLost = 0;
  uint64_t unitsIncomplete = 0;
  uint64_t invalidResults = 0;
  uint64_t overflowResults = 0;
  uint64_t unitsDiscarded = 0;
  uint32_t recoveries = 0;
  uint64_t recoveryMsTotal = 0;
  uint32_t recoveryMsMax = 0;
  uint32_t delayAboveFloorUs = 0;
  int32_t delayChangeUs = 0;
  bool chainBroken = false;
  bool valid = false;
};

class RecoveryJournal {
 public:
  // Steady-clock nanoseconds; replaceable for tests.
  using Clock = std::function<int64_t()>;

  RecoveryJournal();

  void ChainBroken(uint32_t streamId, RecoveryCause cause, uint64_t afterUnit);
  void DecoderConfigured(uint32_t streamId, uint32_t generation, const QString& description);
  void UnitDiscarded(uint32_t streamId, RecoveryCause cause);
  void AssemblyLoss(uint32_t streamId, const zorvan::protocol::PushResult& oldestLoss,
                    uint64_t invalid, uint64_t lost, uint64_t overflow, uint64_t incomplete,
                    bool countAsDiscards);
  void KeyUnitArrived(uint32_t streamId, uint64_t unit, uint64_t bytes, bool fecRepaired,
                      bool accepted);
  void CountDecodedFrame(uint32_t streamId);
  // The outage ends with a picture. `brokenAgain`: the picture's key unit ended the outage
  // it answered, but a loss after it keeps the chain broken: a new outage begins at once,
  // with the latest break reported.
  void PictureRecovered(uint32_t streamId, uint64_t pts, bool brokenAgain = false);
  void DamageReported(uint32_t streamId, uint32_t reason, uint8_t kind, uint64_t afterUnit,
                      uint64_t lastUnit, bool sent);
  void RecordCompletedUnit(uint32_t streamId, const zorvan::protocol::CompletedAccessUnit& unit);
  ::zorvanesse::diagnostics::FecRepairTotals FecRepairTotals();
  StreamRecoveryMetrics TakeMetrics(uint32_t streamId);
  void ForgetStream(uint32_t streamId);
  void Reset();

  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }

 private:
  int64_t NowNs() const { return clock_(); }
  int64_t NowMs() const { return NowNs() / 1000000; }

  Clock clock_;
  QMutex mutex_;
  FecRepairWindow fecWindow_;
  QHash<uint32_t, StreamRecoveryState> streams_;
};

}  // namespace zorvanesse::diagnostics
