/*
 * Keeps one row per remote video stream, keyed by streamId, and exposes the rows to QML as
 * fourteen roles or as a list of maps. MonitorRowFromStreamConfiguration converts a host's stream
 * configuration into display units. Upsert, Remove and Clear are the only writers and each emits
 * the matching model signal, while Find and IndexOf search the rows by stream id. Rows keep
 * insertion order, and updating a stream leaves it where it is.
 */
#include "model/MonitorListModel.h"

#include <algorithm>
#include <limits>

namespace zorvanesse::model {

namespace {
// Decimal megabits, so 2,500,000 bit/s counts as 2 Mbit/s.
constexpr uint32_t kBitsPerMegabit = 1000000;

// Only the values 2, 3 and 4 have their own labels; every other value, 0 and 1 included, is shown
// as "H.264".
QString CodecLabel(uint8_t codec) {
  switch (codec) {
    case 2:
      return QStringLiteral("H.265");
    case 3:
      return QStringLiteral("AV1");
    case 4:
      return QStringLiteral("QOI");
    default:
      return QStringLiteral("H.264");
  }
}
}  // namespace

MonitorRow MonitorRowFromStreamConfiguration(const zorvan::protocol::StreamConfigurationEvent& event,
                                             bool primary) {
  const zorvan::protocol::MonitorConfiguration& c = event.configuration;
  MonitorRow row;
  row.streamId = event.stream_id;
  row.generation = event.generation;
  row.pixelWidth = static_cast<int32_t>(c.width);
  row.pixelHeight = static_cast<int32_t>(c.height);
  // Integer division gives whole frames: 60000 over 1001 gives 59, not 60. A zero denominator
  // gives 0 instead of dividing by zero.
  row.fps = c.frame_rate_denominator == 0
                ? 0
                : static_cast<int32_t>(c.frame_rate_numerator / c.frame_rate_denominator);
  row.desktopX = c.desktop_x;
  row.desktopY = c.desktop_y;
  // The division truncates and the result is raised to at least 1: 400,000 bit/s gives 0 and shows
  // as 1, and 20,500,000 gives 20. The quotient of a uint32 by a million always fits in int32.
  row.bitrateMbps = static_cast<int32_t>(std::max<uint32_t>(c.bitrate_bps / kBitsPerMegabit, 1));
  row.chroma = c.chroma;
  row.bitDepth = c.bit_depth;
  row.quality = c.quality;
  row.codec = CodecLabel(c.codec);
  // Any nonzero hdr byte counts as HDR.
  row.hdr = c.hdr != 0;
  row.primary = primary;
  return row;
}

MonitorListModel::MonitorListModel(QObject* parent) : QAbstractListModel(parent) {}

int MonitorListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  // Clamped so that the cast to int cannot overflow, as in any list model that stores rows in a
  // size_t-sized vector.
  return static_cast<int>(
      std::min<size_t>(rows_.size(), static_cast<size_t>(std::numeric_limits<int>::max())));
}

QVariant MonitorListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const MonitorRow& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case StreamIdRole:
      // The explicit unsigned types keep stream ids and generations above the int range from
      // turning negative in QML.
      return QVariant::fromValue<qulonglong>(row.streamId);
    case GenerationRole:
      return QVariant::fromValue<uint>(row.generation);
    case PixelWidthRole:
      return row.pixelWidth;
    case PixelHeightRole:
      return row.pixelHeight;
    case FpsRole:
      return row.fps;
    case DesktopXRole:
      return row.desktopX;
    case DesktopYRole:
      return row.desktopY;
    case BitrateMbpsRole:
      return row.bitrateMbps;
    case ChromaRole:
      return row.chroma;
    case BitDepthRole:
      return row.bitDepth;
    case QualityRole:
      return row.quality;
    case CodecRole:
      return row.codec;
    case HdrRole:
      return row.hdr;
    case PrimaryRole:
      return row.primary;
    default:
      return {};
  }
}

QHash<int, QByteArray> MonitorListModel::roleNames() const {
  return {
      {StreamIdRole, "streamId"},       {GenerationRole, "generation"},
      {PixelWidthRole, "pixelWidth"},   {PixelHeightRole, "pixelHeight"},
      {FpsRole, "fps"},                 {DesktopXRole, "desktopX"},
      {DesktopYRole, "desktopY"},       {BitrateMbpsRole, "bitrateMbps"},
      {ChromaRole, "chroma"},           {BitDepthRole, "bitDepth"},
      {QualityRole, "quality"},         {CodecRole, "codec"},
      {HdrRole, "hdr"},                 {PrimaryRole, "primary"},
  };
}

QVariantList MonitorListModel::snapshot() const {
  // Each entry is filled through data under its role name, so a snapshot shows the same values as
  // the roles; QHash iteration order does not matter because each value goes under its own key.
  const QHash<int, QByteArray> names = roleNames();
  QVariantList list;
  list.reserve(rowCount());
  for (int r = 0; r < rowCount(); ++r) {
    const QModelIndex at = index(r);
    QVariantMap entry;
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
      entry.insert(QString::fromLatin1(it.value()), data(at, it.key()));
    }
    list.append(entry);
  }
  return list;
}

// A linear scan over the rows; it returns -1 when the stream has no row, which Upsert, Remove and
// Find test for.
int MonitorListModel::IndexOf(uint64_t streamId) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].streamId == streamId) return static_cast<int>(i);
  }
  return -1;
}

void MonitorListModel::Upsert(const MonitorRow& row) {
  const int at = IndexOf(row.streamId);
  if (at >= 0) {
    // Overwriting in place keeps the row's position; the empty roles list tells views that every
    // role may have changed.
    rows_[static_cast<size_t>(at)] = row;
    const QModelIndex changed = index(at);
    Q_EMIT dataChanged(changed, changed, {});
    return;
  }
  // New streams go to the end, which keeps rows in the order their streams first appeared.
  const int end = static_cast<int>(rows_.size());
  beginInsertRows(QModelIndex(), end, end);
  rows_.push_back(row);
  endInsertRows();
}

void MonitorListModel::Remove(uint64_t streamId) {
  const int at = IndexOf(streamId);
  if (at < 0) return;
  beginRemoveRows(QModelIndex(), at, at);
  // Erasing shifts every later row up by one, which changes their indexes and moves the entries
  // that Find's pointers point to.
  rows_.erase(rows_.begin() + at);
  endRemoveRows();
}

const MonitorRow* MonitorListModel::Find(uint64_t streamId) const {
  const int at = IndexOf(streamId);
  // The pointer points into rows_: an Upsert that appends may reallocate the vector, and Remove or
  // Clear may free the entry.
  return at < 0 ? nullptr : &rows_[static_cast<size_t>(at)];
}

void MonitorListModel::Clear() {
  // Resets even when there are no rows, so a disconnection always gives views one reset.
  beginResetModel();
  rows_.clear();
  endResetModel();
}

}  // namespace zorvanesse::model
