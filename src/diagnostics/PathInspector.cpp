/*
 * Keeps recent encoder-control records as a list model for display and exposes the latest one as
 * state, reason and severity texts. Ingest stores each record as the latest, updates a congestion
 * streak and appends it to the history. Once the history holds kHistoryRows rows, Ingest shifts it
 * so the oldest row drops out. Changed is emitted after every Ingest and Reset, and data() turns
 * each stored row into per-role numbers in display units.
 */
#include "diagnostics/PathInspector.h"

#include <QDebug>
#include <algorithm>

#include "diagnostics/Logging.h"

namespace zorvanesse::diagnostics {
namespace {

// This is the state code that StateText shows as "Congested".
constexpr uint8_t kPathCongested = 3;
// Congestion is counted only when the delay above the floor reaches 30000 us and the RTT gradient
// reaches 10000 us together.
constexpr uint32_t kCongestionDelayUs = 30000;
constexpr int32_t kCongestionRttGradientUs = 10000;

}  // namespace

PathInspector::PathInspector(QObject* parent) : QAbstractListModel(parent) {}

PathInspector::~PathInspector() = default;

QString PathInspector::StateText(uint8_t pathState) {
  switch (pathState) {
    case 0: return QStringLiteral("Idle");
    case 1: return QStringLiteral("Recovering");
    case 2: return QStringLiteral("Receiver bound");
    case 3: return QStringLiteral("Congested");
    case 4: return QStringLiteral("Repairing");
    case 5: return QStringLiteral("Clean");
    default: return QStringLiteral("Unknown");
  }
}

QString PathInspector::SeverityText(uint8_t pathState) {
  switch (pathState) {
    case 2:
    case 3: return QStringLiteral("bad");
    case 4: return QStringLiteral("watch");
    case 5: return QStringLiteral("good");
    default: return QStringLiteral("unknown");
  }
}

QString PathInspector::ReasonText(uint8_t reason) {
  switch (reason) {
    case 0: return QStringLiteral("Waiting for the first decision");
    case 1: return QStringLiteral("Too little media in this second to judge anything");
    case 2: return QStringLiteral("A reference chain was being rebuilt, so the discards were by design");
    case 3:
      return QStringLiteral(
          "Frames were lost with every shard present: this client fell behind, not the link");
    case 4: return QStringLiteral("Watching the result of the previous step before taking another");
    case 5: return QStringLiteral("The link lost packets and the repair data covered all of them");
    case 6: return QStringLiteral("Loss the repair data could not cover, so more of it is being sent");
    case 7:
      return QStringLiteral(
          "Repair data is at its maximum and the link still cannot carry this stream");
    case 8:
      return QStringLiteral(
          "A queue is filling on the path; more repair data would only make it worse");
    case 9: return QStringLiteral("No loss, no delay growth, repair data at its baseline");
    case 10: return QStringLiteral("Clean, but not yet long enough to reduce the repair data");
    case 11: return QStringLiteral("A clean run, so repair data is being returned toward its baseline");
    default: return QStringLiteral("Unknown");
  }
}

QString PathInspector::state() const {
  return live_ ? StateText(latest_.path_state) : QStringLiteral("No data");
}

QString PathInspector::reason() const {
  return live_ ? ReasonText(latest_.reason)
               : QStringLiteral("The host has not reported a decision yet");
}

QString PathInspector::severity() const {
  return live_ ? SeverityText(latest_.path_state) : QStringLiteral("unknown");
}

QString PathInspector::networkState() const {
  if (!live_) return QStringLiteral("Awaiting telemetry");
  // Only the congested state is refined: by the streak first, then by lost units, then by delay
  // alone.
  if (latest_.path_state != kPathCongested) return StateText(latest_.path_state);
  if (congestionStreak_ >= 2) return QStringLiteral("Congestion likely");
  if (latest_.units_lost != 0) return QStringLiteral("Recovery needed");
  return QStringLiteral("Delivery delay elevated");
}

void PathInspector::Ingest(const EncoderControlEvent& record) {
  latest_ = record;
  const bool congestion = record.delay_above_floor_us >= kCongestionDelayUs &&
                          record.rtt_gradient_us >= kCongestionRttGradientUs;
  // The streak saturates at 2 and any record under the thresholds resets it to 0. For example, two
  // qualifying records in a row give 2, "Congestion likely". The count depends only on the
  // thresholds, not on path_state.
  congestionStreak_ = congestion ? std::min(congestionStreak_ + 1, 2) : 0;
  live_ = true;

  // When full, rows are shifted one place so the oldest is lost and the new record goes last. The
  // row count stays the same, so every row is reported changed instead of inserted.
  if (rowCount_ == kHistoryRows) {
    std::move(history_.begin() + 1, history_.end(), history_.begin());
    history_[kHistoryRows - 1] = record;
    Q_EMIT dataChanged(index(0), index(kHistoryRows - 1), {});
  } else {
    // Until full, each record is appended as a new last row.
    beginInsertRows(QModelIndex(), rowCount_, rowCount_);
    history_[rowCount_] = record;
    ++rowCount_;
    endInsertRows();
  }
  Q_EMIT Changed();

  if (StatsLogCategory().isDebugEnabled()) {
    qCDebug(StatsLogCategory).nospace()
        << "path " << StateText(record.path_state)
        << ": protectsLoss=" << unsigned{record.protected_loss_percent}
        << "% shardLoss=" << record.shard_loss_permille / 10.0
        << "% delivered=" << record.delivered_bps / 1000000.0
        << " Mbps delayAboveFloor=" << record.delay_above_floor_us / 1000.0 << " ms - "
        << ReasonText(record.reason);
  }
}

void PathInspector::Reset() {
  beginResetModel();
  // Stored rows are not cleared; data() and rowCount() stop at rowCount_, so the old rows cannot
  // be reached and are overwritten by later Ingest calls.
  rowCount_ = 0;
  live_ = false;
  congestionStreak_ = 0;
  latest_ = EncoderControlEvent{};
  endResetModel();
  Q_EMIT Changed();
}

int PathInspector::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rowCount_;
}

QVariant PathInspector::data(const QModelIndex& index, int role) const {
  // Rows past rowCount_ may hold stale records after Reset, so they are rejected here.
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount_) return {};
  const EncoderControlEvent& row = history_[static_cast<size_t>(index.row())];
  switch (role) {
    case SeverityRole: return SeverityText(row.path_state);
    // The values use the same units as the debug log: percent, milliseconds and Mbps.
    case ShardLossRole: return row.shard_loss_permille / 10.0;
    case DelayMsRole: return row.delay_above_floor_us / 1000.0;
    case DeliveredMbpsRole: return row.delivered_bps / 1000000.0;
    case ProtectedLossRole: return static_cast<int>(row.protected_loss_percent);
    default: return {};
  }
}

QHash<int, QByteArray> PathInspector::roleNames() const {
  return {{SeverityRole, "severity"},
          {ShardLossRole, "shardLoss"},
          {DelayMsRole, "delayMs"},
          {DeliveredMbpsRole, "deliveredMbps"},
          {ProtectedLossRole, "protectedLoss"}};
}

}  // namespace zorvanesse::diagnostics
