/*
 * Keeps a private copy of each source row's id, lower-cased search text and owner flag, and a list
 * of matching source rows. ReadSource rebuilds the copies whole on any change of the source.
 * Refilter rebuilds the matching list when the rows, the tab or the filter text change. Each
 * rebuild is one model reset followed by countsChanged. data() reads every other role live from
 * the source through the role numbers found by name, so only the copies and the matching list are
 * cached.
 */
#include "qml/HostListFilter.h"

#include <array>

namespace zorvanesse::qml {

namespace {

// The roles rows carry, by name (the source's roles are found by these names).
constexpr std::array<const char*, 8> kRoleNames{"hostId",       "hostName", "osName",     "osVersion",
                                                "agentVersion", "isOwner",  "canConnect", "lastSeen"};
constexpr int kFirstRole = Qt::UserRole + 1;

// Returns the source's role number for a role name, or -1 when the source has none of that name.
int RoleNamed(const QAbstractItemModel& model, const QByteArray& name) {
  const QHash<int, QByteArray> roles = model.roleNames();
  for (auto it = roles.cbegin(); it != roles.cend(); ++it) {
    if (it.value() == name) return it.key();
  }
  return -1;
}

}  // namespace

HostListFilter::HostListFilter(QObject* parent) : QAbstractListModel(parent) {}

void HostListFilter::setSource(QObject* source) {
  // qobject_cast gives null for an object that is not an item model, so such a source behaves like
  // having no source.
  auto* model = qobject_cast<QAbstractItemModel*>(source);
  if (model == source_) return;
  if (source_) disconnect(source_, nullptr, this, nullptr);
  source_ = model;
  if (model) {
    // Every change of the source is read whole: the host list is only ever replaced whole.
    connect(model, &QAbstractItemModel::modelReset, this, &HostListFilter::ReadSource);
    connect(model, &QAbstractItemModel::layoutChanged, this, &HostListFilter::ReadSource);
    connect(model, &QAbstractItemModel::rowsInserted, this, &HostListFilter::ReadSource);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &HostListFilter::ReadSource);
    connect(model, &QAbstractItemModel::rowsMoved, this, &HostListFilter::ReadSource);
    connect(model, &QAbstractItemModel::dataChanged, this, &HostListFilter::ReadSource);
    // Queued so that by the time it runs the guarded pointer has already cleared source_, and
    // ReadSource empties the rows.
    connect(model, &QObject::destroyed, this, &HostListFilter::ReadSource, Qt::QueuedConnection);
  }
  ReadSource();
  Q_EMIT sourceChanged();
}

void HostListFilter::setSection(int section) {
  if (section == section_) return;
  section_ = section;
  Refilter();
  Q_EMIT sectionChanged();
}

void HostListFilter::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  needle_ = text.toLower();
  Refilter();
  Q_EMIT textChanged();
}

// rows_ holds the source rows in source order, so its index is the source row.
int HostListFilter::hostRow(const QString& hostId) const {
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    if (rows_[row].id == hostId) return int(row);
  }
  return -1;
}

void HostListFilter::ReadSource() {
  rows_.clear();
  ownedCount_ = 0;
  if (source_) {
    // Roles are looked up again on every read, so a source that renames its roles is still
    // followed.
    for (std::size_t i = 0; i < kRoleNames.size(); ++i) sourceRoles_[i] = RoleNamed(*source_, kRoleNames[i]);
    const int idRole = sourceRoles_[0], nameRole = sourceRoles_[1], osRole = sourceRoles_[2];
    const int ownerRole = sourceRoles_[5];
    const int count = source_->rowCount();
    rows_.reserve(std::size_t(std::max(count, 0)));
    for (int row = 0; row < count; ++row) {
      const QModelIndex index = source_->index(row, 0);
      Row entry;
      entry.id = source_->data(index, idRole).toString();
      entry.haystack = (source_->data(index, nameRole).toString() + u' ' +
                        source_->data(index, osRole).toString())
                           .toLower();
      entry.owned = source_->data(index, ownerRole).toBool();
      // Counted over every row of the source, not only over those passing the tab and the filter.
      ownedCount_ += entry.owned ? 1 : 0;
      rows_.push_back(std::move(entry));
    }
  }
  Refilter();
}

void HostListFilter::Refilter() {
  beginResetModel();
  matching_.clear();
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    const Row& entry = rows_[row];
    // Any section other than 0 and 1 passes only hosts not owned, as tab 2 does; contains() with
    // an empty needle is true, so an empty filter passes every row.
    const bool tabPasses = section_ == 0 || (section_ == 1) == entry.owned;
    if (tabPasses && entry.haystack.contains(needle_)) matching_.push_back(int(row));
  }
  endResetModel();
  // Emitted on every refilter, even when no count changed.
  Q_EMIT countsChanged();
}

int HostListFilter::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant HostListFilter::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count() || !source_) return {};
  const int sourceRow = matching_[std::size_t(index.row())];
  if (role == kHostRowRole) return sourceRow;
  // Roles map by offset: kFirstRole + i is kRoleNames[i]. For example, Qt::UserRole + 3 gives slot
  // 2, osName, which is read through the source's own role for that name.
  const int slot = role - kFirstRole;
  if (slot < 0 || slot >= int(kRoleNames.size())) return {};
  return source_->data(source_->index(sourceRow, 0), sourceRoles_[std::size_t(slot)]);
}

QHash<int, QByteArray> HostListFilter::roleNames() const {
  QHash<int, QByteArray> roles{{kHostRowRole, QByteArrayLiteral("hostRow")}};
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) roles.insert(kFirstRole + int(i), kRoleNames[i]);
  return roles;
}

}  // namespace zorvanesse::qml
