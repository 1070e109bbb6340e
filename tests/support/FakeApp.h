#pragma once
// Stand-ins for the controller's QML interface ("App", with its input controller and
// monitor model) and for the tray ("Tray"), for Qt Quick tests of the QML files. The
// fake declares the controller's properties with their types and NOTIFY signals, its
// signals and its invokable methods under the same names, so bindings and handlers
// resolve exactly as against the real one. Tests steer it through a separate control
// object ("AppMock"), never through App's own surface: a component that writes to a
// read-only property of App fails here as it would in the client.
// Thread contract: GUI thread only.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QQmlEngine;

namespace zorvanesse::testing {

class FakeApp;

// App.input: the overlay owner is a guarded pointer cleared when its object dies, and
// `suspended` follows it (SuspendedChanged before overlayOwnerChanged). The pointer
// invokables are recorded among App's calls.
class FakeInput : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* overlayOwner READ overlayOwner WRITE setOverlayOwner NOTIFY overlayOwnerChanged)
  Q_PROPERTY(bool suspended READ suspended NOTIFY SuspendedChanged)
  Q_PROPERTY(bool relativeMode READ relativeMode NOTIFY RelativeModeChanged)

 public:
  explicit FakeInput(FakeApp& app) : app_(app) {}
  QObject* overlayOwner() const { return owner_; }
  void setOverlayOwner(QObject* owner);
  bool suspended() const { return !owner_.isNull(); }
  bool relativeMode() const { return relativeMode_; }
  void SetRelativeMode(bool on);

  Q_INVOKABLE void absolutePointer(qulonglong streamId, double x, double y, double width, double height,
                                   int buttons, int changedButtons, int wheelY = 0, int wheelX = 0);
  Q_INVOKABLE void relativeButtons(int buttons, int changedButtons, int wheelY = 0, int wheelX = 0);
  Q_INVOKABLE void setPointerActive(qulonglong streamId, bool active, bool selectStream = true);
  Q_INVOKABLE void focusPointerStream(qulonglong streamId);

 Q_SIGNALS:
  void overlayOwnerChanged();
  void SuspendedChanged();
  void RelativeModeChanged();
  void overlayRequested();

 private:
  void SetOwner(QObject* owner);

  FakeApp& app_;
  QPointer<QObject> owner_;
  QMetaObject::Connection destroyed_;
  bool relativeMode_ = false;
};

// App.hosts: rows are maps with the host-list roles (hostId, hostName, osName,
// osVersion, agentVersion, isOwner, canConnect, lastSeen); replaced whole by a reset.
class FakeHostModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void Reset(const QVariantList& rows);

 private:
  QVariantList rows_;
};

// App.monitors: rows are MonitorSnapshotEntry maps; snapshot() returns them in order.
class FakeMonitorModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  Q_INVOKABLE QVariantList snapshot() const { return rows_; }

  void Reset(const QVariantList& rows);
  void Insert(int row, const QVariantMap& entry);
  void Remove(int row);
  void Change(int row, const QVariantMap& entry);

 private:
  QVariantList rows_;
};

#define ZV_FAKE_PROPERTY(Type, name) \
  Type name() const { return values_.value(QStringLiteral(#name)).value<Type>(); }

class FakeApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString page READ page NOTIFY PageChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(QString userName READ userName NOTIFY UserChanged)
  Q_PROPERTY(QString userHandle READ userHandle NOTIFY UserChanged)
  Q_PROPERTY(QString activeHostName READ activeHostName NOTIFY connectionChanged)
  Q_PROPERTY(QString sessionMode READ sessionMode NOTIFY connectionChanged)
  Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionChanged)
  Q_PROPERTY(int connectionStage READ connectionStage NOTIFY ConnectionStageChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY BusyChanged)
  Q_PROPERTY(QObject* hosts READ hosts CONSTANT)
  Q_PROPERTY(QObject* monitors READ monitors CONSTANT)
  Q_PROPERTY(QObject* applications READ applications CONSTANT)
  Q_PROPERTY(QObject* input READ input CONSTANT)
  Q_PROPERTY(QObject* clipboard READ clipboard CONSTANT)
  Q_PROPERTY(QObject* path READ path CONSTANT)
  Q_PROPERTY(qulonglong primaryStreamId READ primaryStreamId NOTIFY PrimaryStreamChanged)
  Q_PROPERTY(bool hasPrimaryStream READ hasPrimaryStream NOTIFY PrimaryStreamChanged)
  Q_PROPERTY(bool hasVideoFrame READ hasVideoFrame NOTIFY VideoFrameAvailabilityChanged)
  Q_PROPERTY(bool autoResolution READ autoResolution WRITE setAutoResolution NOTIFY AutoResolutionChanged)
  Q_PROPERTY(bool microphoneEnabled READ microphoneEnabled WRITE setMicrophoneEnabled NOTIFY MicrophoneEnabledChanged)
  Q_PROPERTY(double encodeMs READ encodeMs NOTIFY TelemetryChanged)
  Q_PROPERTY(double decodeMs READ decodeMs NOTIFY TelemetryChanged)
  Q_PROPERTY(double fps READ fps NOTIFY TelemetryChanged)
  Q_PROPERTY(double serverFps READ serverFps NOTIFY TelemetryChanged)
  Q_PROPERTY(double decodedFps READ decodedFps NOTIFY TelemetryChanged)
  Q_PROPERTY(double frameBudgetMs READ frameBudgetMs NOTIFY TelemetryChanged)
  Q_PROPERTY(qulonglong framesDropped READ framesDropped NOTIFY TelemetryChanged)
  Q_PROPERTY(QString encoderBackend READ encoderBackend NOTIFY TelemetryChanged)
  Q_PROPERTY(QString frameConversionPath READ frameConversionPath NOTIFY TelemetryChanged)
  Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY connectionChanged)
  Q_PROPERTY(double rttMs READ rttMs NOTIFY SessionStatusChanged)
  Q_PROPERTY(qlonglong sessionSeconds READ sessionSeconds NOTIFY SessionStatusChanged)
  Q_PROPERTY(QString sessionUser READ sessionUser NOTIFY connectionChanged)
  Q_PROPERTY(double outputVolume READ outputVolume WRITE setOutputVolume NOTIFY AudioSettingsChanged)
  Q_PROPERTY(double inputVolume READ inputVolume WRITE setInputVolume NOTIFY AudioSettingsChanged)
  Q_PROPERTY(QString outputDevice READ outputDevice WRITE setOutputDevice NOTIFY AudioSettingsChanged)
  Q_PROPERTY(QString inputDevice READ inputDevice WRITE setInputDevice NOTIFY AudioSettingsChanged)
  Q_PROPERTY(QVariantList outputDevices READ outputDevices NOTIFY AudioDevicesChanged)
  Q_PROPERTY(QVariantList inputDevices READ inputDevices NOTIFY AudioDevicesChanged)
  Q_PROPERTY(bool monitorCreationPending READ monitorCreationPending NOTIFY MonitorCreationChanged)
  Q_PROPERTY(QVariantList notifications READ notifications NOTIFY NotificationsChanged)
  Q_PROPERTY(QVariantMap fecRepair READ fecRepair NOTIFY networkHealthChanged)
  Q_PROPERTY(QVariantList frameDiscardMetrics READ frameDiscardMetrics NOTIFY networkHealthChanged)
  Q_PROPERTY(bool reducedMotion READ reducedMotion CONSTANT)
  Q_PROPERTY(bool preferHevc READ preferHevc WRITE setPreferHevc NOTIFY VideoSettingsChanged)
  Q_PROPERTY(bool video444 READ video444 WRITE setVideo444 NOTIFY VideoSettingsChanged)
  Q_PROPERTY(bool videoHdr READ videoHdr WRITE setVideoHdr NOTIFY VideoSettingsChanged)

 public:
  explicit FakeApp(QObject* parent = nullptr);

  ZV_FAKE_PROPERTY(QString, page)
  ZV_FAKE_PROPERTY(QString, error)
  ZV_FAKE_PROPERTY(QString, userName)
  ZV_FAKE_PROPERTY(QString, userHandle)
  ZV_FAKE_PROPERTY(QString, activeHostName)
  ZV_FAKE_PROPERTY(QString, sessionMode)
  ZV_FAKE_PROPERTY(QString, connectionState)
  ZV_FAKE_PROPERTY(int, connectionStage)
  ZV_FAKE_PROPERTY(bool, busy)
  QObject* hosts() { return &hosts_; }
  QObject* monitors() { return &monitors_; }
  QObject* applications() { return &applications_; }
  QObject* input() { return &input_; }
  QObject* clipboard() { return &clipboard_; }
  QObject* path() { return &path_; }
  ZV_FAKE_PROPERTY(qulonglong, primaryStreamId)
  ZV_FAKE_PROPERTY(bool, hasPrimaryStream)
  ZV_FAKE_PROPERTY(bool, hasVideoFrame)
  ZV_FAKE_PROPERTY(bool, autoResolution)
  ZV_FAKE_PROPERTY(bool, microphoneEnabled)
  ZV_FAKE_PROPERTY(double, encodeMs)
  ZV_FAKE_PROPERTY(double, decodeMs)
  ZV_FAKE_PROPERTY(double, fps)
  ZV_FAKE_PROPERTY(double, serverFps)
  ZV_FAKE_PROPERTY(double, decodedFps)
  ZV_FAKE_PROPERTY(double, frameBudgetMs)
  ZV_FAKE_PROPERTY(qulonglong, framesDropped)
  ZV_FAKE_PROPERTY(QString, encoderBackend)
  ZV_FAKE_PROPERTY(QString, frameConversionPath)
  ZV_FAKE_PROPERTY(QString, routeLabel)
  ZV_FAKE_PROPERTY(double, rttMs)
  ZV_FAKE_PROPERTY(qlonglong, sessionSeconds)
  ZV_FAKE_PROPERTY(QString, sessionUser)
  ZV_FAKE_PROPERTY(double, outputVolume)
  ZV_FAKE_PROPERTY(double, inputVolume)
  ZV_FAKE_PROPERTY(QString, outputDevice)
  ZV_FAKE_PROPERTY(QString, inputDevice)
  ZV_FAKE_PROPERTY(QVariantList, outputDevices)
  ZV_FAKE_PROPERTY(QVariantList, inputDevices)
  ZV_FAKE_PROPERTY(bool, monitorCreationPending)
  ZV_FAKE_PROPERTY(QVariantList, notifications)
  ZV_FAKE_PROPERTY(QVariantMap, fecRepair)
  ZV_FAKE_PROPERTY(QVariantList, frameDiscardMetrics)
  ZV_FAKE_PROPERTY(bool, reducedMotion)
  ZV_FAKE_PROPERTY(bool, preferHevc)
  ZV_FAKE_PROPERTY(bool, video444)
  ZV_FAKE_PROPERTY(bool, videoHdr)

  void setAutoResolution(bool on) { Write(QStringLiteral("autoResolution"), on); }
  void setMicrophoneEnabled(bool on) { Write(QStringLiteral("microphoneEnabled"), on); }
  void setOutputVolume(double v) { Write(QStringLiteral("outputVolume"), v); }
  void setInputVolume(double v) { Write(QStringLiteral("inputVolume"), v); }
  void setOutputDevice(const QString& id) { Write(QStringLiteral("outputDevice"), id); }
  void setInputDevice(const QString& id) { Write(QStringLiteral("inputDevice"), id); }
  void setPreferHevc(bool on) { Write(QStringLiteral("preferHevc"), on); }
  void setVideo444(bool on) { Write(QStringLiteral("video444"), on); }
  void setVideoHdr(bool on) { Write(QStringLiteral("videoHdr"), on); }

  // Invokables. Each call is recorded; the few with an effect the QML relies on
  // (dismissNotification, disconnectHost, showSignIn, prepareHost and
  // cancelHostPreparation with busy) keep the controller's rules.
  Q_INVOKABLE void Start();
  Q_INVOKABLE void dismissNotification(qulonglong id);
  Q_INVOKABLE int networkWarningLevel(qulonglong streamId) const;
  Q_INVOKABLE bool networkPoor(qulonglong streamId) const;
  Q_INVOKABLE void signInWithPassword(const QString& email, const QString& password);
  Q_INVOKABLE void showSignIn();
  Q_INVOKABLE void openCreateAccount();
  Q_INVOKABLE void openPasswordReset();
  Q_INVOKABLE void openAccount();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void refreshHosts();
  Q_INVOKABLE void saveDevice(const QString& hostId);
  Q_INVOKABLE void prepareHost(const QString& hostId);
  Q_INVOKABLE void cancelHostPreparation();
  Q_INVOKABLE void connectHost(int index, const QString& windowsUser, const QString& windowsPassword,
                               const QString& sessionMode = QStringLiteral("desktop"));
  Q_INVOKABLE void disconnectHost();
  Q_INVOKABLE void signOutWindows();
  Q_INVOKABLE void registerSurface(QObject* surface);
  Q_INVOKABLE bool registerWindow(QObject* window, qulonglong streamId);
  Q_INVOKABLE void unregisterMonitorWindow(qulonglong streamId);
  Q_INVOKABLE bool createMonitor(int width, int height, int fps, int codec, int quality, int chroma,
                                 bool hdr, int networkMbps);
  Q_INVOKABLE bool reconfigureMonitor(qulonglong streamId, int width, int height, int fps, int codec,
                                      int quality, int chroma, bool hdr, int networkMbps);
  Q_INVOKABLE void removeMonitor(qulonglong streamId);
  Q_INVOKABLE void moveMonitor(qulonglong streamId, int desktopX, int desktopY);
  Q_INVOKABLE void scheduleAutoResize(int pixelWidth, int pixelHeight);

  // Steering, for the control object.
  void Write(const QString& name, const QVariant& value);
  void SetWarningLevel(quint32 streamId, int level) { warningLevels_[streamId] = level; }
  void PushNotification(const QString& severity, const QString& message);
  QVariantList Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  void Reset();
  FakeInput& Input() { return input_; }
  FakeMonitorModel& Monitors() { return monitors_; }
  FakeHostModel& Hosts() { return hosts_; }
  void SetRegisterWindowResult(bool accepted) { registerWindowResult_ = accepted; }

 Q_SIGNALS:
  void monitorConfigurationFinished(qulonglong streamId, bool accepted);
  void VideoSettingsChanged();
  void deviceAdded();
  void hostCapabilitiesReady(const QString& hostId, bool desktop, bool applications);
  void ConnectionStageChanged();
  void monitorWindowReady(QObject* window, bool ready);
  void PageChanged();
  void errorChanged();
  void UserChanged();
  void connectionChanged();
  void BusyChanged();
  void PrimaryStreamChanged();
  void VideoFrameAvailabilityChanged();
  void AutoResolutionChanged();
  void MicrophoneEnabledChanged();
  void TelemetryChanged();
  void SessionStatusChanged();
  void networkHealthChanged();
  void monitorRemoved(qulonglong streamId);
  void monitorAvailable(qulonglong streamId);
  void applicationStreamConfigured(qulonglong streamId, uint generation);
  void MonitorCreationChanged();
  void AudioSettingsChanged();
  void AudioDevicesChanged();
  void NotificationsChanged();
  void DiagnosticSettingsChanged();

 private:
  friend class FakeInput;
  void Record(const char* name, const QVariantList& args = {});

  QVariantMap values_;
  QHash<quint32, int> warningLevels_;
  QVariantList calls_;
  qulonglong nextNotificationId_ = 0;
  FakeHostModel hosts_;
  FakeMonitorModel monitors_;
  QObject applications_;
  FakeInput input_{*this};
  bool registerWindowResult_ = true;
  bool preparing_ = false;
  QObject clipboard_;
  QObject path_;
};

#undef ZV_FAKE_PROPERTY

// "AppMock": what a test does to the fake controller.
class FakeAppControl : public QObject {
  Q_OBJECT

 public:
  FakeAppControl(FakeApp& app, QObject* parent = nullptr) : QObject(parent), app_(app) {}

  // Sets a property of App (read-only ones included) and emits its NOTIFY signal when
  // the value changes; for a constant one (reducedMotion) it takes effect in bindings
  // created afterwards, as in the client.
  Q_INVOKABLE void set(const QString& name, const QVariant& value) { app_.Write(name, value); }
  Q_INVOKABLE void emitSignal(const QString& name);
  Q_INVOKABLE void setWarningLevel(qulonglong streamId, int level) {
    app_.SetWarningLevel(static_cast<quint32>(streamId), level);
  }
  // Adds a notification by the controller's rule: a repeat of an entry's severity and
  // message raises its count instead.
  Q_INVOKABLE void notify(const QString& severity, const QString& message) {
    app_.PushNotification(severity, message);
  }
  Q_INVOKABLE QVariantList calls() const { return app_.Calls(); }
  // How many times the invokable `name` was called.
  Q_INVOKABLE int callCount(const QString& name) const;
  Q_INVOKABLE void clearCalls() { app_.ClearCalls(); }
  Q_INVOKABLE void setMonitors(const QVariantList& rows) { app_.Monitors().Reset(rows); }
  Q_INVOKABLE void insertMonitor(int row, const QVariantMap& entry) { app_.Monitors().Insert(row, entry); }
  Q_INVOKABLE void removeMonitor(int row) { app_.Monitors().Remove(row); }
  Q_INVOKABLE void setHosts(const QVariantList& rows) { app_.Hosts().Reset(rows); }
  Q_INVOKABLE void setRelativeMode(bool on) { app_.Input().SetRelativeMode(on); }
  // What App.registerWindow answers from now on (true at first and after a reset).
  Q_INVOKABLE void setRegisterWindowResult(bool accepted) { app_.SetRegisterWindowResult(accepted); }
  // Back to the controller's initial values, no calls, no monitors, no hosts, no input owner.
  Q_INVOKABLE void reset() { app_.Reset(); }

 private:
  FakeApp& app_;
};

// "Tray": the overlay request and the exit call of the tray object.
class FakeTray : public QObject {
  Q_OBJECT
  Q_PROPERTY(int exitCalls READ exitCalls NOTIFY exitCallsChanged)

 public:
  using QObject::QObject;
  int exitCalls() const { return exitCalls_; }
  Q_INVOKABLE void exitApplication() {
    ++exitCalls_;
    Q_EMIT exitCallsChanged();
  }
  Q_INVOKABLE void requestOverlay() { Q_EMIT overlayRequested(); }
  Q_INVOKABLE void resetCalls() {
    exitCalls_ = 0;
    Q_EMIT exitCallsChanged();
  }

 Q_SIGNALS:
  void overlayRequested();
  void exitCallsChanged();

 private:
  int exitCalls_ = 0;
};

}  // namespace zorvanesse::testing
