/*
 * Keeps one reference-chain state per stream id, all behind a single mutex, and logs what happens
 * to each stream. ChainBroken opens an outage, DamageReported counts the key-unit requests made
 * during it, and KeyUnitArrived arms on the first accepted key. PictureRecovered closes the outage
 * and can reopen it straight away. The other calls add to counters that TakeMetrics hands out and
 * sets back to zero on each snapshot. Each method copies the values it needs while holding the
 * lock and writes its log line after releasing it. Most entry points create a stream's state on
 * first use through QHash's operator[].
 */
#include "diagnostics/RecoveryJournal.h"

#include <QDebug>
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/Logging.h"

namespace zorvanesse::diagnostics {

using zorvan::CountFrameDiscard;
using zorvan::FrameDiscardReason;
using zorvan::protocol::AssemblyLossReason;
using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::PushResult;

// Covers every enumerator; the fallback is only reached by a value outside the enum cast into it.
const char* RecoveryCauseName(RecoveryCause cause) {
  switch (cause) {
    case RecoveryCause::DepacketizerLoss: return "depacketizer-loss";
    case RecoveryCause::DepacketizerInvalid: return "depacketizer-invalid";
    case RecoveryCause::Backpressure: return "backpressure";
    case RecoveryCause::DecodeBacklog: return "decode-backlog";
    case RecoveryCause::DecodeDispatchFailed: return "decode-dispatch-failed";
    case RecoveryCause::UnitSequenceGap: return "unit-sequence-gap";
    case RecoveryCause::DecodeSubmitFailed: return "decode-submit-failed";
    case RecoveryCause::DecoderConfigured: return "decoder-configured";
    case RecoveryCause::PresentationStalled: return "presentation-stalled";
  }
  return "unknown";
}

const char* AssemblyLossReasonName(AssemblyLossReason reason) {
  switch (reason) {
    case AssemblyLossReason::None: return "none";
    case AssemblyLossReason::Expired: return "expired";
    case AssemblyLossReason::SequenceGap: return "sequence-gap";
    case AssemblyLossReason::SupersededByKey: return "superseded-by-key";
    case AssemblyLossReason::WindowOverflow: return "window-overflow";
  }
  return "unknown";
}

// Samples are appended in time order, so expiring stops at the first young one. With now = 70000,
// a sample at 10000 goes (10000 <= 10000) and one at 10001 stays. Each removed sample is
// subtracted from the running sums, so Totals never has to re-add anything.
void FecRepairWindow::Expire(int64_t nowMs) {
  while (!samples_.empty() && samples_.front().timeMs <= nowMs - kWindowMs) {
    const Sample& oldest = samples_.front();
    sums_.completed -= oldest.completed;
    sums_.repaired -= oldest.repaired;
    sums_.lost -= oldest.lost;
    samples_.pop_front();
  }
}

// Samples taken in the same millisecond are merged into the last entry. With a clock that never
// goes backwards, the deque therefore holds at most one entry per millisecond of the window.
void FecRepairWindow::Add(int64_t nowMs, uint64_t completed, uint64_t repaired, uint64_t lost) {
  Expire(nowMs);
  if (!samples_.empty() && samples_.back().timeMs == nowMs) {
    samples_.back().completed += completed;
    samples_.back().repaired += repaired;
    samples_.back().lost += lost;
  } else {
    samples_.push_back({nowMs, completed, repaired, lost});
  }
  sums_.completed += completed;
  sums_.repaired += repaired;
  sums_.lost += lost;
}

// Expires first, so samples older than the window drop out even when no Add has happened for a
// while.
FecRepairTotals FecRepairWindow::Totals(int64_t nowMs) {
  Expire(nowMs);
  return sums_;
}

void FecRepairWindow::Clear() {
  samples_.clear();
  sums_ = {};
}

// The default clock is steady-clock nanoseconds; NowMs divides it down, and tests swap it through
// SetClockForTesting.
RecoveryJournal::RecoveryJournal()
    : clock_([] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      }) {}

// Only the first break of an outage fixes its cause, start time and boundary unit, and clears the
// per-outage counters. Later breaks only update the latest cause and unit and count breakEvents.
// This keeps the outage measured from its first break.
void RecoveryJournal::ChainBroken(uint32_t streamId, RecoveryCause cause, uint64_t afterUnit) {
  const int64_t now = NowMs();
  bool first = false;
  {
    QMutexLocker lock(&mutex_);
    StreamRecoveryState& s = streams_[streamId];
    ++s.breakEvents;
    s.latestCause = cause;
    s.latestAfterUnit = afterUnit;
    if (!s.chainBroken) {
      first = true;
      s.chainBroken = true;
      s.cause = cause;
      s.brokenAtMs = now;
      s.afterUnit = afterUnit;
      s.keysRejectedInOutage = 0;
      s.requestsInOutage = 0;
      s.lastRequestMs = 0;
      s.keyArmedMs = 0;
      s.unitsDiscardedInOutage = 0;
    }
  }
  // Logged after the lock is released; a warning only for the break that opens the outage.
  if (first) {
    qCWarning(RecoveryLogCategory).nospace()
        << "stream " << streamId << " reference chain BROKEN: " << RecoveryCauseName(cause)
        << " afterUnit " << afterUnit
        << " - every following delta is undecodable until a key unit arrives";
  } else {
    qCDebug(RecoveryLogCategory).nospace()
        << "stream " << streamId << " further break while recovering: "
        << RecoveryCauseName(cause) << " afterUnit " << afterUnit;
  }
}

// Replaces the whole state with a fresh one. This drops any open outage and any counters not yet
// taken. lastSnapshotMs is set so that the first TakeMetrics interval is measured from
// configuration.
void RecoveryJournal::DecoderConfigured(uint32_t streamId, uint32_t generation,
                                        const QString& description) {
  const int64_t now = NowMs();
  {
    QMutexLocker lock(&mutex_);
    StreamRecoveryState fresh;
    fresh.generation = generation;
    fresh.lastSnapshotMs = now;
    streams_.insert(streamId, fresh);
  }
  qCInfo(VideoLogCategory).nospace() << "stream " << streamId << " gen " << generation
                                     << " configured: " << description;
}

// Each decode-side cause has its own discard row; every other cause is counted as a missing
// reference.
void RecoveryJournal::UnitDiscarded(uint32_t streamId, RecoveryCause cause) {
  switch (cause) {
    case RecoveryCause::DecodeBacklog:
      CountFrameDiscard(FrameDiscardReason::ClientAuDecodeAdmission, 1);
      break;
    case RecoveryCause::DecodeSubmitFailed:
      CountFrameDiscard(FrameDiscardReason::ClientAuDecoderRejected, 1);
      break;
    case RecoveryCause::DecodeDispatchFailed:
      CountFrameDiscard(FrameDiscardReason::ClientAuDispatchFailed, 1);
      break;
    default:
      CountFrameDiscard(FrameDiscardReason::ClientAuMissingReference, 1);
      break;
  }
  bool broken;
  uint64_t discardedInOutage;
  {
    QMutexLocker lock(&mutex_);
    StreamRecoveryState& s = streams_[streamId];
    ++s.unitsDiscarded;
    // Only discards made while the chain is broken count toward the outage total that
    // PictureRecovered logs.
    if (s.chainBroken) ++s.unitsDiscardedInOutage;
    broken = s.chainBroken;
    discardedInOutage = s.unitsDiscardedInOutage;
  }
  qCDebug(VideoLogCategory).nospace()
      << "stream " << streamId << " discarded a complete unit: " << RecoveryCauseName(cause)
      << " brokenChain=" << broken << " discardedInOutage=" << discardedInOutage;
}

void RecoveryJournal::AssemblyLoss(uint32_t streamId, const PushResult& oldestLoss,
                                   uint64_t invalid, uint64_t lost, uint64_t overflow,
                                   uint64_t incomplete, bool countAsDiscards) {
  const auto& loss = oldestLoss.loss;
  if (countAsDiscards) {
    // All `lost` units are charged to the row of the oldest loss's reason. None, SequenceGap and
    // any other reason keep the sequence-gap row.
    uint32_t row = FrameDiscardReason::ClientAuSequenceGap;
    switch (loss.reason) {
      case AssemblyLossReason::Expired: row = FrameDiscardReason::ClientAuAssemblyExpired; break;
      case AssemblyLossReason::WindowOverflow:
        row = FrameDiscardReason::ClientAuAssemblyWindow;
        break;
      case AssemblyLossReason::SupersededByKey:
        row = FrameDiscardReason::ClientAuSupersededByKeyUnit;
        break;
      default: break;
    }
    CountFrameDiscard(row, lost);
  }
  // Backpressure overflow is always counted, whether or not countAsDiscards is set.
  CountFrameDiscard(FrameDiscardReason::ClientAuAssemblyWindow, overflow);

  const int64_t now = NowMs();
  bool broken;
  {
    QMutexLocker lock(&mutex_);
    StreamRecoveryState& s = streams_[streamId];
    s.unitsLost += lost;
    s.unitsIncomplete += incomplete;
    s.invalidResults += invalid;
    s.overflowResults += overflow;
    // Incomplete units enter the session-wide FEC window as losses, not the per-stream state.
    if (incomplete != 0) fecWindow_.Add(now, 0, 0, incomplete);
    broken = s.chainBroken;
  }
  // A call that only reports incomplete units updates the counters but writes no warning.
  if (lost == 0 && invalid == 0 && overflow == 0) return;
  qCWarning(RecoveryLogCategory).nospace()
      << "stream " << streamId << " assembly loss: units=" << lost << " invalid=" << invalid
      << " backpressure=" << overflow << " oldestLostUnit=" << loss.unit
      << " reason=" << diagnostics::AssemblyLossReasonName(loss.reason) << " shards=" << loss.dataShardsReceived
      << "/" << loss.dataShards << " parity=" << loss.parityShardsReceived << "/"
      << loss.parityShards << " fecBlocksRepaired=" << unsigned{loss.blocksRepaired}
      << " chainAlreadyBroken=" << broken;
}

void RecoveryJournal::KeyUnitArrived(uint32_t streamId, uint64_t unit, uint64_t bytes,
                                     bool fecRepaired, bool accepted) {
  const int64_t now = NowMs();
  int64_t sinceBreakMs = 0;
  // Stays -1 when no request has been sent in this outage (lastRequestMs still 0).
  int64_t requestToArrivalMs = -1;
  uint32_t requests = 0;
  uint32_t rejectedInOutage = 0;
  uint64_t afterUnit = 0;
  bool logArmed = false;
  {
    QMutexLocker lock(&mutex_);
    auto it = streams_.find(streamId);
    // An unknown stream gets a default entry, whose chain is not broken, so the call returns right
    // after.
    if (it == streams_.end()) it = streams_.insert(streamId, {});
    StreamRecoveryState& s = it.value();
    // Key units outside an outage are neither counted nor logged.
    if (!s.chainBroken) return;
    sinceBreakMs = now - s.brokenAtMs;
    if (s.lastRequestMs != 0) requestToArrivalMs = now - s.lastRequestMs;
    requests = s.requestsInOutage;
    if (accepted) {
      // Only the first accepted key of an outage arms it; later accepted keys return silently.
      if (s.keyArmedMs != 0) return;
      s.keyArmedMs = now;
      logArmed = true;
    } else {
      // Rejections count both toward this outage's log and toward the next metrics snapshot.
      ++s.keysRejectedInOutage;
      ++s.keysRejected;
      rejectedInOutage = s.keysRejectedInOutage;
      afterUnit = s.afterUnit;
    }
  }
  if (logArmed) {
    qCInfo(RecoveryLogCategory).nospace()
        << "stream " << streamId << " recovery key unit ARMED: unit=" << unit
        << " bytes=" << bytes << " fecRepaired=" << fecRepaired
        << " requestToArrivalMs=" << requestToArrivalMs << " sinceBreakMs=" << sinceBreakMs
        << " idrRequests=" << requests;
  } else {
    qCWarning(RecoveryLogCategory).nospace()
        << "stream " << streamId << " recovery key unit REJECTED: unit=" << unit
        << " bytes=" << bytes << " does not exceed the invalidation boundary " << afterUnit
        << "; rejectedThisOutage=" << rejectedInOutage << " sinceBreakMs=" << sinceBreakMs
        << " idrRequests=" << requests;
  }
}

// Does not create an entry: frames for a stream with no state are not counted.
void RecoveryJournal::CountDecodedFrame(uint32_t streamId) {
  QMutexLocker lock(&mutex_);
  auto it = streams_.find(streamId);
  if (it != streams_.end()) ++it->decodedFrames;
}

// Copies the state before closing the outage so the log can report the outage's figures. The
// per-outage counters stay as they are until the next first break clears them.
void RecoveryJournal::PictureRecovered(uint32_t streamId, uint64_t pts, bool brokenAgain) {
  const int64_t now = NowMs();
  int64_t duration;
  StreamRecoveryState before;
  {
    QMutexLocker lock(&mutex_);
    auto it = streams_.find(streamId);
    if (it == streams_.end() || !it->chainBroken) return;
    StreamRecoveryState& s = it.value();
    before = s;
    duration = now - s.brokenAtMs;
    s.chainBroken = false;
    s.breakEvents = 0;
    ++s.recoveries;
    // A negative duration, possible only with a clock that goes backwards, adds 0 to the total and
    // leaves the maximum alone. The maximum saturates at the uint32 limit.
    s.recoveryMsTotal += static_cast<uint64_t>(std::max<int64_t>(duration, 0));
    if (duration > 0 && duration > static_cast<int64_t>(s.recoveryMsMax)) {
      s.recoveryMsMax = static_cast<uint32_t>(
          std::min<int64_t>(duration, std::numeric_limits<uint32_t>::max()));
    }
  }
  qCWarning(RecoveryLogCategory).nospace()
      << "stream " << streamId << " RECOVERED after " << duration
      << " ms: cause=" << RecoveryCauseName(before.cause) << " breakEvents=" << before.breakEvents
      << " idrRequests=" << before.requestsInOutage
      << " unitsDiscarded=" << before.unitsDiscardedInOutage
      << " keysRejected=" << before.keysRejectedInOutage
      << " keyToPictureMs=" << (before.keyArmedMs != 0 ? now - before.keyArmedMs : int64_t{-1})
      << " pts=" << pts;
  // Called after the lock is released, since ChainBroken takes the same mutex. The new outage
  // starts now with the latest cause and boundary reported.
  if (brokenAgain) ChainBroken(streamId, before.latestCause, before.latestAfterUnit);
}

void RecoveryJournal::DamageReported(uint32_t streamId, uint32_t reason, uint8_t kind,
                                     uint64_t afterUnit, uint64_t lastUnit, bool sent) {
  // The counter row is ClientRecoveryIdrRequested plus `kind`, so each kind of report counts in
  // its own row from there on.
  if (sent) CountFrameDiscard(FrameDiscardReason::ClientRecoveryIdrRequested + kind, 1);
  const int64_t now = NowMs();
  uint32_t attempt;
  int64_t sinceBreakMs = -1;
  int64_t sincePreviousRequestMs = -1;
  {
    QMutexLocker lock(&mutex_);
    StreamRecoveryState& s = streams_[streamId];
    // Every report counts as an attempt, sent or not, but only sent ones move lastRequestMs.
    // Request-to-arrival times are therefore measured from the last request that actually went
    // out.
    attempt = ++s.requestsInOutage;
    if (s.chainBroken) sinceBreakMs = now - s.brokenAtMs;
    if (s.lastRequestMs != 0) sincePreviousRequestMs = now - s.lastRequestMs;
    if (sent) s.lastRequestMs = now;
  }
  if (kind == 0) {
    qCInfo(RecoveryLogCategory).nospace()
        << "stream " << streamId << " key frame requested: reason=" << reason
        << " attempt=" << attempt << " sinceBreakMs=" << sinceBreakMs
        << " sincePreviousRequestMs=" << sincePreviousRequestMs << " sent=" << sent;
  } else {
    qCInfo(RecoveryLogCategory).nospace()
        << "stream " << streamId << " reported damage: units " << (afterUnit + 1) << ".."
        << lastUnit << " reason=" << reason << " attempt=" << attempt
        << " sinceBreakMs=" << sinceBreakMs << " sent=" << sent;
  }
}

void RecoveryJournal::RecordCompletedUnit(uint32_t streamId, const CompletedAccessUnit& unit) {
  // One clock read gives all three units, so the FEC sample and the delay sample share an instant.
  const int64_t nowNs = NowNs();
  const int64_t nowUs = nowNs / 1000;
  const int64_t nowMs = nowNs / 1000000;
  QMutexLocker lock(&mutex_);
  StreamRecoveryState& s = streams_[streamId];
  ++s.completedUnits;
  fecWindow_.Add(nowMs, 1, unit.fecRepaired ? 1 : 0, 0);
  // Only bytes after payloadOffset count. A unit no longer than its offset adds nothing, which
  // also keeps the unsigned subtraction from wrapping.
  if (unit.bytes.size() > unit.payloadOffset) s.payloadBytes += unit.bytes.size() - unit.payloadOffset;
  // A zero metadata13 means no delay sample. Otherwise it is subtracted from the local
  // microseconds, and the smallest result since the last snapshot is kept.
  if (unit.metadata13 != 0) {
    const int64_t delay = nowUs - static_cast<int64_t>(unit.metadata13);
    if (!s.hasDelaySample || delay < s.minDelayUs) s.minDelayUs = delay;
    s.hasDelaySample = true;
  }
  s.dataShards += unit.dataShards;
  s.dataShardsReceived += unit.dataShardsReceived;
  s.parityShardsReceived += unit.parityShardsReceived;
  if (unit.fecRepaired) {
    ++s.repairedUnits;
    s.blocksRepaired += unit.blocksRepaired;
  }
  if (unit.flags & zorvan::protocol::AccessUnitFlags::Key) ++s.keyUnits;
}

::zorvanesse::diagnostics::FecRepairTotals RecoveryJournal::FecRepairTotals() {
  const int64_t now = NowMs();
  QMutexLocker lock(&mutex_);
  return fecWindow_.Totals(now);
}

// Hands out and zeroes each interval counter with std::exchange. An unknown stream returns a
// default result with valid left false.
StreamRecoveryMetrics RecoveryJournal::TakeMetrics(uint32_t streamId) {
  const int64_t now = NowMs();
  StreamRecoveryMetrics m;
  QMutexLocker lock(&mutex_);
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return m;
  StreamRecoveryState& s = it.value();
  // 0 when no snapshot time was ever recorded for the stream.
  m.intervalMs = s.lastSnapshotMs != 0 ? now - s.lastSnapshotMs : 0;
  m.payloadBytes = std::exchange(s.payloadBytes, 0);
  m.decodedFrames = std::exchange(s.decodedFrames, 0);
  m.completedUnits = std::exchange(s.completedUnits, 0);
  m.keyUnits = std::exchange(s.keyUnits, 0);
  m.keysRejected = std::exchange(s.keysRejected, 0);
  m.dataShards = std::exchange(s.dataShards, 0);
  m.dataShardsReceived = std::exchange(s.dataShardsReceived, 0);
  m.parityShardsReceived = std::exchange(s.parityShardsReceived, 0);
  m.repairedUnits = std::exchange(s.repairedUnits, 0);
  m.blocksRepaired = std::exchange(s.blocksRepaired, 0);
  m.unitsLost = std::exchange(s.unitsLost, 0);
  m.unitsIncomplete = std::exchange(s.unitsIncomplete, 0);
  m.invalidResults = std::exchange(s.invalidResults, 0);
  m.overflowResults = std::exchange(s.overflowResults, 0);
  m.unitsDiscarded = std::exchange(s.unitsDiscarded, 0);
  m.recoveries = std::exchange(s.recoveries, 0);
  m.recoveryMsTotal = std::exchange(s.recoveryMsTotal, 0);
  m.recoveryMsMax = std::exchange(s.recoveryMsMax, 0);
  if (s.hasDelaySample) {
    // The floor is the lowest interval minimum seen so far, with 0 meaning unset. A minimum of
    // 12000 µs against a floor of 10000 reports 2000 µs above the floor.
    if (s.delayFloorUs == 0 || s.delayFloorUs > s.minDelayUs) s.delayFloorUs = s.minDelayUs;
    const int64_t above = s.minDelayUs - s.delayFloorUs;
    m.delayAboveFloorUs = static_cast<uint32_t>(
        std::clamp<int64_t>(above, 0, std::numeric_limits<uint32_t>::max()));
    // Change against the previous interval's minimum, skipped while none is stored, clamped into
    // int32.
    if (s.previousDelayUs != 0) {
      m.delayChangeUs = static_cast<int32_t>(
          std::clamp<int64_t>(s.minDelayUs - s.previousDelayUs,
                              std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max()));
    }
    s.previousDelayUs = s.minDelayUs;
    // The next interval starts its own minimum; delayFloorUs and previousDelayUs carry over.
    s.hasDelaySample = false;
  }
  m.chainBroken = s.chainBroken;
  m.valid = true;
  s.lastSnapshotMs = now;
  return m;
}

// Drops every counter and any open outage of the stream.
void RecoveryJournal::ForgetStream(uint32_t streamId) {
  QMutexLocker lock(&mutex_);
  streams_.remove(streamId);
}

// Also empties the session-wide FEC window, which ForgetStream leaves alone.
void RecoveryJournal::Reset() {
  QMutexLocker lock(&mutex_);
  streams_.clear();
  fecWindow_.Clear();
}

}  // namespace zorvanesse::diagnostics
