#pragma once
// The host picker's view of the host list: the rows of its source (`App.hosts`) that pass
// the selected tab and the filter text, in the source's order, with the page's counters.
// The page's list creates delegates only for the rows in view, so the tab and filter
// tests and the counts are made here, once per change, not by each row.
//
// A row passes the tab when the tab is 0 (All), when the tab is 1 (My devices) and the
// host's "isOwner" is true, or when the tab is 2 (Saved devices) and it is false. It
// passes the filter when the host's name, one blank and its OS name, lower-cased, contain
// the filter text lower-cased (as typed: blanks count; lower-casing does not depend on the
// locale); an empty filter passes every row. The source's role names are used, so any
// list model with the host-list roles can be the source.
//
// Rows carry the host-list roles of the source (found by name: "hostId", "hostName",
// "osName", "osVersion", "agentVersion", "isOwner", "canConnect", "lastSeen") and
// "hostRow", the row's index in the source (what `App.connectHost` takes).
//
// Thread contract: GUI thread only, like its source.
#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <array>
#include <vector>

namespace zorvanesse::qml {

class HostListFilter : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(int section READ section WRITE setSection NOTIFY sectionChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // Rows that pass the tab and the filter, every row of the source, and the rows whose
  // host the user owns and does not own.
  Q_PROPERTY(int count READ count NOTIFY countsChanged)
  Q_PROPERTY(int allCount READ allCount NOTIFY countsChanged)
  Q_PROPERTY(int ownedCount READ ownedCount NOTIFY countsChanged)
  Q_PROPERTY(int savedCount READ savedCount NOTIFY countsChanged)

 public:
  // Above every role of the host list.
  static constexpr int kHostRowRole = Qt::UserRole + 100;

  explicit HostListFilter(QObject* parent = nullptr);

  QObject* source() const { return source_; }
  void setSource(QObject* source);
  int section() const { return section_; }
  void setSection(int section);
  const QString& text() const { return text_; }
  void setText(const QString& text);
  int count() const { return int(matching_.size()); }
  int allCount() const { return int(rows_.size()); }
  int ownedCount() const { return ownedCount_; }
  int savedCount() const { return allCount() - ownedCount_; }

  // The source row of the first host with this id, or -1.
  Q_INVOKABLE int hostRow(const QString& hostId) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void sourceChanged();
  void sectionChanged();
  void textChanged();
  void countsChanged();

 private:
  struct Row {
    QString id;
    QString haystack;  // name, a blank and the OS name, lower-cased
    bool owned = false;
  };

  // Reads every row of the source again, then filters.
  void ReadSource();
  // Filters the rows read (one model reset).
  void Refilter();

  QPointer<QAbstractItemModel> source_;
  int section_ = 0;
  QString text_;
  QString needle_;  // the filter text lower-cased
  std::vector<Row> rows_;
  std::vector<int> matching_;  // source rows, in order
  std::array<int, 8> sourceRoles_{};  // the source's role of each host-list role, or -1
  int ownedCount_ = 0;
};

}  // namespace zorvanesse::qml
