/*
 * Holds the newest encoder-control record and a fixed 60-slot history, and serves them to QML in
 * two ways: as properties read from `latest_` and as list rows with the roles below. Each property
 * converts a raw field when it is read: permille becomes percent (divided by 10), bits per second
 * become megabits (divided by 1,000,000), microseconds become milliseconds (divided by 1000), and
 * bytes become KiB (shifted right by 10). All properties share the one `Changed` signal. A bound
 * QML item therefore re-reads every property after any update.
 */
#pragma once
// The host's encoder-control telemetry in readable form: the latest record as
// properties with state, decision and severity texts, and the last 60 records as a list
// model for a graph.
#include <QAbstractListModel>
#include <QString>
#include <array>

#include "common/records/RecordLayouts.h"

namespace zorvanesse::diagnostics {

class PathInspector : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(bool live READ live NOTIFY Changed)
  Q_PROPERTY(QString state READ state NOTIFY Changed)
  Q_PROPERTY(QString networkState READ networkState NOTIFY Changed)
  Q_PROPERTY(QString reason READ reason NOTIFY Changed)
  Q_PROPERTY(QString severity READ severity NOTIFY Changed)
  Q_PROPERTY(int protectedLossPercent READ protectedLossPercent NOTIFY Changed)
  Q_PROPERTY(bool applicationLimited READ applicationLimited NOTIFY Changed)
  Q_PROPERTY(double shardLossPercent READ shardLossPercent NOTIFY Changed)
  Q_PROPERTY(double pathLossPercent READ pathLossPercent NOTIFY Changed)
  Q_PROPERTY(double deliveredMbps READ deliveredMbps NOTIFY Changed)
  Q_PROPERTY(double targetMbps READ targetMbps NOTIFY Changed)
  Q_PROPERTY(double shadowMbps READ shadowMbps NOTIFY Changed)
  Q_PROPERTY(int shadowMaximumFrameKb READ shadowMaximumFrameKb NOTIFY Changed)
  Q_PROPERTY(double delayAboveFloorMs READ delayAboveFloorMs NOTIFY Changed)
  Q_PROPERTY(int delayGradientUs READ delayGradientUs NOTIFY Changed)
  Q_PROPERTY(int rttGradientUs READ rttGradientUs NOTIFY Changed)
  Q_PROPERTY(double minimumRttMs READ minimumRttMs NOTIFY Changed)
  Q_PROPERTY(int unitsLost READ unitsLost NOTIFY Changed)
  Q_PROPERTY(double outageMaxMs READ outageMaxMs NOTIFY Changed)

 public:
  using EncoderControlEvent = zorvan::protocol::EncoderControlEvent;
  // Size of the fixed `history_` array, so the model never holds more than 60 rows.
  static constexpr int kHistoryRows = 60;

  // Roles start at Qt::UserRole + 1 so they do not collide with Qt's built-in roles; roleNames
  // exposes them by name to QML.
  enum Role {
    SeverityRole = Qt::UserRole + 1,
    ShardLossRole,
    DelayMsRole,
    DeliveredMbpsRole,
    ProtectedLossRole,
  };

  explicit PathInspector(QObject* parent = nullptr);
  ~PathInspector() override;

  void Ingest(const EncoderControlEvent& record);
  void Reset();

  static QString StateText(uint8_t pathState);
  static QString SeverityText(uint8_t pathState);
  static QString ReasonText(uint8_t reason);

  bool live() const { return live_; }
  QString state() const;
  QString networkState() const;
  QString reason() const;
  QString severity() const;
  int protectedLossPercent() const { return latest_.protected_loss_percent; }
  // Application-limited is bit 0x02 of the record's flags; the other bits are ignored here.
  bool applicationLimited() const { return (latest_.flags & 0x02) != 0; }
  // Permille to percent: 37 permille reads as 3.7.
  double shardLossPercent() const { return latest_.shard_loss_permille / 10.0; }
  double pathLossPercent() const { return latest_.path_loss_permille / 10.0; }
  // For example, 12,500,000 bps reads as 12.5 Mbps.
  double deliveredMbps() const { return latest_.delivered_bps / 1000000.0; }
  double targetMbps() const { return latest_.target_bps / 1000000.0; }
  double shadowMbps() const { return latest_.shadow_bps / 1000000.0; }
  // The shift by 10 divides by 1024 and truncates: 1536 bytes reads as 1.
  int shadowMaximumFrameKb() const { return static_cast<int>(latest_.shadow_maximum_frame_bytes >> 10); }
  double delayAboveFloorMs() const { return latest_.delay_above_floor_us / 1000.0; }
  int delayGradientUs() const { return latest_.delay_gradient_us; }
  int rttGradientUs() const { return latest_.rtt_gradient_us; }
  double minimumRttMs() const { return latest_.minimum_rtt_us / 1000.0; }
  int unitsLost() const { return static_cast<int>(latest_.units_lost); }
  double outageMaxMs() const { return latest_.outage_max_us / 1000.0; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  // One notification for every property: emitting it makes bindings re-read all of them.
  void Changed();

 private:
  // Value-initialised, so every property reads zero or false until the first Ingest.
  EncoderControlEvent latest_{};
  std::array<EncoderControlEvent, kHistoryRows> history_{};
  int rowCount_ = 0;
  bool live_ = false;
  int congestionStreak_ = 0;
};

}  // namespace zorvanesse::diagnostics
