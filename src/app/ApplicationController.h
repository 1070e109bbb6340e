#pragma once
// The application controller: the object QML sees as "App". It owns every long-lived
// service of the client (clipboard, service client, credential store, transport, input,
// host list, monitor list, audio playback, microphone capture, video pipeline, recovery
// journal, path inspector, client-display mirror, audio and video preferences, discard
// statistics), signs the user in and keeps the sign-in, prepares, opens and tears down the
// connection to a host, routes the host's control records (ControlRouting.h), keeps the
// remote monitors and their stream configurations, and surfaces failures and
// confirmations as notifications.
//
// Threads: the controller and its services live on the GUI thread. It runs three worker
// threads of its own, "Zorvanesse platform operations" (credential store, release of
// graphics objects), "Zorvanesse transport lifecycle" (the transport) and "Zorvanesse
// microphone capture", and the video pipeline runs "Zorvanesse video decode". Work
// crosses by queued calls; transport signals arrive queued and carry the request epoch of
// their attempt, and every handler drops a signal of another epoch. At exit each worker
// thread gets a bounded wait; one that does not stop is logged and left behind with what
// it uses, so a blocked keyring call, a stuck transport or a stuck audio input cannot hang
// the process. The audio player runs its own playback thread ("Zorvanesse audio playback").
#include <QCursor>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QWindow>
#include <array>
#include <memory>
#include <optional>

#include "app/ControlRouting.h"
#include "app/GuiStallGuard.h"
#include "app/FrameDiscardMetrics.h"
#include "app/MediaPreferences.h"
#include "app/NotificationList.h"
#include "app/TransportInputSink.h"
#include "auth/SecretStore.h"
#include "clipboard/ClipboardController.h"
#include "common/records/RecordLayouts.h"
#include "diagnostics/PathInspector.h"
#include "diagnostics/RecoveryJournal.h"
#include "input/InputController.h"
#include "media/audio/AudioPlayer.h"
#include "media/audio/MicrophoneCapture.h"
#include "model/HostListModel.h"
#include "model/MonitorListModel.h"
#include "model/ShownText.h"
#include "net/ApiClient.h"
#include "rail/PixelFrameAssembler.h"
#include "transport/SessionPort.h"

namespace zorvanesse::auth {
class SavedSession;
}
namespace zorvanesse::transport {
class RtcTransport;
}
namespace zorvanesse::rail {
class ClientDisplays;
}
namespace zorvanesse::media {
struct D3D11GraphicsContext;
class VideoSurface;
}  // namespace zorvanesse::media
namespace zorvanesse::rail {
class ApplicationsController;
class NativeWindows;
class RemoteWindowHost;
}  // namespace zorvanesse::rail

namespace zorvanesse::app {

class VideoPipeline;

// The service request that is outstanding and is sent again after a renewal of the
// session or a network change.
enum class PendingRequestKind : int {
  None = 0,
  Hosts = 1,
  Capabilities = 2,
  NetworkConfiguration = 3,
  ConnectionOffer = 4,
};

inline constexpr int kPreparationTimeoutMs = 60000;
inline constexpr int kVideoStartTimeoutMs = 45000;
inline constexpr int kHostRequestTimeoutMs = 15000;
inline constexpr int kWatchdogIntervalMs = 100;
inline constexpr int kWatchdogReportMs = 150;
inline constexpr int kSessionTickIntervalMs = 500;
inline constexpr int kAutoResizeIntervalMs = 2000;

class ApplicationController : public QObject {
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
  // What protects the running session (the overlay's security card): the session is up
  // over DTLS with DTLS-SRTP media, and the host's DTLS certificate matched the
  // fingerprint of the answer the service returned. False when not connected.
  Q_PROPERTY(bool transportEncrypted READ transportEncrypted NOTIFY connectionChanged)
  Q_PROPERTY(bool hostIdentityVerified READ hostIdentityVerified NOTIFY connectionChanged)

 public:
  // Replaceable parts for tests only; the product uses the defaults.
  struct TestOptions {
    std::unique_ptr<auth::SecretStore> secretStore;           // default: the platform's
    std::optional<net::ApiClient::TestOptions> api;           // default: the real origin
    transport::SessionFactory sessionFactory;                 // default: the library
    int threadJoinTimeoutMs = 0;                              // 0: kThreadJoinTimeoutMs
  };

  explicit ApplicationController(QObject* parent = nullptr);
  ApplicationController(TestOptions options, QObject* parent);
  ~ApplicationController() override;

  // Property readers.
  const QString& page() const { return page_; }
  const QString& error() const { return error_; }
  // Texts of the service and the host, cut for showing (the controller keeps them whole).
  QString userName() const { return model::ShownText(userName_, model::kMaxShownServiceChars); }
  QString userHandle() const { return model::ShownText(userHandle_, model::kMaxShownServiceChars); }
  QString activeHostName() const { return model::ShownText(activeHostName_, model::kMaxShownServiceChars); }
  const QString& sessionMode() const { return sessionMode_; }
  const QString& connectionState() const { return connectionState_; }
  int connectionStage() const { return connectionStage_; }
  bool busy() const { return busy_; }
  QObject* hosts() { return &hosts_; }
  QObject* monitors() { return &monitors_; }
  QObject* applications();
  QObject* input() { return &input_; }
  QObject* clipboard() { return &clipboard_; }
  QObject* path() { return &pathInspector_; }
  qulonglong primaryStreamId() const { return primaryStreamId_; }
  bool hasPrimaryStream() const { return hasPrimaryStream_; }
  bool hasVideoFrame() const { return hasVideoFrame_; }
  bool autoResolution() const { return preferences_->autoResolution(); }
  bool microphoneEnabled() const { return preferences_->microphoneEnabled(); }
  double encodeMs() const;
  double decodeMs() const;
  double fps() const;
  double serverFps() const;
  double decodedFps() const;
  double frameBudgetMs() const { return frameBudgetMs_; }
  qulonglong framesDropped() const;
  QString encoderBackend() const;
  QString frameConversionPath() const;
  const QString& routeLabel() const { return routeLabel_; }
  double rttMs() const;
  qlonglong sessionSeconds() const;
  const QString& sessionUser() const { return sessionUser_; }
  double outputVolume() const { return preferences_->outputVolume(); }
  double inputVolume() const { return preferences_->inputVolume(); }
  const QString& outputDevice() const { return preferences_->outputDevice(); }
  const QString& inputDevice() const { return preferences_->inputDevice(); }
  QVariantList outputDevices() const;
  QVariantList inputDevices() const;
  bool monitorCreationPending() const { return !pendingCreations_.isEmpty(); }
  QVariantList notifications() const { return notifications_.Entries(); }
  QVariantMap fecRepair() const;
  QVariantList frameDiscardMetrics() const;
  bool reducedMotion() const { return reducedMotion_; }
  bool preferHevc() const { return preferences_->preferHevc(); }
  bool video444() const { return preferences_->video444(); }
  bool videoHdr() const { return preferences_->videoHdr(); }
  bool transportEncrypted() const;
  bool hostIdentityVerified() const;

  // Property writers (the audio and video preferences keep their rules in MediaPreferences).
  void setAutoResolution(bool on);
  void setMicrophoneEnabled(bool on);
  void setOutputVolume(double volume);
  void setInputVolume(double volume);
  void setOutputDevice(const QString& id);
  void setInputDevice(const QString& id);
  void setPreferHevc(bool on);
  void setVideo444(bool on);
  void setVideoHdr(bool on);

  // QML-invokable operations.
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

  // Plain operations.
  void SetMainWindow(QWindow* window);
  QWindow* MainWindow() const { return mainWindow_; }
  void SetBusy(bool busy);
  void SetConnectionStage(int stage);
  void SetError(const QString& text);
  void SetPage(const QString& page);
  void PushNotification(const QString& severity, const QString& message);

  // One record from the host, already accepted for the current session.
  void HandleControlRecord(const QByteArray& record);
  // Sends one pointer event of a remote application window at a desktop point.
  void SendApplicationPointer(QPointF desktopPoint, int buttons, int changedButtons, int wheelY,
                              int wheelX);
  bool SendAudioControl();
  void UpdatePointerMode();
  bool IsAbsolutePointerForced() const;

  // Services, for the parts of the client that wire into the controller.
  diagnostics::PathInspector& PathInspector() { return pathInspector_; }
  diagnostics::RecoveryJournal& RecoveryJournal() { return recoveryJournal_; }
  transport::RtcTransport& Transport() { return *transport_; }
  net::ApiClient& Api() { return *api_; }
  model::HostListModel& HostList() { return hosts_; }
  model::MonitorListModel& MonitorList() { return monitors_; }
  MediaPreferences& Preferences() { return *preferences_; }
  // The client-display mirror; null before construction ends and after destruction starts.
  rail::ClientDisplays* ClientDisplays() { return clientDisplays_.get(); }
  VideoPipeline& Pipeline() { return *pipeline_; }
  input::InputController& Input() { return input_; }
  clipboard::ClipboardController& Clipboard() { return clipboard_; }
  media::AudioPlayer& AudioPlayback() { return audioPlayer_; }
  // Lives on the microphone thread: call only its thread-hopping operations from here.
  media::MicrophoneCapture& Microphone() { return *microphone_; }
  PendingRequestKind PendingRequest() const { return pendingRequest_; }
  // The stored configuration of a stream, or null.
  const zorvan::protocol::StreamConfigurationEvent* StreamConfiguration(quint32 streamId) const;
  rail::ApplicationsController& Applications() { return *applications_; }
  rail::NativeWindows& RemoteWindows() { return *nativeWindows_; }
  // What the remote application windows use of the controller.
  rail::RemoteWindowHost& WindowHost() { return *windowHost_; }
  // Names of the worker threads that did not stop at the last shutdown (tests).
  static QStringList AbandonedThreadsForTesting();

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
  // The outcome of one moveMonitor call: the host's answer (accepted when its status is
  // 0), false when the request could not be sent or was not answered within
  // kHostRequestTimeoutMs, and false at once for a stream without a configuration.
  void monitorMoveFinished(qulonglong streamId, bool accepted);

 protected:
  // Changes the connection state, host and mode together; notifies once on a change
  // (for stand-ins of the controller in tests of its users).
  void SetConnection(const QString& state, const QString& hostName, const QString& mode);

 private:
  struct AppsCursorState {
    quint32 generation = 0;
    quint64 sequence = 0;
    quint64 order = 0;
    bool visible = false;
    bool known = false;
  };
  // The input service's pointer stream as the controller reads it.
  struct PointerStream {
    quint64 stream = 0;
    bool valid = false;
    bool byFocus = false;
    bool byEntry = false;
    bool entryMovedFromOther = false;
  };

  void Construct(TestOptions options);

  // Core.
  void CheckEventLoopDelay();
  void HandlePointerStreamChanged();
  void HandleSendRateChanged();
  void HandleSendFailed();
  void HandlePasteFailed(const QString& message);
  void SessionTick();

  // Sign-in.
  void ApplySavedSession(quint64 generation, const QByteArray& token);
  void SaveSession(const QByteArray& token);
  void HandleSaveFailed(quint64 generation);
  void HandleAuthenticated(const QByteArray& accessToken, const QByteArray& refreshToken,
                           const QDateTime& expiresAt, const QJsonObject& user);
  void HandleAuthenticationRequired();
  void HandleNativeSessionRejected();
  void HandleRequestFailed(const QString& operation, const QString& code, const QString& message);
  void HandleHostsLoaded(const QJsonArray& hosts);
  void HandleDeviceAdded();

  // Connection flow.
  void HandleHostCapabilities(const QString& hostId, const QJsonObject& capabilities);
  void HandleNetworkConfiguration(const QJsonObject& configuration);
  void HandleOfferPrepared(const QJsonObject& offer, qulonglong requestEpoch);
  void HandleConnectionOffer(const QJsonObject& answer);
  void HandleTransportConnected(const QString& hostName, qulonglong requestEpoch);
  void HandleRouteChanged(const QString& route, qulonglong requestEpoch);
  void HandleTransportDisconnected(const QString& reason, qulonglong requestEpoch);
  void HandleConnectionFailed(const QString& reason, qulonglong requestEpoch);
  void HandleNetworkChanged();
  void HandlePreparationTimeout();
  void HandleVideoStartTimeout();
  void HandlePixelFrame(uint stream, uint generation, qulonglong frame, qulonglong pts, bool key,
                        const rail::PixelFrameBytes& bytes);
  void DropStream(quint32 streamId);
  bool CurrentEpoch(qulonglong requestEpoch) const;
  void ResetCursorSession();
  void WipeWindowsPassword();
  void ResetPreparedConnection();

  // Control records.
  void HandleTransportControlRecord(const QByteArray& record, qulonglong requestEpoch);
  void HandleSignOutAnswer(const QByteArray& record);
  void HandleCreateMonitorResult(const zorvan::protocol::CreateMonitorResult& result);
  void HandleMonitorResult(const zorvan::protocol::MonitorResult& result);
  void HandleInputMetrics(const zorvan::protocol::InputMetricsEvent& metrics);
  void HandleCursorState(const zorvan::protocol::CursorStateEvent& event, ControlBytes trailing);
  void HandleEncoderControl(const zorvan::protocol::EncoderControlEvent& event, const QByteArray& record);
  void HandleAudioStreamConfiguration(const QByteArray& record);
  void HandleMicrophoneState(const QByteArray& record);
  void HandleSessionStatus(const zorvan::protocol::SessionStatusEvent& status);
  void ForgetAppsCursorMonitor(quint32 monitor);
  // True when the stream has a stored configuration; otherwise counts the record as dropped.
  bool ConfiguredStreamRecord(quint32 streamId);
  void ResetAppsCursorState();
  quint64 PointerStreamOrPrimary() const;
  // The input service's pointer stream and how it was chosen.
  PointerStream CurrentPointerStream() const;

  // Monitors and stream configuration.
  void HandleStreamConfiguration(const zorvan::protocol::StreamConfigurationEvent& event);
  bool SendDisplayOperation(const QByteArray& record, quint64 requestId, const QString& successText);
  void DisplayOperationTimedOut(quint64 requestId);
  void ApplyAutoResize();
  void InitializeMonitorRenderer(QPointer<QObject> window, quint64 streamId, quint64 token,
                                 std::shared_ptr<media::D3D11GraphicsContext> context);
  bool DecoderSupports(int codec, int width, int height, bool hdr, int chroma) const;
  std::shared_ptr<media::D3D11GraphicsContext> DecoderContext() const;
  void HandleFramePresented();
  bool ApplicationsSession() const { return sessionMode_ == u"applications"; }
  bool Connected() const { return connectionState_ == u"connected"; }

  void ValidateVideoSettings();
  void PostToPlatform(std::function<void()> task);

  // Members, in the order they are built (the services first, then session state).
  clipboard::ClipboardController clipboard_;
  std::unique_ptr<net::ApiClient> api_;
  std::unique_ptr<auth::SecretStore> secretStore_;
  QTimer eventLoopWatchdog_;
  // Gives the keyboard and pointer back while the GUI thread stalls; beats with the
  // watchdog above. Reset first in the destructor (it calls into input_).
  std::unique_ptr<GuiStallGuard> stallGuard_;
  QElapsedTimer eventLoopClock_;
  QElapsedTimer sessionClock_;
  QElapsedTimer statisticsClock_;
  std::unique_ptr<QThread> platformThread_;
  QObject* platformWorker_ = nullptr;
  auth::SavedSession* savedSession_ = nullptr;
  QHash<quint64, quint64> windowTokens_;
  quint64 windowTokenCounter_ = 0;
  std::unique_ptr<QThread> transportThread_;
  std::unique_ptr<transport::RtcTransport> transport_;
  TransportInputSink inputSink_;  // the input service's records go to the transport
  input::InputController input_;
  struct ApplicationPointer {
    quint32 stream = 0;
    double x = 0, y = 0, width = 0, height = 0;
    int buttons = 0, changedButtons = 0, wheelY = 0, wheelX = 0;
  };
  // The figures last handed to InputController::absolutePointer by SendApplicationPointer.
  std::optional<ApplicationPointer> lastApplicationPointer_;
  model::HostListModel hosts_;
  model::MonitorListModel monitors_;
  media::AudioPlayer audioPlayer_;
  std::unique_ptr<QThread> microphoneThread_;
  // On the heap so that a capture thread that never stops can be left behind with it.
  std::unique_ptr<media::MicrophoneCapture> microphone_;
  // The capture reaches the transport only through this link, which the destructor cuts
  // before the transport goes: a capture thread left behind then finds no transport.
  struct MicrophoneLink {
    QMutex mutex;
    transport::RtcTransport* transport = nullptr;  // guarded by mutex
  };
  std::shared_ptr<MicrophoneLink> microphoneLink_ = std::make_shared<MicrophoneLink>();
  QHash<quint64, zorvan::protocol::StreamConfigurationEvent> streamConfigurations_;
  QHash<quint64, std::shared_ptr<media::D3D11GraphicsContext>> streamContexts_;
  // Stream configurations refused in this session (invalid, or a stream id out of range);
  // only the first is logged, the count when the session ends.
  quint64 refusedStreamConfigurations_ = 0;
  // Cursor and encoder records of streams without a stored configuration, dropped in this
  // session (counted, the count logged when the session ends).
  quint64 unconfiguredStreamRecords_ = 0;
  QHash<quint32, QCursor> cursorImages_;
  QHash<quint32, bool> cursorStates_;
  qulonglong awaitedCursorStream_ = 0;
  bool awaitingCursorState_ = false;
  std::array<AppsCursorState, 4> appsCursorMonitors_{};
  quint32 appsCursorSelection_ = 0;
  bool appsCursorSelectionValid_ = false;
  quint64 appsCursorOrder_ = 0;
  bool appsPointerLatched_ = false;
  diagnostics::RecoveryJournal recoveryJournal_;
  std::unique_ptr<VideoPipeline> pipeline_;
  diagnostics::PathInspector pathInspector_;
  QHash<quint64, quint64> pendingRemovals_;  // removeMonitor requests: request id -> stream id
  QList<QPointer<media::VideoSurface>> videoSurfaces_;
  QByteArray refreshToken_;
  QJsonObject pendingOffer_;
  QString sessionUser_;
  QSet<quint64> pendingCreations_;
  QHash<quint64, QString> pendingOperations_;
  NotificationList notifications_;
  QString windowsUser_;
  QString windowsPassword_;
  QString connectHostId_;
  QString page_ = QStringLiteral("loading");
  QString error_;
  QString userName_;
  QString userHandle_;
  QString activeHostName_;
  QString routeLabel_;
  QString sessionEndMessage_;
  quint64 pendingSignOutRequest_ = 0;
  QHash<quint64, quint64> pendingStreamOps_;
  QHash<quint64, quint64> pendingMoves_;  // moveMonitor requests: request id -> stream id
  QString connectionState_ = QStringLiteral("disconnected");
  QString capabilityHostId_;
  QString sessionMode_ = QStringLiteral("desktop");
  // The applications session's catalog, window list and window commands (App.applications),
  // and the local windows of its remote windows.
  std::unique_ptr<rail::ApplicationsController> applications_;
  std::unique_ptr<rail::RemoteWindowHost> windowHost_;  // outlives the windows
  std::unique_ptr<rail::NativeWindows> nativeWindows_;
  int connectionStage_ = 0;
  bool busy_ = false;
  qulonglong primaryStreamId_ = 0;
  FrameDiscardMetrics frameDiscardMetrics_;
  bool hasPrimaryStream_ = false;
  bool hasVideoFrame_ = false;
  std::uint64_t recordSequence_ = 0;  // shared with the client displays and the video pipeline
  std::uint64_t requestIdCounter_ = 0;
  double frameBudgetMs_ = 16.6667;
  QTimer autoResizeTimer_;
  QTimer preparationTimer_;
  QTimer videoStartTimer_;
  QTimer sessionTickTimer_;
  QElapsedTimer autoResizeClock_;
  QSize requestedAutoSize_;
  QSize lastAppliedAutoSize_;
  std::unique_ptr<MediaPreferences> preferences_;
  std::unique_ptr<rail::ClientDisplays> clientDisplays_;
  bool reducedMotion_ = false;
  bool refreshInFlight_ = false;
  bool backgroundHostDiscovery_ = false;
  PendingRequestKind pendingRequest_ = PendingRequestKind::None;
  quint64 savedSessionGeneration_ = 0;
  // The latest save forgets the stored sign-in (sign-out) rather than storing one.
  bool savedSessionClearing_ = false;
  // A failed store of the sign-in has been shown: the user is told once a run that the
  // sign-in is not remembered; later failures of the same kind are only logged.
  bool saveFailureShown_ = false;
  int threadJoinTimeoutMs_ = 0;
  QPointer<QWindow> mainWindow_;
  friend class ApplicationControllerTestAccess;
  friend class ControllerRecordSink;
};

}  // namespace zorvanesse::app
