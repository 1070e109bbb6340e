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

#include <functional>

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
  // Session overlay: the shortcut and send-rate settings of the input details.
  Q_PROPERTY(bool remoteSystemShortcuts READ remoteSystemShortcuts WRITE setRemoteSystemShortcuts
                 NOTIFY remoteSystemShortcutsChanged)
  Q_PROPERTY(int sendRateHz READ sendRateHz WRITE setSendRateHz NOTIFY sendRateHzChanged)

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

  // Session overlay: the controller's rules (0, 125 and 500 only; a repeat is ignored).
  bool remoteSystemShortcuts() const { return remoteSystemShortcuts_; }
  void setRemoteSystemShortcuts(bool on);
  int sendRateHz() const { return sendRateHz_; }
  void setSendRateHz(int hz);
  void ResetSettings();

 Q_SIGNALS:
  void overlayOwnerChanged();
  void SuspendedChanged();
  void RelativeModeChanged();
  void overlayRequested();
  void remoteSystemShortcutsChanged();
  void sendRateHzChanged();

 private:
  void SetOwner(QObject* owner);

  FakeApp& app_;
  QPointer<QObject> owner_;
  QMetaObject::Connection destroyed_;
  bool relativeMode_ = false;
  bool remoteSystemShortcuts_ = true;
  int sendRateHz_ = 0;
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

// ---- Session overlay additions: App.clipboard, App.path and App.applications ----
// Each holds its values in a map that AppMock.setOn writes; every property of one
// object shares its change signal (`changed`, or `Changed` for the path inspector),
// as in the controller. Calls are recorded into App's call list as "<object>.<name>".
class FakeValueObject : public QObject {
  Q_OBJECT

 public:
  using Recorder = std::function<void(const QString&, const QVariantList&)>;
  FakeValueObject(QString name, Recorder recorder) : name_(std::move(name)), recorder_(std::move(recorder)) {}
  QVariant Value(const char* key) const { return values_.value(QString::fromLatin1(key)); }
  // Sets one property and emits the shared change signal when the value changes.
  void Write(const QString& key, const QVariant& value);
  void Reset(const QVariantMap& values);

 protected:
  void Record(const char* call, const QVariantList& args = {}) {
    if (recorder_) recorder_(name_ + QLatin1Char('.') + QString::fromLatin1(call), args);
  }
  virtual void EmitChanged() = 0;

 private:
  QString name_;
  Recorder recorder_;
  QVariantMap values_;
};

class FakeClipboard : public FakeValueObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString lastText READ lastText NOTIFY changed)
  Q_PROPERTY(QStringList textHistory READ textHistory NOTIFY changed)

 public:
  explicit FakeClipboard(Recorder recorder) : FakeValueObject(QStringLiteral("clipboard"), std::move(recorder)) {}
  bool enabled() const { return Value("enabled").toBool(); }
  void setEnabled(bool on) {
    Record("setEnabled", {on});
    Write(QStringLiteral("enabled"), on);
  }
  bool ready() const { return Value("ready").toBool(); }
  QString lastText() const { return textHistory().value(0); }
  QStringList textHistory() const { return Value("textHistory").toStringList(); }
  Q_INVOKABLE void restoreText(const QString& text) { Record("restoreText", {text}); }

 Q_SIGNALS:
  void changed();

 protected:
  void EmitChanged() override { Q_EMIT changed(); }
};

class FakePathInspector : public FakeValueObject {
  Q_OBJECT
  Q_PROPERTY(bool live READ live NOTIFY Changed)
  Q_PROPERTY(double shardLossPercent READ shardLossPercent NOTIFY Changed)
  Q_PROPERTY(double delayAboveFloorMs READ delayAboveFloorMs NOTIFY Changed)
  Q_PROPERTY(double minimumRttMs READ minimumRttMs NOTIFY Changed)
  Q_PROPERTY(double outageMaxMs READ outageMaxMs NOTIFY Changed)

 public:
  explicit FakePathInspector(Recorder recorder) : FakeValueObject(QStringLiteral("path"), std::move(recorder)) {}
  bool live() const { return Value("live").toBool(); }
  double shardLossPercent() const { return Value("shardLossPercent").toDouble(); }
  double delayAboveFloorMs() const { return Value("delayAboveFloorMs").toDouble(); }
  double minimumRttMs() const { return Value("minimumRttMs").toDouble(); }
  double outageMaxMs() const { return Value("outageMaxMs").toDouble(); }

 Q_SIGNALS:
  void Changed();

 protected:
  void EmitChanged() override { Q_EMIT Changed(); }
};

class FakeApplications : public FakeValueObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  explicit FakeApplications(Recorder recorder)
      : FakeValueObject(QStringLiteral("applications"), std::move(recorder)) {}
  QVariantList entries() const { return Value("entries").toList(); }
  bool ready() const { return Value("ready").toBool(); }
  bool loading() const { return Value("loading").toBool(); }
  QString error() const { return Value("error").toString(); }
  Q_INVOKABLE void refresh() { Record("refresh"); }
  Q_INVOKABLE void launch(const QString& id) { Record("launch", {id}); }

 Q_SIGNALS:
  void changed();

 protected:
  void EmitChanged() override { Q_EMIT changed(); }
};
// ---- end of the session overlay additions ----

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
  // ---- Session overlay additions: what the transport states about the session's
  // protection, which the controller is to expose. transportEncrypted: the session is
  // up over DTLS-SRTP; hostIdentityVerified: the host's DTLS certificate matched the
  // fingerprint of the answer the service returned. Both false outside a session.
  Q_PROPERTY(bool transportEncrypted READ transportEncrypted NOTIFY connectionChanged)
  Q_PROPERTY(bool hostIdentityVerified READ hostIdentityVerified NOTIFY connectionChanged)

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
  ZV_FAKE_PROPERTY(bool, transportEncrypted)
  ZV_FAKE_PROPERTY(bool, hostIdentityVerified)

  void setAutoResolution(bool on) { Write(QStringLiteral("autoResolution"), on); }
  void setMicrophoneEnabled(bool on) { Write(QStringLiteral("microphoneEnabled"), on); }
  void setOutputVolume(double v) { Write(QStringLiteral("outputVolume"), v); }
  void setInputVolume(double v) { Write(QStringLiteral("inputVolume"), v); }
  void setOutputDevice(const QString& id) {
    if (!devicesRefused_) Write(QStringLiteral("outputDevice"), id);
  }
  void setInputDevice(const QString& id) {
    if (!devicesRefused_) Write(QStringLiteral("inputDevice"), id);
  }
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
  void SetDevicesRefused(bool refused) { devicesRefused_ = refused; }
  // Session overlay additions: a sub-object by its App property name, or null.
  QObject* SubObject(const QString& name);
  void RecordCall(const QString& name, const QVariantList& args);
  void SetReconfigureResult(bool result) { reconfigureResult_ = result; }
  void ChangeMonitor(int row, const QVariantMap& entry) { monitors_.Change(row, entry); }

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
  void monitorMoveFinished(qulonglong streamId, bool accepted);

 private:
  friend class FakeInput;
  void Record(const char* name, const QVariantList& args = {});

  QVariantMap values_;
  QHash<quint32, int> warningLevels_;
  QVariantList calls_;
  qulonglong nextNotificationId_ = 0;
  bool reconfigureResult_ = true;
  FakeHostModel hosts_;
  FakeMonitorModel monitors_;
  FakeApplications applications_{[this](const QString& n, const QVariantList& a) { RecordCall(n, a); }};
  FakeInput input_{*this};
  bool registerWindowResult_ = true;
  bool devicesRefused_ = false;
  bool preparing_ = false;
  FakeClipboard clipboard_{[this](const QString& n, const QVariantList& a) { RecordCall(n, a); }};
  FakePathInspector path_{[this](const QString& n, const QVariantList& a) { RecordCall(n, a); }};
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
  // Whether App refuses the audio devices QML chooses (as a device that went away is
  // refused), keeping the ones it holds (false at first and after a reset).
  Q_INVOKABLE void setDevicesRefused(bool refused) { app_.SetDevicesRefused(refused); }
  // Back to the controller's initial values, no calls, no monitors, no hosts, no input owner.
  Q_INVOKABLE void reset() { app_.Reset(); }

  // ---- Session overlay additions ----
  // Sets a property of App.clipboard, App.path, App.applications or App.input.
  Q_INVOKABLE void setOn(const QString& object, const QString& name, const QVariant& value);
  // Emits a signal without parameters of one of those sub-objects.
  Q_INVOKABLE void emitOn(const QString& object, const QString& signal);
  // Replaces one monitor row (dataChanged for it).
  Q_INVOKABLE void changeMonitor(int row, const QVariantMap& entry) { app_.ChangeMonitor(row, entry); }
  // What App.reconfigureMonitor returns from now on (true after reset).
  Q_INVOKABLE void setReconfigureResult(bool result) { app_.SetReconfigureResult(result); }
  // Emits App.monitorConfigurationFinished(streamId, accepted).
  Q_INVOKABLE void finishConfiguration(qulonglong streamId, bool accepted) {
    Q_EMIT app_.monitorConfigurationFinished(streamId, accepted);
  }
  // Emits App.monitorMoveFinished(streamId, accepted).
  Q_INVOKABLE void finishMove(qulonglong streamId, bool accepted) {
    Q_EMIT app_.monitorMoveFinished(streamId, accepted);
  }
  // The arguments of the last call of `name`, or an empty list.
  Q_INVOKABLE QVariantList lastCall(const QString& name) const;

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
