/*
 * Stands in for the application object and its sub-objects in QML tests. FakeApp keeps its
 * property values in values_, keyed by property name, and changes them through Write, which emits
 * the property's notify signal. Its invokable methods append name-and-args maps to calls_, and a
 * few of them also change state the way the controller would. FakeAppControl lets a test emit
 * signals by name, set sub-object properties and inspect the recorded calls. The host and monitor
 * models serve lists of variant maps through roles numbered from Qt::UserRole + 1. Reset restores
 * the defaults and then fires every notify signal.
 */
#include "support/FakeApp.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <algorithm>

namespace zorvanesse::testing {

void FakeInput::setOverlayOwner(QObject* owner) {
  // The old destroyed connection is dropped before a new one is made, so destroying a previous
  // owner cannot clear the current one; passing the same owner again emits nothing.
  if (owner_ == owner) return;
  disconnect(destroyed_);
  if (owner) destroyed_ = connect(owner, &QObject::destroyed, this, [this] { SetOwner(nullptr); });
  SetOwner(owner);
}

void FakeInput::SetOwner(QObject* owner) {
  const bool wasSuspended = suspended();
  owner_ = owner;
  // suspended() is compared before and after the change, so SuspendedChanged fires only when it
  // actually flips, while overlayOwnerChanged fires on every owner change.
  if (wasSuspended != suspended()) Q_EMIT SuspendedChanged();
  Q_EMIT overlayOwnerChanged();
}

void FakeInput::SetRelativeMode(bool on) {
  if (relativeMode_ == on) return;
  relativeMode_ = on;
  Q_EMIT RelativeModeChanged();
}

void FakeInput::absolutePointer(qulonglong streamId, double x, double y, double width, double height,
                                int buttons, int changedButtons, int wheelY, int wheelX) {
  // The arguments are stored in parameter order, which is the order lastCall returns them to a
  // test.
  app_.Record("absolutePointer", {streamId, x, y, width, height, buttons, changedButtons, wheelY, wheelX});
}

void FakeInput::relativeButtons(int buttons, int changedButtons, int wheelY, int wheelX) {
  app_.Record("relativeButtons", {buttons, changedButtons, wheelY, wheelX});
}

void FakeInput::setPointerActive(qulonglong streamId, bool active, bool selectStream) {
  app_.Record("setPointerActive", {streamId, active, selectStream});
}

void FakeInput::focusPointerStream(qulonglong streamId) { app_.Record("focusPointerStream", {streamId}); }

namespace {
// Each name's position fixes its role: role = Qt::UserRole + 1 + index, so "isOwner" at index 5 is
// Qt::UserRole + 6.
const QList<QByteArray> kHostRoles = {"hostId",       "hostName", "osName",     "osVersion",
                                      "agentVersion", "isOwner",  "canConnect", "lastSeen"};
}  // namespace

int FakeHostModel::rowCount(const QModelIndex& parent) const {
  // The model is a flat list, so any valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FakeHostModel::data(const QModelIndex& index, int role) const {
  // The role is turned back into a position in kHostRoles, so Qt::UserRole + 1 gives column 0,
  // "hostId"; roles outside the list and rows past the end give an invalid QVariant.
  const int column = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= rows_.size() || column < 0 || column >= kHostRoles.size()) {
    return {};
  }
  const QVariant value = rows_.at(index.row()).toMap().value(QString::fromLatin1(kHostRoles.at(column)));
  if (value.isValid()) return value;
  // When a row's map lacks the key, isOwner and canConnect (columns 5 and 6) read as false and
  // every other role reads as an empty string.
  return column == 5 || column == 6 ? QVariant(false) : QVariant(QString());
}

QHash<int, QByteArray> FakeHostModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < kHostRoles.size(); ++i) names.insert(Qt::UserRole + 1 + i, kHostRoles.at(i));
  return names;
}

void FakeHostModel::Reset(const QVariantList& rows) {
  beginResetModel();
  rows_ = rows;
  endResetModel();
}

namespace {
const QList<QByteArray> kMonitorRoles = {"streamId", "generation", "pixelWidth", "pixelHeight",
                                         "fps", "desktopX", "desktopY", "bitrateMbps", "chroma",
                                         "bitDepth", "quality", "codec", "hdr", "primary"};
}  // namespace

int FakeMonitorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FakeMonitorModel::data(const QModelIndex& index, int role) const {
  const int column = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= rows_.size() || column < 0 || column >= kMonitorRoles.size()) {
    return {};
  }
  // Unlike the host model, this one has no defaults: a key missing from the row's map gives an
  // invalid QVariant.
  return rows_.at(index.row()).toMap().value(QString::fromLatin1(kMonitorRoles.at(column)));
}

QHash<int, QByteArray> FakeMonitorModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < kMonitorRoles.size(); ++i) names.insert(Qt::UserRole + 1 + i, kMonitorRoles.at(i));
  return names;
}

void FakeMonitorModel::Reset(const QVariantList& rows) {
  beginResetModel();
  rows_ = rows;
  endResetModel();
}

void FakeMonitorModel::Insert(int row, const QVariantMap& entry) {
  // The row is clamped, so -3 inserts at the front and any row past the end appends.
  row = std::clamp(row, 0, static_cast<int>(rows_.size()));
  beginInsertRows({}, row, row);
  rows_.insert(row, entry);
  endInsertRows();
}

void FakeMonitorModel::Remove(int row) {
  // Out-of-range rows are ignored without a warning, here and in Change.
  if (row < 0 || row >= rows_.size()) return;
  beginRemoveRows({}, row, row);
  rows_.removeAt(row);
  endRemoveRows();
}

void FakeMonitorModel::Change(int row, const QVariantMap& entry) {
  if (row < 0 || row >= rows_.size()) return;
  rows_[row] = entry;
  // Only the changed row is reported, with no role list, so views refresh every role of that row.
  Q_EMIT dataChanged(index(row), index(row));
}

FakeApp::FakeApp(QObject* parent) : QObject(parent) { Reset(); }

void FakeApp::Reset() {
  // Keys must match property names exactly, because Write looks properties up by these names.
  values_ = {
      {QStringLiteral("page"), QStringLiteral("loading")},
      {QStringLiteral("error"), QString()},
      {QStringLiteral("userName"), QString()},
      {QStringLiteral("userHandle"), QString()},
      {QStringLiteral("activeHostName"), QString()},
      {QStringLiteral("sessionMode"), QStringLiteral("desktop")},
      {QStringLiteral("connectionState"), QStringLiteral("disconnected")},
      {QStringLiteral("connectionStage"), 0},
      {QStringLiteral("busy"), false},
      {QStringLiteral("primaryStreamId"), qulonglong{0}},
      {QStringLiteral("hasPrimaryStream"), false},
      {QStringLiteral("hasVideoFrame"), false},
      {QStringLiteral("autoResolution"), false},
      {QStringLiteral("microphoneEnabled"), false},
      {QStringLiteral("encodeMs"), 0.0},
      {QStringLiteral("decodeMs"), 0.0},
      {QStringLiteral("fps"), 0.0},
      {QStringLiteral("serverFps"), 0.0},
      {QStringLiteral("decodedFps"), 0.0},
      {QStringLiteral("frameBudgetMs"), 1000.0 / 60.0},
      {QStringLiteral("framesDropped"), qulonglong{0}},
      {QStringLiteral("encoderBackend"), QStringLiteral("Waiting for frame")},
      {QStringLiteral("frameConversionPath"), QStringLiteral("Waiting for frame")},
      {QStringLiteral("routeLabel"), QString()},
      {QStringLiteral("rttMs"), -1.0},
      {QStringLiteral("sessionSeconds"), qlonglong{0}},
      {QStringLiteral("sessionUser"), QString()},
      {QStringLiteral("outputVolume"), 1.0},
      {QStringLiteral("inputVolume"), 1.0},
      {QStringLiteral("outputDevice"), QString()},
      {QStringLiteral("inputDevice"), QString()},
      {QStringLiteral("outputDevices"), QVariantList()},
      {QStringLiteral("inputDevices"), QVariantList()},
      {QStringLiteral("monitorCreationPending"), false},
      {QStringLiteral("notifications"), QVariantList()},
      {QStringLiteral("fecRepair"), QVariantMap()},
      {QStringLiteral("frameDiscardMetrics"), QVariantList()},
      {QStringLiteral("reducedMotion"), false},
      {QStringLiteral("preferHevc"), false},
      {QStringLiteral("video444"), false},
      {QStringLiteral("videoHdr"), false},
  };
  // The notification id counter is not reset, so ids keep rising across resets.
  warningLevels_.clear();
  calls_.clear();
  monitors_.Reset({});
  hosts_.Reset({});
  registerWindowResult_ = true;
  devicesRefused_ = false;
  preparing_ = false;
  reconfigureResult_ = true;
  clipboard_.Reset({{QStringLiteral("enabled"), true}});
  path_.Reset({});
  applications_.Reset({});
  input_.ResetSettings();
  input_.setOverlayOwner(nullptr);
  input_.SetRelativeMode(false);
  // Every binding re-reads its value.
  const QMetaObject* meta = metaObject();
  // Starting at propertyOffset limits this to FakeApp's own properties. The signals are invoked
  // directly, so every listener has updated before Reset returns.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    if (property.hasNotifySignal()) property.notifySignal().invoke(this, Qt::DirectConnection);
  }
}

void FakeApp::Write(const QString& name, const QVariant& value) {
  const QMetaObject* meta = metaObject();
  const int index = meta->indexOfProperty(name.toLatin1().constData());
  if (index < 0) {
    qWarning("AppMock.set: App has no property %s", qPrintable(name));
    return;
  }
  const QMetaProperty property = meta->property(index);
  QVariant converted = value;
  // Converting to the property's type makes the change check compare like with like; for example,
  // writing 1 to a bool property that already holds true emits nothing.
  converted.convert(property.metaType());
  if (values_.value(name) == converted) return;
  values_.insert(name, converted);
  if (property.hasNotifySignal()) property.notifySignal().invoke(this, Qt::DirectConnection);
}

// A notification with the same severity and message as an existing one raises that entry's count
// and keeps its id; otherwise a new entry is appended with the next id and a count of 1.
void FakeApp::PushNotification(const QString& severity, const QString& message) {
  QVariantList list = notifications();
  for (QVariant& item : list) {
    QVariantMap entry = item.toMap();
    if (entry.value(QStringLiteral("severity")) == severity &&
        entry.value(QStringLiteral("message")) == message) {
      entry.insert(QStringLiteral("count"), entry.value(QStringLiteral("count")).toInt() + 1);
      item = entry;
      values_.insert(QStringLiteral("notifications"), list);
      Q_EMIT NotificationsChanged();
      return;
    }
  }
  list.append(QVariantMap{{QStringLiteral("id"), ++nextNotificationId_},
                          {QStringLiteral("severity"), severity},
                          {QStringLiteral("message"), message},
                          {QStringLiteral("count"), 1}});
  values_.insert(QStringLiteral("notifications"), list);
  Q_EMIT NotificationsChanged();
}

void FakeApp::Record(const char* name, const QVariantList& args) {
  calls_.append(QVariantMap{{QStringLiteral("name"), QString::fromLatin1(name)},
                            {QStringLiteral("args"), args}});
}

void FakeApp::Start() { Record("Start"); }

void FakeApp::dismissNotification(qulonglong id) {
  // The call is recorded even when no entry has this id. Only the first match is removed, and an
  // unknown id emits nothing.
  Record("dismissNotification", {id});
  QVariantList list = notifications();
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (list.at(i).toMap().value(QStringLiteral("id")).toULongLong() == id) {
      list.removeAt(i);
      values_.insert(QStringLiteral("notifications"), list);
      Q_EMIT NotificationsChanged();
      return;
    }
  }
}

int FakeApp::networkWarningLevel(qulonglong streamId) const {
  // Stream ids are looked up truncated to 32 bits; a stream with no stored level reads as 0.
  return warningLevels_.value(static_cast<quint32>(streamId), 0);
}

bool FakeApp::networkPoor(qulonglong) const { return false; }

void FakeApp::signInWithPassword(const QString& email, const QString& password) {
  Record("signInWithPassword", {email, password});
}

void FakeApp::showSignIn() {
  Record("showSignIn");
  Write(QStringLiteral("page"), QStringLiteral("signIn"));
}

void FakeApp::openCreateAccount() { Record("openCreateAccount"); }
void FakeApp::openPasswordReset() { Record("openPasswordReset"); }
void FakeApp::openAccount() { Record("openAccount"); }
void FakeApp::signOut() { Record("signOut"); }
void FakeApp::refreshHosts() { Record("refreshHosts"); }
void FakeApp::saveDevice(const QString& hostId) { Record("saveDevice", {hostId}); }
// The controller's gate: a check starts (busy) only while disconnected and for an id;
// cancelling clears busy only while a check is pending.
void FakeApp::prepareHost(const QString& hostId) {
  Record("prepareHost", {hostId});
  if (connectionState() != QLatin1String("disconnected") || hostId.isEmpty()) return;
  // preparing_ is what lets cancelHostPreparation tell a pending check apart from busy that was
  // set some other way.
  preparing_ = true;
  Write(QStringLiteral("busy"), true);
}

void FakeApp::cancelHostPreparation() {
  Record("cancelHostPreparation");
  if (!preparing_) return;
  preparing_ = false;
  Write(QStringLiteral("busy"), false);
}

void FakeApp::connectHost(int index, const QString& windowsUser, const QString& windowsPassword,
                          const QString& sessionMode) {
  Record("connectHost", {index, windowsUser, windowsPassword, sessionMode});
}

void FakeApp::disconnectHost() {
  Record("disconnectHost");
  const QString page = this->page();
  // Only the workspace and applications pages return to hosts; any other page stays. The page is
  // written before connectionState, so listeners to the state change already see the new page.
  if (page == QLatin1String("workspace") || page == QLatin1String("applications")) {
    Write(QStringLiteral("page"), QStringLiteral("hosts"));
  }
  Write(QStringLiteral("connectionState"), QStringLiteral("disconnected"));
}

void FakeApp::signOutWindows() { Record("signOutWindows"); }
void FakeApp::registerSurface(QObject* surface) { Record("registerSurface", {QVariant::fromValue(surface)}); }

bool FakeApp::registerWindow(QObject* window, qulonglong streamId) {
  Record("registerWindow", {QVariant::fromValue(window), streamId});
  // Returns registerWindowResult_, which Reset sets to true.
  return registerWindowResult_;
}

void FakeApp::unregisterMonitorWindow(qulonglong streamId) { Record("unregisterMonitorWindow", {streamId}); }

bool FakeApp::createMonitor(int width, int height, int fps, int codec, int quality, int chroma, bool hdr,
                            int networkMbps) {
  // Always reports success; reconfigureMonitor instead returns reconfigureResult_, which is true
  // after Reset.
  Record("createMonitor", {width, height, fps, codec, quality, chroma, hdr, networkMbps});
  return true;
}

bool FakeApp::reconfigureMonitor(qulonglong streamId, int width, int height, int fps, int codec, int quality,
                                 int chroma, bool hdr, int networkMbps) {
  Record("reconfigureMonitor", {streamId, width, height, fps, codec, quality, chroma, hdr, networkMbps});
  return reconfigureResult_;
}

void FakeApp::removeMonitor(qulonglong streamId) { Record("removeMonitor", {streamId}); }

void FakeApp::moveMonitor(qulonglong streamId, int desktopX, int desktopY) {
  Record("moveMonitor", {streamId, desktopX, desktopY});
}

void FakeApp::scheduleAutoResize(int pixelWidth, int pixelHeight) {
  Record("scheduleAutoResize", {pixelWidth, pixelHeight});
}

void FakeAppControl::emitSignal(const QString& name) {
  const QMetaObject* meta = app_.metaObject();
  // Only signals declared on FakeApp's own class, not inherited ones, with no parameters can be
  // emitted; the first one whose name matches is invoked directly.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() == QMetaMethod::Signal && method.name() == name.toLatin1() &&
        method.parameterCount() == 0) {
      method.invoke(&app_, Qt::DirectConnection);
      return;
    }
  }
  qWarning("AppMock.emitSignal: App has no signal %s without parameters", qPrintable(name));
}

int FakeAppControl::callCount(const QString& name) const {
  int count = 0;
  // Counts the entries whose name matches exactly; the arguments are not compared.
  for (const QVariant& call : app_.Calls()) {
    if (call.toMap().value(QStringLiteral("name")).toString() == name) ++count;
  }
  return count;
}

// ---- Session overlay additions ----

void FakeInput::setRemoteSystemShortcuts(bool on) {
  if (remoteSystemShortcuts_ == on) return;
  remoteSystemShortcuts_ = on;
  Q_EMIT remoteSystemShortcutsChanged();
}

void FakeInput::setSendRateHz(int hz) {
  // Only 0, 125 and 500 are accepted; any other rate, such as 250, is ignored silently and leaves
  // the current rate in place.
  if (hz == sendRateHz_ || (hz != 0 && hz != 125 && hz != 500)) return;
  sendRateHz_ = hz;
  Q_EMIT sendRateHzChanged();
}

void FakeInput::ResetSettings() {
  // Going through the setters means signals fire only for settings that actually change.
  setRemoteSystemShortcuts(true);
  setSendRateHz(0);
}

void FakeValueObject::Write(const QString& key, const QVariant& value) {
  // Works like FakeApp::Write, except that any changed key emits the object's single EmitChanged
  // signal.
  const int index = metaObject()->indexOfProperty(key.toLatin1().constData());
  if (index < 0) {
    qWarning("AppMock.setOn: %s has no property %s", qPrintable(name_), qPrintable(key));
    return;
  }
  QVariant converted = value;
  converted.convert(metaObject()->property(index).metaType());
  if (values_.value(key) == converted) return;
  values_.insert(key, converted);
  EmitChanged();
}

void FakeValueObject::Reset(const QVariantMap& values) {
  // The whole map is replaced and the change is emitted even when the values are the same.
  values_ = values;
  EmitChanged();
}

QObject* FakeApp::SubObject(const QString& name) {
  // Unknown names give nullptr; setOn and emitOn warn about them.
  if (name == QLatin1String("clipboard")) return &clipboard_;
  if (name == QLatin1String("path")) return &path_;
  if (name == QLatin1String("applications")) return &applications_;
  if (name == QLatin1String("input")) return &input_;
  return nullptr;
}

void FakeApp::RecordCall(const QString& name, const QVariantList& args) {
  // Takes the name as a QString, whereas Record takes a Latin-1 C string; both append the same
  // kind of entry.
  calls_.append(QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("args"), args}});
}

void FakeAppControl::setOn(const QString& object, const QString& name, const QVariant& value) {
  QObject* target = app_.SubObject(object);
  // Value objects go through their own Write, with its type conversion and change check. Any other
  // sub-object goes through QObject::setProperty, so a declared property's setter runs, while an
  // undeclared name becomes a dynamic property without a warning.
  if (auto* values = qobject_cast<FakeValueObject*>(target)) {
    values->Write(name, value);
  } else if (target) {
    target->setProperty(name.toLatin1().constData(), value);
  } else {
    qWarning("AppMock.setOn: App has no sub-object %s", qPrintable(object));
  }
}

void FakeAppControl::emitOn(const QString& object, const QString& signal) {
  QObject* target = app_.SubObject(object);
  // invokeMethod looks the member up by name, so any signal or invokable taking no arguments
  // works; a lookup that fails only produces the warning.
  if (!target || !QMetaObject::invokeMethod(target, signal.toLatin1().constData(), Qt::DirectConnection)) {
    qWarning("AppMock.emitOn: %s has no signal %s", qPrintable(object), qPrintable(signal));
  }
}

QVariantList FakeAppControl::lastCall(const QString& name) const {
  const QVariantList calls = app_.Calls();
  // The search runs from the newest call backwards, so the latest matching call wins. A name that
  // was never called gives an empty list, the same result as a call with no arguments.
  for (auto it = calls.crbegin(); it != calls.crend(); ++it) {
    const QVariantMap call = it->toMap();
    if (call.value(QStringLiteral("name")).toString() == name) return call.value(QStringLiteral("args")).toList();
  }
  return {};
}

}  // namespace zorvanesse::testing
