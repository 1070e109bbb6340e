/*
 * Keeps the latest encoder-control record from the host for each stream, with the time it arrived.
 * These records, together with the client's windowed discard totals, become a list of {reason,
 * count} maps. The 13 host counters map onto rows of the shared reason-text table: counters 0 to 7
 * are rows 0 to 7, and counters 8 to 12 are rows 26 to 30, around the client rows 8 to 25. The
 * file also builds an FEC repair summary from the recovery journal and the same totals.
 */
#include "app/FrameDiscardMetrics.h"

namespace zorvanesse::app {

namespace {

using zorvan::FrameDiscardReasonTexts;

constexpr uint32_t kHostCounterCount = zorvan::protocol::kEncoderControlValueCount;  // 13
constexpr uint32_t kFirstHostBlockRows = 8;   // counters 0..7 are rows 0..7
constexpr uint32_t kSecondHostBlockOffset = 18;  // counters 8..12 are rows 26..30
constexpr uint32_t kFirstClientRow = zorvan::ClientAuAssemblyExpired;     // 8
constexpr uint32_t kLastClientRow = zorvan::ClientAuSupersededByKeyUnit;  // 25

QString RowText(uint32_t row) {
  // Every row passed in is one of the table rows listed above, 0 to 30.
  const std::string_view text = FrameDiscardReasonTexts[row];
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QVariantMap Entry(const QString& reason, const QVariant& count) {
  return {{QStringLiteral("reason"), reason}, {QStringLiteral("count"), count}};
}

double Percent(uint64_t part, uint64_t whole) {
  // An empty whole gives 0 percent instead of a division by zero.
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

bool FrameDiscardMetrics::UpdateEncoderControl(const QByteArray& record, int64_t receivedMs) {
  // A record that is too short is refused with false, and the stream's earlier entry stays in
  // place.
  if (record.size() < static_cast<qsizetype>(kEncoderControlBytes)) return false;
  LatestEncoderControl latest;
  latest.record = zorvan::protocol::LoadRecord<zorvan::protocol::EncoderControlEvent>(
      reinterpret_cast<const uint8_t*>(record.constData()));
  latest.receivedMs = receivedMs;
  // A newer record for the same stream id replaces the earlier one.
  latestEncoderControl_.insert(latest.record.stream_id, latest);
  return true;
}

QVariantList FrameDiscardMetrics::Metrics(const zorvan::FrameDiscardCounters::Totals& totals,
                                          int64_t nowMs) const {
  const QString unknown(QChar(0x2014));
  const QString separator = QStringLiteral(" \u00B7 stream %1");
  QVariantList list;
  list.reserve(latestEncoderControl_.size() * int(kHostCounterCount) +
               int(kLastClientRow - kFirstClientRow + 1));
  for (auto it = latestEncoderControl_.cbegin(); it != latestEncoderControl_.cend(); ++it) {
    const LatestEncoderControl& latest = it.value();
    // A record whose age equals kHostCountersStaleMs already counts as stale.
    const bool stale = nowMs - latest.receivedMs >= kHostCountersStaleMs;
    const bool extended = (latest.record.flags & kExtendedCountersFlag) != 0;
    for (uint32_t i = 0; i < kHostCounterCount; ++i) {
      // For example, counter 9 lands on row 27.
      const uint32_t row = i < kFirstHostBlockRows ? i : i + kSecondHostBlockOffset;
      // Counters 8 to 12 are shown only when the record carries the extended flag; a stale record
      // shows an em dash for all 13 counters.
      const bool known = !stale && (i < kFirstHostBlockRows || extended);
      list.append(Entry(RowText(row) + separator.arg(it.key()),
                        known ? QVariant::fromValue<qulonglong>(latest.record.value_20[i])
                              : QVariant(unknown)));
    }
  }
  // The client rows are added once, after every stream's host rows, and carry no stream suffix.
  for (uint32_t row = kFirstClientRow; row <= kLastClientRow; ++row) {
    list.append(Entry(RowText(row), QVariant::fromValue<qulonglong>(totals[row])));
  }
  return list;
}

QVariantList FrameDiscardMetrics::frameDiscardMetrics() const {
  const int64_t now = zorvan::FrameDiscardCounters::NowMs();
  // The same instant serves both the window totals and the staleness test.
  return Metrics(zorvan::FrameDiscardCounters::Instance().WindowTotals(now), now);
}

QVariantMap FrameDiscardMetrics::FecRepair(const diagnostics::FecRepairTotals& fec,
                                           const zorvan::FrameDiscardCounters::Totals& totals) {
  // percent measures repaired against completed, and lossPercent measures lost against lost plus
  // completed. For example, 90 completed, 9 repaired and 10 lost give 10, 100 and 10.
  const uint64_t total = fec.lost + fec.completed;
  return {
      {QStringLiteral("completed"), QVariant::fromValue<qulonglong>(fec.completed)},
      {QStringLiteral("repaired"), QVariant::fromValue<qulonglong>(fec.repaired)},
      {QStringLiteral("percent"), Percent(fec.repaired, fec.completed)},
      {QStringLiteral("lost"), QVariant::fromValue<qulonglong>(fec.lost)},
      {QStringLiteral("idr"),
       QVariant::fromValue<qulonglong>(totals[zorvan::ClientRecoveryIdrRequested])},
      {QStringLiteral("rfi"),
       QVariant::fromValue<qulonglong>(totals[zorvan::ClientRecoveryRfiRequested])},
      {QStringLiteral("pli"),
       QVariant::fromValue<qulonglong>(totals[zorvan::ClientRecoveryNativePliRequested])},
      {QStringLiteral("total"), QVariant::fromValue<qulonglong>(total)},
      {QStringLiteral("lossPercent"), Percent(fec.lost, total)},
  };
}

QVariantMap FrameDiscardMetrics::fecRepair(diagnostics::RecoveryJournal& journal) {
  const diagnostics::FecRepairTotals fec = journal.FecRepairTotals();
  const int64_t now = zorvan::FrameDiscardCounters::NowMs();
  return FecRepair(fec, zorvan::FrameDiscardCounters::Instance().WindowTotals(now));
}

}  // namespace zorvanesse::app
