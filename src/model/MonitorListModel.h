#pragma once
// The remote monitors of a session, one row per video stream in the order the streams
// first appeared, read by QML as `App.monitors` (through its roles or `snapshot()`). It holds
// no logic: stream configuration fills it, the control-record dispatch removes rows and the
// disconnection empties it. MonitorRowFromStreamConfiguration turns a host's stream
// configuration into a row.
//
// Thread contract: GUI thread only; no locks.
#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <vector>

#include "common/records/RecordLayouts.h"

namespace zorvanesse::model {

struct MonitorRow {
  uint64_t streamId = 0;
  uint32_t generation = 0;
  int32_t pixelWidth = 1920;
  int32_t pixelHeight = 1080;
  int32_t fps = 120;
  int32_t desktopX = 0;
  int32_t desktopY = 0;
  int32_t bitrateMbps = 20;
  int32_t chroma = 0;    // 0 4:2:0, 1 4:4:4
  int32_t bitDepth = 8;
  int32_t quality = 0;   // 0 speed, 1 balanced, 2 quality
  QString codec = QStringLiteral("H.264");
  bool hdr = false;
  bool primary = false;
};

// The row for an accepted stream configuration: whole frames per second (0 over a zero
// denominator), whole Mbit/s but at least 1, and the codec's label ("H.264" for unknown
// values).
MonitorRow MonitorRowFromStreamConfiguration(const zorvan::protocol::StreamConfigurationEvent& event,
                                             bool primary);

class MonitorListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    StreamIdRole = Qt::UserRole + 1,  // 257
    GenerationRole,
    PixelWidthRole,
    PixelHeightRole,
    FpsRole,
    DesktopXRole,
    DesktopYRole,
    BitrateMbpsRole,
    ChromaRole,
    BitDepthRole,
    QualityRole,
    CodecRole,
    HdrRole,
    PrimaryRole,  // 270
  };

  explicit MonitorListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Every row as a map from role name to the value `data` gives, in row order.
  Q_INVOKABLE QVariantList snapshot() const;

  // Overwrites the row of the same stream in place (dataChanged for that row, all roles),
  // or appends it.
  void Upsert(const MonitorRow& row);
  // Removes the stream's row; nothing is signalled when there is none.
  void Remove(uint64_t streamId);
  // The stream's row or null; valid until the next change of the model.
  const MonitorRow* Find(uint64_t streamId) const;
  // Empties the list with a model reset, signalled also when it was empty.
  void Clear();

 private:
  int IndexOf(uint64_t streamId) const;

  std::vector<MonitorRow> rows_;
};

}  // namespace zorvanesse::model
