#pragma once
// The in-session discard statistics QML reads: one row per reason with its count (the
// host's counters per video stream from its latest encoder-control record, then the
// client's reasons over the registry's 60-second window), and the FEC repair summary with
// the three recovery-request counters. Holds the latest encoder-control record per stream.
//
// Thread contract: GUI thread only. The registry and the journal take their own locks.
#include <QByteArray>
#include <QHash>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>

#include "common/records/RecordLayouts.h"
#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/RecoveryJournal.h"

namespace zorvanesse::app {

class FrameDiscardMetrics {
 public:
  // The host's counters of a record this old or older show as unknown.
  static constexpr int64_t kHostCountersStaleMs = 2000;
  // Flag bit of an encoder-control record: the last five host counters are present.
  static constexpr uint8_t kExtendedCountersFlag = 0x08;
  static constexpr size_t kEncoderControlBytes = zorvan::protocol::RecordFixedSize(
      zorvan::protocol::MESSAGE_TYPE_ENCODER_CONTROL);

  struct LatestEncoderControl {
    zorvan::protocol::EncoderControlEvent record{};
    int64_t receivedMs = 0;  // steady-clock milliseconds
  };

  // Keeps the first 196 bytes of an encoder-control record as its stream's latest; false
  // (nothing kept) for a shorter one.
  bool UpdateEncoderControl(const QByteArray& record, int64_t receivedMs);
  // Forgets every stream's record (a session ended).
  void Clear() { latestEncoderControl_.clear(); }

  // FrameDiscardEntry maps: 13 per stream with an encoder-control record, then rows 8 to
  // 25 of the registry's totals.
  QVariantList Metrics(const zorvan::FrameDiscardCounters::Totals& totals, int64_t nowMs) const;
  // The same from the process-wide registry at the current time.
  QVariantList frameDiscardMetrics() const;

  // The FecRepairSummary map of the journal's FEC totals and the registry's totals.
  static QVariantMap FecRepair(const diagnostics::FecRepairTotals& fec,
                               const zorvan::FrameDiscardCounters::Totals& totals);
  static QVariantMap fecRepair(diagnostics::RecoveryJournal& journal);

  const QHash<uint32_t, LatestEncoderControl>& LatestEncoderControls() const {
    return latestEncoderControl_;
  }

 private:
  QHash<uint32_t, LatestEncoderControl> latestEncoderControl_;
};

}  // namespace zorvanesse::app
