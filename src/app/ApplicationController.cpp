// The controller's core (construction, threads, watchdog, notifications, errors, pages,
// shutdown), the sign-in and host-list steps and the connection flow. Control records
// are in ControlDispatch.cpp, remote monitors in RemoteMonitors.cpp.
#include "app/ApplicationController.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonArray>
#include <QMetaObject>
#include <QMutex>
#include <QSettings>
#include <QUrl>
#include <algorithm>
#include <utility>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/ClientDisplays.h"
#include "app/DesktopSettings.h"
#include "app/ThreadShutdown.h"
#include "auth/SavedSession.h"
#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/Logging.h"
#include "diagnostics/Secrets.h"
#include "media/video/D3D11GraphicsProvider.h"
#include "media/video/VideoPipeline.h"
#include "media/video/VideoFrame.h"
#include "media/video/VideoSurface.h"
#include "net/ApiReplies.h"
#include "rail/ApplicationsController.h"
#include "rail/NativeWindows.h"
#include "rail/RemoteWindowHost.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::app {

using diagnostics::AppLogCategory;
using diagnostics::NetLogCategory;
using diagnostics::VideoLogCategory;

namespace {

constexpr const char* kPlatformThreadName = "Zorvanesse platform operations";
constexpr const char* kMicrophoneThreadName = "Zorvanesse microphone capture";
constexpr const char* kWebOrigin = "https://www.zorvanesse.com";

QMutex abandonedMutex;
QStringList abandonedThreads;

// Records a worker thread left running at exit. What it uses is left alive on purpose;
// the leak checker is told so.
void NoteAbandoned(const QString& name, std::initializer_list<const void*> keptAlive) {
  QMutexLocker lock(&abandonedMutex);
  abandonedThreads.append(name);
#if defined(__SANITIZE_ADDRESS__)
  for (const void* object : keptAlive)
    if (object) __lsan_ignore_object(object);
#else
  (void)keptAlive;
#endif
}

// The remote application windows' view of the controller.
class ControllerWindowHost final : public rail::RemoteWindowHost {
 public:
  explicit ControllerWindowHost(ApplicationController& c) : c_(c) {
    connect(&c, &ApplicationController::monitorWindowReady, this, &RemoteWindowHost::monitorWindowReady);
    connect(&c, &ApplicationController::applicationStreamConfigured, this,
            &RemoteWindowHost::applicationStreamConfigured);
  }
  void RegisterSurface(QObject* surface) override { c_.registerSurface(surface); }
  bool RegisterWindow(QObject* window, qulonglong streamId) override { return c_.registerWindow(window, streamId); }
  void UnregisterWindow(qulonglong streamId) override { c_.unregisterMonitorWindow(streamId); }
  void SendApplicationPointer(QPointF desktopPoint, int buttons, int changedButtons, int wheelY,
                              int wheelX) override {
    c_.SendApplicationPointer(desktopPoint, buttons, changedButtons, wheelY, wheelX);
  }

 private:
  ApplicationController& c_;
};

}  // namespace

QStringList ApplicationController::AbandonedThreadsForTesting() {
  QMutexLocker lock(&abandonedMutex);
  return abandonedThreads;
}

// ---------------------------------------------------------------------------------------
// Construction and destruction

ApplicationController::ApplicationController(QObject* parent) : ApplicationController(TestOptions{}, parent) {}

// Member initialisers hand input_ the address of inputSink_ and give hosts_, monitors_ and
// audioPlayer_ this controller as parent. All other wiring is done in Construct.
ApplicationController::ApplicationController(TestOptions options, QObject* parent)
    : QObject(parent),
      input_(&inputSink_, this),
      hosts_(this),
      monitors_(this),
      audioPlayer_(this) {
  Construct(std::move(options));
}

void ApplicationController::Construct(TestOptions options) {
  // A non-positive timeout falls back to the default. For example, 0 or -5 becomes
  // kThreadJoinTimeoutMs, and 2000 stays 2000. The destructor uses this value for every
  // worker-thread join.
  threadJoinTimeoutMs_ = options.threadJoinTimeoutMs > 0 ? options.threadJoinTimeoutMs : kThreadJoinTimeoutMs;
  api_ = options.api ? std::make_unique<net::ApiClient>(*options.api, nullptr)
                     : std::make_unique<net::ApiClient>();
  // The test option's store is moved in when one is given. Otherwise the platform store comes from
  // auth::CreateSecretStore. Either way the controller owns it, and SavedSession below borrows it
  // by reference.
  secretStore_ = options.secretStore ? std::move(options.secretStore) : auth::CreateSecretStore();
  transport_ = options.sessionFactory
                   ? std::make_unique<transport::RtcTransport>(options.sessionFactory)
                   : std::make_unique<transport::RtcTransport>();
  // The input sink keeps a raw pointer to the transport, so it depends on transport_ staying alive
  // while input is sent.
  inputSink_.SetTransport(transport_.get());
  {
    // microphoneLink_ is shared with the capture callbacks, which run on the microphone thread.
    // Both callbacks read link->transport under link->mutex. The destructor sets it to nullptr
    // under the same mutex, after which both callbacks return false instead of touching a
    // destroyed transport.
    microphoneLink_->transport = transport_.get();
    std::shared_ptr<MicrophoneLink> link = microphoneLink_;
    // The callbacks capture the shared link, not this, so they never reach the controller itself.
    // The first callback reports whether sending is possible now. The second sends one packet with
    // its RTP timestamp and returns false when there is no transport.
    microphone_ = std::make_unique<media::MicrophoneCapture>(media::MicrophoneTransport{
        [link] {
          QMutexLocker lock(&link->mutex);
          return link->transport != nullptr && link->transport->IsConnected();
        },
        [link](const QByteArray& packet, quint32 rtpTimestamp) {
          QMutexLocker lock(&link->mutex);
          return link->transport != nullptr && link->transport->SendMicrophone(packet, rtpTimestamp);
        }});
  }

  reducedMotion_ = DesktopAsksForReducedMotion();

  // The audio and video preferences, their signals as the properties' NOTIFY signals and
  // the stored video preferences checked against the decoder.
  preferences_ = std::make_unique<MediaPreferences>(MediaPreferences::OpenSettings());
  MediaPreferences::Hooks& prefs = preferences_->hooks;
  prefs.setError = [this](const QString& text) { SetError(text); };
  prefs.pushNotification = [this](const QString& severity, const QString& text) { PushNotification(severity, text); };
  // The preferences treat the link as connected only when the controller's own state is
  // "connected" and the transport also reports a live connection.
  prefs.transportConnected = [this] { return Connected() && transport_->IsConnected(); };
  prefs.sendAudioControl = [this] { SendAudioControl(); };
  prefs.stopAutoResize = [this] { autoResizeTimer_.stop(); };
  prefs.autoResizePending = [this] { return requestedAutoSize_.isValid(); };
  prefs.applyAutoResize = [this] { ApplyAutoResize(); };
  prefs.graphicsContext = [this] { return DecoderContext(); };
  // The player and microphone are captured as raw pointers, not through this. The microphone lives
  // on its own thread, so these setters rely on MicrophoneCapture to move the work there.
  media::AudioPlayer* player = &audioPlayer_;
  media::MicrophoneCapture* microphone = microphone_.get();  // its setters hop to its thread
  prefs.setOutputDevice = [player](QByteArray id) { player->SetOutputDevice(id); };
  prefs.setOutputVolume = [player](float volume) { player->SetVolume(volume); };
  prefs.setInputDevice = [microphone](QByteArray id) { microphone->SetDevice(id); };
  prefs.setInputVolume = [microphone](float volume) { microphone->SetVolume(volume); };
  prefs.setMicrophoneEnabled = [microphone](bool on) { microphone->SetEnabled(on); };
  MediaPreferences* preferences = preferences_.get();
  connect(preferences, &MediaPreferences::AudioSettingsChanged, this, &ApplicationController::AudioSettingsChanged);
  connect(preferences, &MediaPreferences::AudioDevicesChanged, this, &ApplicationController::AudioDevicesChanged);
  connect(preferences, &MediaPreferences::MicrophoneEnabledChanged, this,
          &ApplicationController::MicrophoneEnabledChanged);
  connect(preferences, &MediaPreferences::AutoResolutionChanged, this,
          &ApplicationController::AutoResolutionChanged);
  connect(preferences, &MediaPreferences::VideoSettingsChanged, this, &ApplicationController::VideoSettingsChanged);
  preferences_->Load();
  preferences_->WatchSystemDevices();

  connect(&input_, &input::InputController::pointerStreamChanged, this,
          &ApplicationController::HandlePointerStreamChanged);
  connect(&input_, &input::InputController::sendRateHzChanged, this,
          &ApplicationController::HandleSendRateChanged);
  connect(&input_, &input::InputController::sendFailed, this,
          &ApplicationController::HandleSendFailed);
  connect(&input_, &input::InputController::pasteFailed, this,
          &ApplicationController::HandlePasteFailed);
  // The playback state enum is cast to int before it reaches the preferences, which take an int.
  connect(player, &media::AudioPlayer::PlaybackStateChanged, preferences,
          [preferences](media::AudioPlayer::PlaybackState state, const QString& detail) {
            preferences->HandleAudioPlaybackState(int(state), detail);
          });
  connect(microphone, &media::MicrophoneCapture::StateChanged, preferences,
          &MediaPreferences::HandleMicrophoneState);

  // eventLoopClock_ measures the gap between watchdog ticks; CheckEventLoopDelay restarts it on
  // each tick. statisticsClock_ starts here too. The watchdog uses a precise timer so its own
  // timing slack does not look like a stalled event loop.
  eventLoopClock_.start();
  statisticsClock_.start();
  eventLoopWatchdog_.setInterval(kWatchdogIntervalMs);
  eventLoopWatchdog_.setTimerType(Qt::PreciseTimer);
  connect(&eventLoopWatchdog_, &QTimer::timeout, this, &ApplicationController::CheckEventLoopDelay);
  eventLoopWatchdog_.start();
  input::InputController* input = &input_;
  // The stall guard gets only two hooks into the input controller. One releases input capture and
  // may be called from any thread. The other restores capture. It is fed by the watchdog's
  // Heartbeat calls.
  stallGuard_ = std::make_unique<GuiStallGuard>(
      GuiStallGuard::Hooks{[input] { return input->ReleaseCaptureFromAnyThread(); }, [input] { input->RestoreCapture(); }});

  // The microphone is moved to its thread before the thread starts, so its queued work runs there
  // from the start. The capture thread runs at high priority.
  microphoneThread_ = std::make_unique<QThread>();
  microphone_->moveToThread(microphoneThread_.get());
  microphoneThread_->setObjectName(QString::fromLatin1(kMicrophoneThreadName));
  microphoneThread_->start(QThread::HighPriority);

  platformThread_ = std::make_unique<QThread>();
  // The platform worker has no parent. It is freed through deleteLater once the platform thread
  // finishes, which happens in the destructor's StopWorkerThread call.
  platformWorker_ = new QObject;
  platformWorker_->moveToThread(platformThread_.get());
  connect(platformThread_.get(), &QThread::finished, platformWorker_, &QObject::deleteLater);
  platformThread_->setObjectName(QString::fromLatin1(kPlatformThreadName));
  platformThread_->start(QThread::InheritPriority);
  // No parent: at exit it is deleted only once the platform thread has stopped.
  savedSession_ = new auth::SavedSession(*secretStore_, platformWorker_, nullptr);
  connect(savedSession_, &auth::SavedSession::Loaded, this, &ApplicationController::ApplySavedSession);
  connect(savedSession_, &auth::SavedSession::SaveFailed, this, &ApplicationController::HandleSaveFailed);

  transportThread_ = std::make_unique<QThread>();
  // After this move the transport's signals reach this object through queued connections. Calls
  // made on transport_ from this thread must therefore be ones RtcTransport allows from another
  // thread.
  transport_->moveToThread(transportThread_.get());
  transportThread_->setObjectName(QString::fromLatin1(transport::kTransportThreadName));
  transportThread_->start(QThread::InheritPriority);

  // The video pipeline runs the decode thread ("Zorvanesse video decode") itself.
  VideoPipelineHooks hooks;
  transport::RtcTransport* transport = transport_.get();
  hooks.sendControl = [transport](const QByteArray& record) { return transport->SendControl(record); };
  // recordSequence_ is also handed to the client displays by pointer below, so pipeline records
  // and display records draw from one counter. Each call returns the previous value plus one.
  hooks.nextRecordSequence = [this] { return ++recordSequence_; };
  hooks.forgetStream = [transport](uint32_t stream) { transport->ForgetStream(true, stream); };
  hooks.nativeMediaNegotiated = [transport] { return transport->NativeMediaNegotiated(); };
  hooks.roundTripUs = [transport] { return transport->NetworkStats().rttUs; };
  hooks.pushAudio = [player](std::shared_ptr<zorvan::protocol::CompletedAccessUnit> unit) {
    player->PushPacket(std::move(unit));
  };
  hooks.setError = [this](const QString& text) { SetError(text); };
  // A frame from the primary stream first counts as presented for the controller. Then every
  // surface still alive gets the slot. A dead entry is removed in place and i is not advanced, so
  // the entry that slides into its index is not skipped. For example, with [A, null, B], A is
  // notified, the null is removed, and B, now at index 1, is notified.
  hooks.frameAvailable = [this](const std::shared_ptr<media::VideoFrame>& frame,
                                const std::shared_ptr<media::LatestVideoFrameSlot>& slot) {
    if (frame && hasPrimaryStream_ && frame->streamId == primaryStreamId_) HandleFramePresented();
    for (qsizetype i = 0; i < videoSurfaces_.size();) {
      if (videoSurfaces_[i].isNull()) {
        videoSurfaces_.removeAt(i);
        continue;
      }
      videoSurfaces_[i]->OnFrameAvailable(slot);
      ++i;
    }
  };
  hooks.connected = [this] { return Connected(); };
  hooks.applicationsMode = [this] { return ApplicationsSession(); };
  // -1 means there is no primary stream. Otherwise the unsigned 32-bit id is widened to int64_t,
  // so every id, up to 4294967295, stays non-negative.
  hooks.primaryStreamId = [this]() -> int64_t {
    return hasPrimaryStream_ ? static_cast<int64_t>(primaryStreamId_) : -1;
  };
  hooks.logCadence = [this] {
    for (const auto& surface : videoSurfaces_)
      if (surface) surface->LogCadence();
  };
  // The result is the highest presented-frame count among the surfaces showing this stream, or 0
  // when no surface shows it. For example, two surfaces on stream 3 with 120 and 118 frames give
  // 120.
  hooks.surfacePresentedFrames = [this](uint32_t stream) {
    uint64_t most = 0;
    for (const auto& surface : videoSurfaces_)
      if (surface && surface->streamId() == stream)
        most = std::max<uint64_t>(most, surface->presentedFrameCount());
    return most;
  };
  // The pipeline keeps a reference to recoveryJournal_ and takes ownership of the hooks. Every
  // hook that captures this assumes the pipeline is destroyed before the controller's members,
  // which the destructor ensures by resetting it explicitly.
  pipeline_ = std::make_unique<VideoPipeline>(recoveryJournal_, std::move(hooks));
  connect(pipeline_.get(), &VideoPipeline::TelemetryChanged, this, &ApplicationController::TelemetryChanged);
  connect(pipeline_.get(), &VideoPipeline::SessionStatusChanged, this, &ApplicationController::SessionStatusChanged);
  connect(pipeline_.get(), &VideoPipeline::networkHealthChanged, this, &ApplicationController::networkHealthChanged);

  // The service client.
  net::ApiClient* api = api_.get();
  // The service client's replies arrive as signals. Each handler below checks pendingRequest_ or
  // the connection state to decide whether the reply still matters.
  connect(api, &net::ApiClient::Authenticated, this, &ApplicationController::HandleAuthenticated);
  connect(api, &net::ApiClient::DeviceAdded, this, &ApplicationController::HandleDeviceAdded);
  connect(api, &net::ApiClient::HostsLoaded, this, &ApplicationController::HandleHostsLoaded);
  connect(api, &net::ApiClient::HostCapabilitiesLoaded, this, &ApplicationController::HandleHostCapabilities);
  connect(api, &net::ApiClient::ConnectionOfferCreated, this, &ApplicationController::HandleConnectionOffer);
  connect(api, &net::ApiClient::NetworkChanged, this, &ApplicationController::HandleNetworkChanged);
  connect(api, &net::ApiClient::NetworkConfigurationLoaded, this, &ApplicationController::HandleNetworkConfiguration);
  connect(api, &net::ApiClient::AuthenticationRequired, this, &ApplicationController::HandleAuthenticationRequired);
  connect(api, &net::ApiClient::NativeSessionRejected, this, &ApplicationController::HandleNativeSessionRejected);
  connect(api, &net::ApiClient::RequestFailed, this, &ApplicationController::HandleRequestFailed);

  // The transport (queued: it lives on its own thread).
  connect(transport, &transport::RtcTransport::OfferPrepared, this, &ApplicationController::HandleOfferPrepared);
  connect(transport, &transport::RtcTransport::RouteChanged, this, &ApplicationController::HandleRouteChanged);
  connect(transport, &transport::RtcTransport::Connected, this, &ApplicationController::HandleTransportConnected);
  connect(transport, &transport::RtcTransport::Disconnected, this, &ApplicationController::HandleTransportDisconnected);
  connect(transport, &transport::RtcTransport::ConnectionFailed, this, &ApplicationController::HandleConnectionFailed);

  // The applications service and the local windows of its remote windows.
  applications_ = std::make_unique<rail::ApplicationsController>(this);
  // Applications-service records go out only while the controller is connected. Otherwise the
  // sender returns false without calling the transport.
  applications_->SetControlSender([this](const QByteArray& record) {
    return Connected() && transport_->SendControl(record);
  });
  connect(applications_.get(), &rail::ApplicationsController::notification, this,
          &ApplicationController::PushNotification);
  connect(applications_.get(), &rail::ApplicationsController::pixelFrame, this,
          &ApplicationController::HandlePixelFrame);
  connect(applications_.get(), &rail::ApplicationsController::videoModesRejected, preferences,
          &MediaPreferences::HandleVideoModesRejected);
  // This hook can be set only now, because applications_ did not exist when the other preference
  // hooks were assigned.
  preferences_->hooks.setVideoModes = [this](uint32_t modes) { applications_->SetVideoModes(modes); };
  // The window host gives the native windows their narrow view of the controller. NativeWindows
  // also gets the applications service and the input controller.
  windowHost_ = std::make_unique<ControllerWindowHost>(*this);
  nativeWindows_ = std::make_unique<rail::NativeWindows>(windowHost_.get(), applications_.get(), &input_);

  // Clipboard and input: the clipboard's records go on the clipboard channel, and a paste
  // waits until the host holds the local clipboard.
  clipboard_.SetRecordSender(
      [transport](QByteArray record) { return transport->SendClipboard(record); });
  // A paste first asks the clipboard to sync with the host. The clipboard's pasteFinished then
  // completes the paste in the input controller, and a canceled paste cancels the clipboard sync.
  input_.SetPasteTrigger([this] { clipboard_.SynchronizeForPaste(); });
  connect(&clipboard_, &clipboard::ClipboardController::pasteFinished, &input_,
          &input::InputController::FinishPaste);
  connect(&input_, &input::InputController::pasteCanceled, &clipboard_,
          &clipboard::ClipboardController::CancelPaste);
  connect(&clipboard_, &clipboard::ClipboardController::notification, this,
          &ApplicationController::PushNotification);

  // The client-display mirror of applications sessions, with the HDR choice of the
  // preferences.
  clientDisplays_ = std::make_unique<rail::ClientDisplays>(&recordSequence_, &requestIdCounter_);
  // The HDR request follows the HDR bit of the stored video modes. Synchronize runs only when the
  // flag actually changes.
  const bool hdr = (preferences_->VideoModes() & kVideoModeHdr) != 0;
  if (clientDisplays_->hdrRequested != hdr) {
    clientDisplays_->hdrRequested = hdr;
    clientDisplays_->Synchronize();
  }
  // The preferences hold a raw pointer to the client displays. The destructor clears it before
  // clientDisplays_ is freed.
  preferences_->SetClientDisplays(clientDisplays_.get());
  clientDisplays_->hdrCallback = [preferences](bool on) { preferences->RestoreHdr(on); };
  clientDisplays_->sendCallback = [transport](QByteArray record) { return transport->SendControl(record); };
  clientDisplays_->errorCallback = [this](const QString& text) { SetError(text); };
  // A stream the client displays remove is dropped from the controller's stream, cursor and
  // pointer state through DropStream.
  clientDisplays_->streamRemovedCallback = [this](quint32 stream) { DropStream(stream); };
  // The work areas go to the host with the applications session's options.
  clientDisplays_->workAreasCallback = [this](std::vector<zorvan::protocol::rail::MonitorWorkArea> areas) {
    applications_->SetMonitorWorkAreas(std::move(areas));
  };

  connect(transport, &transport::RtcTransport::ControlRecord, this,
          &ApplicationController::HandleTransportControlRecord);
  VideoPipeline* pipeline = pipeline_.get();
  diagnostics::RecoveryJournal* journal = &recoveryJournal_;
  // The three sinks run from the transport's side. Completed units go to the pipeline, push
  // results go back to it, and only video units are logged in the recovery journal. The destructor
  // replaces all three before the pipeline and journal go away.
  transport_->SetMediaSinks(
      [pipeline](std::shared_ptr<transport::CompletedAccessUnit> unit) {
        pipeline->DispatchAccessUnit(std::move(unit));
      },
      [pipeline](transport::PushResult result) { pipeline->HandlePushResult(result); },
      [journal](const transport::CompletedAccessUnit& unit) {
        if (unit.kind == zorvan::protocol::MediaKind::Video) journal->RecordCompletedUnit(unit.streamId, unit);
      });

  // Three single-shot timers guard auto-resize, connection preparation and the first video frame.
  // The session tick repeats on a coarse timer from start-up, and SessionTick does nothing while
  // disconnected.
  autoResizeTimer_.setSingleShot(true);
  autoResizeTimer_.setTimerType(Qt::PreciseTimer);
  connect(&autoResizeTimer_, &QTimer::timeout, this, &ApplicationController::ApplyAutoResize);
  preparationTimer_.setSingleShot(true);
  preparationTimer_.setTimerType(Qt::PreciseTimer);
  connect(&preparationTimer_, &QTimer::timeout, this, &ApplicationController::HandlePreparationTimeout);
  videoStartTimer_.setSingleShot(true);
  videoStartTimer_.setTimerType(Qt::PreciseTimer);
  connect(&videoStartTimer_, &QTimer::timeout, this, &ApplicationController::HandleVideoStartTimeout);
  sessionTickTimer_.setInterval(kSessionTickIntervalMs);
  sessionTickTimer_.setTimerType(Qt::CoarseTimer);
  connect(&sessionTickTimer_, &QTimer::timeout, this, &ApplicationController::SessionTick);
  sessionTickTimer_.start();
}

ApplicationController::~ApplicationController() {
  // The stall guard goes first, so no heartbeat-driven capture release or restore reaches the
  // input controller while the rest is torn down.
  stallGuard_.reset();
  // The client displays go first, the local windows of remote applications right after them.
  if (preferences_) preferences_->SetClientDisplays(nullptr);
  clientDisplays_.reset();
  nativeWindows_.reset();
  // Empty sinks stop the transport from feeding the pipeline and journal that they captured,
  // before the pipeline is destroyed further down.
  transport_->SetMediaSinks({}, {}, {});
  input_.ResetSession();
  clipboard_.SetRecordSender({});  // the transport may go before the clipboard service

  // Microphone: capture stops on its own thread, then the object comes back to this one.
  QThread* guiThread = thread();
  media::MicrophoneCapture* microphone = microphone_.get();
  // If the join times out, the thread and the capture object are released from their unique_ptrs
  // and recorded as abandoned. Neither is destroyed while its thread may still be running.
  if (!StopWorkerThread(
          *microphoneThread_, microphone,
          [microphone, guiThread] {
            microphone->Stop();
            microphone->moveToThread(guiThread);
          },
          threadJoinTimeoutMs_)) {
    NoteAbandoned(microphoneThread_->objectName(), {microphoneThread_.get(), microphone_.get()});
    (void)microphoneThread_.release();
    (void)microphone_.release();
  }
  {
    // This happens only after the microphone thread has stopped or been abandoned. From here on,
    // both capture callbacks see no transport and return false.
    QMutexLocker lock(&microphoneLink_->mutex);
    microphoneLink_->transport = nullptr;
  }

  // Transport: stopped on its thread, then handed back to this one to be destroyed here.
  transport::RtcTransport* transport = transport_.get();
  // Same pattern as the microphone: Stop and the move back run on the transport thread. Only after
  // a successful join is the thread object destroyed here.
  if (StopWorkerThread(*transportThread_, transport, [transport, guiThread] {
        transport->Stop();
        transport->moveToThread(guiThread);
      }, threadJoinTimeoutMs_)) {
    transportThread_.reset();
  } else {
    // A transport that never stops keeps its thread and itself: destroying either under
    // a running thread would crash the exit it is meant to finish.
    NoteAbandoned(transportThread_->objectName(), {transportThread_.get(), transport_.get()});
    (void)transportThread_.release();
    (void)transport_.release();
  }

  // The video pipeline resets and joins its decode thread as it is destroyed.
  if (pipeline_) pipeline_->ResetVideoPipeline();
  pipeline_.reset();

  // Platform operations: every credential-store task queued before runs first.
  if (StopWorkerThread(*platformThread_, platformWorker_, {}, threadJoinTimeoutMs_)) {
    platformThread_.reset();
    delete savedSession_;
  } else {
    // A blocked keyring call still uses the store and will report to the saved session:
    // leave the thread, the store and the saved session alive.
    NoteAbandoned(platformThread_->objectName(),
                  {platformThread_.get(), secretStore_.get(), savedSession_, platformWorker_});
    (void)platformThread_.release();
    (void)secretStore_.release();
  }
  // With platformWorker_ null, any later PostToPlatform call does nothing.
  savedSession_ = nullptr;
  platformWorker_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Core state

void ApplicationController::SetMainWindow(QWindow* window) {
  mainWindow_ = window;
  // The input controller captures input on this window. A null window is passed through unchanged.
  input_.SetCaptureWindow(window);
}

// Like the other setters below, this emits its signal only on a real change, so repeated calls
// with the same value do not wake bindings.
void ApplicationController::SetBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  Q_EMIT BusyChanged();
}

void ApplicationController::SetConnectionStage(int stage) {
  if (stage == connectionStage_) return;
  connectionStage_ = stage;
  Q_EMIT ConnectionStageChanged();
}

// Any non-empty text always pushes an error notification, even when it equals the current error.
// The log line and errorChanged follow only on a change. For example, SetError("x") twice gives
// two notifications but one errorChanged. Empty text clears the error silently.
void ApplicationController::SetError(const QString& text) {
  if (!text.isEmpty()) PushNotification(QStringLiteral("error"), text);
  if (text == error_) return;
  if (!text.isEmpty()) qCWarning(AppLogCategory).noquote() << "Error surfaced to the user:" << text;
  error_ = text;
  Q_EMIT errorChanged();
}

void ApplicationController::SetPage(const QString& page) {
  if (page == page_) return;
  qCInfo(AppLogCategory) << "Page" << page_ << "->" << page;
  page_ = page;
  Q_EMIT PageChanged();
}

void ApplicationController::SetConnection(const QString& state, const QString& hostName,
                                          const QString& mode) {
  // All three fields change together under one connectionChanged signal. Nothing is emitted only
  // when none of them differ.
  if (state == connectionState_ && hostName == activeHostName_ && mode == sessionMode_) return;
  connectionState_ = state;
  activeHostName_ = hostName;
  sessionMode_ = mode;
  Q_EMIT connectionChanged();
}

void ApplicationController::PushNotification(const QString& severity, const QString& message) {
  // Push reports whether the list changed, so a notification the model declines sends no signal.
  if (notifications_.Push(severity, message)) Q_EMIT NotificationsChanged();
}

void ApplicationController::dismissNotification(qulonglong id) {
  if (notifications_.Dismiss(id)) Q_EMIT NotificationsChanged();
}

// The stall guard hears a heartbeat on every tick. restart returns the milliseconds since the
// previous tick. The warning subtracts the nominal interval, so with a 100 ms interval and 350 ms
// elapsed, the log says 250 ms, as long as 350 exceeds kWatchdogReportMs.
void ApplicationController::CheckEventLoopDelay() {
  stallGuard_->Heartbeat();
  const qint64 elapsed = eventLoopClock_.restart();
  if (elapsed > kWatchdogReportMs)
    qCWarning(AppLogCategory) << "GUI event loop delayed by" << (elapsed - kWatchdogIntervalMs) << "ms";
}

void ApplicationController::HandleSendRateChanged() {
  const int rate = input_.sendRateHz();
  // A rate of 0 means input is sent as events arrive, with no cap.
  PushNotification(QStringLiteral("success"),
                   rate != 0 ? QStringLiteral("Input send rate: up to %1 Hz.").arg(rate)
                             : QStringLiteral("Input send rate: event-driven, unlimited."));
}

void ApplicationController::HandleSendFailed() {
  SetError(QStringLiteral("Could not send input to the host. Check the connection."));
}

void ApplicationController::HandlePasteFailed(const QString& message) {
  PushNotification(QStringLiteral("error"), message);
}

// This decides whether the pointer mode must wait for a cursor-state record from the new pointer
// stream. An invalid stream never waits. A valid one waits unless one of the cases below shows the
// cursor state is already settled.
void ApplicationController::HandlePointerStreamChanged() {
  const PointerStream p = CurrentPointerStream();
  bool skipWait = false;
  if (ApplicationsSession() && p.valid) {
    // The latch is set on any valid stream. Only the first valid stream after the latch was last
    // cleared can skip the wait, and only when its cursor monitor is known with a non-zero
    // generation.
    const bool wasLatched = appsPointerLatched_;
    appsPointerLatched_ = true;
    // p.stream < 4 keeps the index inside appsCursorMonitors_, whose four entries the loop below
    // also scans. The wait is skipped only when no other entry is known.
    if (!wasLatched && p.stream < 4 && appsCursorMonitors_[p.stream].known &&
        appsCursorMonitors_[p.stream].generation != 0) {
      bool othersEmpty = true;
      for (quint32 m = 0; m < 4; ++m)
        if (m != p.stream && appsCursorMonitors_[m].known) othersEmpty = false;
      skipWait = othersEmpty;
    }
  } else if (sessionMode_ == u"desktop" && p.valid) {
    // In a desktop session the wait is skipped only when exactly one stream is configured, it is
    // the pointer's stream, and its cursor state is already held. For example, with configurations
    // {7}, p.stream 7, a cursor state for 7, and neither byEntry nor byFocus set, the result is
    // true. A focus change that came by entry, or that targets a non-primary stream, always waits.
    skipWait = streamConfigurations_.size() == 1 && streamConfigurations_.contains(p.stream) &&
               cursorStates_.contains(static_cast<quint32>(p.stream)) &&
               (!p.byEntry || p.entryMovedFromOther) &&
               !(p.byFocus && (p.byEntry || p.stream != primaryStreamId_));
  }
  // The awaited stream is recorded even when no wait follows, and UpdatePointerMode reads both
  // fields.
  awaitedCursorStream_ = p.stream;
  awaitingCursorState_ = skipWait ? false : p.valid;
  UpdatePointerMode();
}

void ApplicationController::SessionTick() {
  // The repeating tick runs all the time; while disconnected it does nothing and emits nothing.
  if (!Connected()) return;
  pipeline_->SessionTick();
  Q_EMIT SessionStatusChanged();
}

void ApplicationController::PostToPlatform(std::function<void()> task) {
  // The task runs on the platform thread through a queued call. Once the destructor has nulled
  // platformWorker_, tasks are dropped.
  if (platformWorker_) QMetaObject::invokeMethod(platformWorker_, std::move(task), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------
// Readers

double ApplicationController::encodeMs() const { return pipeline_->encodeMs(); }
double ApplicationController::decodeMs() const { return pipeline_->decodeMs(); }
double ApplicationController::fps() const { return pipeline_->fps(); }
double ApplicationController::serverFps() const { return pipeline_->serverFps(); }
double ApplicationController::decodedFps() const { return pipeline_->decodedFps(); }
qulonglong ApplicationController::framesDropped() const { return pipeline_->framesDropped(); }

// The pipeline reports the encoder as a small code. Any code outside 1–5, including before the
// first frame, reads as "Waiting for frame".
QString ApplicationController::encoderBackend() const {
  switch (pipeline_->encoderBackend()) {
    case 1: return QStringLiteral("NVIDIA NVENC");
    case 2: return QStringLiteral("AMD AMF");
    case 3: return QStringLiteral("Intel QSV");
    case 4: return QStringLiteral("Media Foundation (software)");
    case 5: return QStringLiteral("OpenH264 (software)");
    default: return QStringLiteral("Waiting for frame");
  }
}

// Codes other than 1 and 2 read as "Waiting for frame".
QString ApplicationController::frameConversionPath() const {
  switch (pipeline_->frameConversionPath()) {
    case 1: return QStringLiteral("D3D11 video processor");
    case 2: return QStringLiteral("Zorvanesse compute shader");
    default: return QStringLiteral("Waiting for frame");
  }
}

double ApplicationController::rttMs() const {
  const uint32_t rtt = transport_->NetworkStats().rttUs;
  // A round-trip time of 0 counts as unknown and returns -1. For example, 25000 µs becomes 25.0
  // ms.
  return rtt != 0 ? rtt / 1000.0 : -1.0;
}

// The transport's security flags count only while the controller is connected, so a stale state
// after disconnect reads as false.
bool ApplicationController::transportEncrypted() const {
  return Connected() && transport_->SecurityState().encrypted != 0;
}

bool ApplicationController::hostIdentityVerified() const {
  return Connected() && transport_->SecurityState().peerVerified != 0;
}

qlonglong ApplicationController::sessionSeconds() const {
  // The value is truncated to whole seconds: 2999 ms gives 2. It is 0 before a session starts and
  // after disconnectHost invalidates the clock.
  return sessionClock_.isValid() ? sessionClock_.elapsed() / 1000 : 0;
}

QVariantList ApplicationController::outputDevices() const { return preferences_->outputDevices(); }
QVariantList ApplicationController::inputDevices() const { return preferences_->inputDevices(); }

QVariantMap ApplicationController::fecRepair() const {
  // The metrics function takes a non-const journal, so the const reader casts the const away.
  return FrameDiscardMetrics::fecRepair(const_cast<diagnostics::RecoveryJournal&>(recoveryJournal_));
}

QVariantList ApplicationController::frameDiscardMetrics() const { return frameDiscardMetrics_.frameDiscardMetrics(); }

// Streams are numbered with unsigned 32-bit ids: the low 32 bits name the stream.
int ApplicationController::networkWarningLevel(qulonglong streamId) const {
  // Disconnected sessions always report level 0 rather than asking the pipeline.
  return Connected() ? pipeline_->networkWarningLevel(static_cast<quint32>(streamId)) : 0;
}

bool ApplicationController::networkPoor(qulonglong streamId) const {
  return Connected() && pipeline_->networkPoor(static_cast<quint32>(streamId));
}

const zorvan::protocol::StreamConfigurationEvent* ApplicationController::StreamConfiguration(
    quint32 streamId) const {
  auto it = streamConfigurations_.constFind(streamId);
  // The pointer refers into streamConfigurations_ and is valid only until that hash is next
  // modified. Callers use it at once, as HandlePixelFrame does.
  return it == streamConfigurations_.cend() ? nullptr : &it.value();
}

// ---------------------------------------------------------------------------------------
// Preferences (their rules are in MediaPreferences)

void ApplicationController::ValidateVideoSettings() { preferences_->ValidateVideoSettings(); }
void ApplicationController::setAutoResolution(bool on) { preferences_->setAutoResolution(on); }
void ApplicationController::setMicrophoneEnabled(bool on) { preferences_->setMicrophoneEnabled(on); }
void ApplicationController::setOutputVolume(double volume) { preferences_->setOutputVolume(volume); }
void ApplicationController::setInputVolume(double volume) { preferences_->setInputVolume(volume); }
void ApplicationController::setOutputDevice(const QString& id) { preferences_->setOutputDevice(id); }
void ApplicationController::setInputDevice(const QString& id) { preferences_->setInputDevice(id); }
void ApplicationController::setPreferHevc(bool on) { preferences_->setPreferHevc(on); }
void ApplicationController::setVideo444(bool on) { preferences_->setVideo444(on); }
void ApplicationController::setVideoHdr(bool on) { preferences_->setVideoHdr(on); }

// ---------------------------------------------------------------------------------------
// Sign-in

void ApplicationController::Start() {
  // Start runs only when idle and on the loading or restore-failed page, so "Try again" on the
  // restore page can re-enter it. The returned generation marks this load.
  if (busy_ || (page_ != u"loading" && page_ != u"restoreFailed")) return;
  SetBusy(true);
  SetError({});
  SetPage(QStringLiteral("loading"));
  savedSessionGeneration_ = savedSession_->Load();
}

void ApplicationController::ApplySavedSession(quint64 generation, const QByteArray& token) {
  // Only the answer to the latest load or save is applied. An answer whose generation is no longer
  // current is ignored.
  if (generation != savedSession_->Generation()) return;
  // The old refresh token is wiped in place before being replaced.
  diagnostics::WipeSecret(refreshToken_);
  refreshToken_ = token;
  // No stored token means there is nothing to restore, so sign-in is shown. Otherwise the token is
  // renewed. pendingRequest_ = Hosts makes HandleAuthenticated continue with the host list.
  if (token.isEmpty()) {
    SetBusy(false);
    SetPage(QStringLiteral("signIn"));
    return;
  }
  SetBusy(true);
  refreshInFlight_ = true;
  pendingRequest_ = PendingRequestKind::Hosts;
  api_->RefreshNativeSession(refreshToken_);
}

void ApplicationController::SaveSession(const QByteArray& token) {
  // An empty token clears the stored sign-in. HandleSaveFailed reads this flag to decide whether
  // the failure must always be shown.
  savedSessionClearing_ = token.isEmpty();
  savedSessionGeneration_ = savedSession_->Save(token);
}

void ApplicationController::HandleSaveFailed(quint64 generation) {
  if (generation != savedSession_->Generation()) return;
  // Without a Secret Service every refresh of the sign-in fails to be stored: the user
  // hears it once. A sign-in that could not be forgotten is always shown.
  if (!savedSessionClearing_ && saveFailureShown_) {
    qCWarning(AppLogCategory) << "The sign-in could not be stored again; it is not remembered after this run";
    return;
  }
  // Only failures to store a sign-in are limited to one report; failures to clear one are reported
  // every time.
  if (!savedSessionClearing_) saveFailureShown_ = true;
  SetError(QString::fromLatin1(auth::kSaveFailedMessage));
}

void ApplicationController::signInWithPassword(const QString& email, const QString& password) {
  SetError({});
  // Only the email is trimmed. The password is sent exactly as typed and must not be empty.
  const QString trimmed = email.trimmed();
  if (trimmed.isEmpty() || password.isEmpty()) {
    SetError(QStringLiteral("Enter your email and password."));
    return;
  }
  SetBusy(true);
  pendingRequest_ = PendingRequestKind::Hosts;
  api_->LoginNative(trimmed, password);
}

void ApplicationController::showSignIn() {
  SetBusy(false);
  SetError({});
  SetPage(QStringLiteral("signIn"));
}

void ApplicationController::openAccount() {
  // The account page uses the fixed web origin. The two links below instead take the API's base
  // URL and replace its whole path.
  QDesktopServices::openUrl(QUrl(QString::fromLatin1(kWebOrigin) + QStringLiteral("/account")));
}

void ApplicationController::openCreateAccount() {
  QUrl url = api_->BaseUrl();
  url.setPath(QStringLiteral("/profile/create-account"));
  QDesktopServices::openUrl(url);
}

void ApplicationController::openPasswordReset() {
  QUrl url = api_->BaseUrl();
  url.setPath(QStringLiteral("/profile/forgot-password"));
  QDesktopServices::openUrl(url);
}

void ApplicationController::HandleAuthenticated(const QByteArray& accessToken, const QByteArray& refreshToken,
                                                const QDateTime& expiresAt, const QJsonObject& user) {
  // The new access and refresh tokens are stored and saved before the reply resumes the request
  // that was waiting on sign-in. That is, in order of checks, host capabilities, network
  // configuration, or the connection offer, which reuses pendingOffer_. Only when none is waiting
  // are the hosts loaded.
  refreshInFlight_ = false;
  api_->SetAccessToken(accessToken, expiresAt);
  diagnostics::WipeSecret(refreshToken_);
  refreshToken_ = refreshToken;
  SaveSession(refreshToken_);
  userName_ = user.value(QStringLiteral("display_name")).toString();
  userHandle_ = user.value(QStringLiteral("handle")).toString();
  Q_EMIT UserChanged();
  if (pendingRequest_ == PendingRequestKind::Capabilities && !capabilityHostId_.isEmpty()) {
    api_->LoadHostCapabilities(capabilityHostId_);
  } else if (!connectHostId_.isEmpty() && pendingRequest_ == PendingRequestKind::NetworkConfiguration) {
    api_->LoadNetworkConfiguration(connectHostId_);
  } else if (!connectHostId_.isEmpty() && pendingRequest_ == PendingRequestKind::ConnectionOffer) {
    api_->CreateConnectionOffer(connectHostId_, pendingOffer_, sessionMode_);
  } else {
    // A background host refresh leaves the busy flag, the error and pendingRequest_ alone, so it
    // stays invisible to the user.
    if (!backgroundHostDiscovery_) {
      SetError({});
      SetBusy(true);
      pendingRequest_ = PendingRequestKind::Hosts;
    }
    api_->LoadHosts();
  }
}

void ApplicationController::HandleAuthenticationRequired() {
  // Only one renewal runs at a time. With a refresh token, the request is retried after renewal.
  // Without one, host preparation is dropped and the user must sign in.
  if (refreshInFlight_) return;
  if (!refreshToken_.isEmpty()) {
    refreshInFlight_ = true;
    api_->RefreshNativeSession(refreshToken_);
    return;
  }
  cancelHostPreparation();
  SetBusy(false);
  SetPage(QStringLiteral("signIn"));
}

void ApplicationController::HandleNativeSessionRejected() {
  // Background discovery is turned off before disconnectHost, so its HandleRequestFailed path
  // cannot swallow later errors. The refresh token is wiped and the access token is cleared.
  backgroundHostDiscovery_ = false;
  disconnectHost();
  refreshInFlight_ = false;
  diagnostics::WipeSecret(refreshToken_);
  api_->SetAccessToken({}, {});
  clipboard_.OnSignedOut();  // whoever signs in next may be someone else
  SetBusy(false);
  SetError(QStringLiteral("Your Zorvanesse session has expired. Sign in again."));
  SetPage(QStringLiteral("signIn"));
}

void ApplicationController::HandleRequestFailed(const QString& operation, const QString& code,
                                                const QString& message) {
  // Failures are told apart by the operation's name. For example, "Load hosts" during background
  // discovery only logs a warning. "Restore session" on the loading page leads to the restore
  // page.
  const bool hosts = operation == u"Load hosts";
  const bool restore = operation == u"Restore session";
  if (backgroundHostDiscovery_ && (hosts || restore)) {
    backgroundHostDiscovery_ = false;
    refreshInFlight_ = false;
    qCWarning(NetLogCategory) << "Background host discovery failed:" << operation << code;
    return;
  }
  // A failed capabilities request ends host preparation, so a later sign-in reply does not retry
  // it.
  if (operation == u"Load host capabilities") {
    capabilityHostId_.clear();
    pendingRequest_ = PendingRequestKind::None;
  }
  if (restore) refreshInFlight_ = false;
  // At start-up the renewed sign-in is followed by the host list: either failing leaves the
  // loading page for the restore page, whose "Try again" and sign-in recover.
  if ((restore || hosts) && page_ == u"loading") {
    pendingRequest_ = PendingRequestKind::None;
    SetBusy(false);
    // The error is set directly, bypassing SetError, so the restore page shows the message without
    // an extra notification.
    if (error_ != message) {
      error_ = message;  // shown on the restore page itself, without a toast
      Q_EMIT errorChanged();
    }
    SetPage(QStringLiteral("restoreFailed"));
    return;
  }
  // A failed renewal during connection preparation abandons the connection attempt.
  if (restore && connectionState_ == u"connecting") disconnectHost();
  const bool connectionRequest =
      operation == u"Create connection offer" || operation == u"Load network configuration";
  // A failed connection request stops preparation, closes the transport and wipes the held
  // credentials and offer. It does not run disconnectHost's full teardown. Its code is turned into
  // a user message through ApiErrorMessage.
  if (connectionRequest) {
    preparationTimer_.stop();
    transport_->Disconnect();
    connectionState_ = QStringLiteral("disconnected");
    pendingRequest_ = PendingRequestKind::None;
    ResetPreparedConnection();
    Q_EMIT connectionChanged();
  }
  SetBusy(false);
  SetError(connectionRequest ? net::ApiErrorMessage(code, message) : message);
}

void ApplicationController::signOut() {
  // Disconnecting comes first so no session outlives the user. SaveSession({}) then clears the
  // stored sign-in, with clearing failures always shown.
  disconnectHost();
  SaveSession({});
  // A sign-in or renewal answered from now on must not sign the user in again.
  api_->CancelSignIn();
  // The in-flight flag is cleared so a later authentication request may renew again. The token is
  // then wiped in place.
  refreshInFlight_ = false;
  diagnostics::WipeSecret(refreshToken_);
  userName_.clear();
  userHandle_.clear();
  hosts_.SetHosts({});
  clipboard_.OnSignedOut();
  Q_EMIT UserChanged();
  SetPage(QStringLiteral("signIn"));
}

// ---------------------------------------------------------------------------------------
// Host list

void ApplicationController::HandleHostsLoaded(const QJsonArray& hosts) {
  // Only a reply to a hosts request clears pendingRequest_. The list is stored in every case. The
  // page switches only when no connection is in progress and no other request is waiting.
  if (pendingRequest_ == PendingRequestKind::Hosts) pendingRequest_ = PendingRequestKind::None;
  backgroundHostDiscovery_ = false;
  hosts_.SetHosts(hosts);
  if (connectionState_ == u"disconnected" && pendingRequest_ == PendingRequestKind::None) {
    SetBusy(false);
    SetPage(QStringLiteral("hosts"));
  }
}

void ApplicationController::refreshHosts() {
  backgroundHostDiscovery_ = false;
  SetError({});
  SetBusy(true);
  pendingRequest_ = PendingRequestKind::Hosts;
  api_->LoadHosts();
}

void ApplicationController::saveDevice(const QString& hostId) {
  // Devices are saved only from the idle host list. DeviceIdForSaving returns no value for an id
  // it rejects, which shows kInvalidDeviceIdMessage.
  if (busy_ || page_ != u"hosts") return;
  const auto id = model::DeviceIdForSaving(hostId);
  if (!id) {
    SetError(QString::fromLatin1(model::kInvalidDeviceIdMessage));
    return;
  }
  SetError({});
  SetBusy(true);
  api_->SaveDevice(*id);
}

void ApplicationController::HandleDeviceAdded() {
  // The busy flag is cleared on any page. The notification and host refresh happen only when the
  // user is still on the host list.
  SetBusy(false);
  if (page_ != u"hosts") return;
  PushNotification(QStringLiteral("success"), QStringLiteral("Device saved."));
  Q_EMIT deviceAdded();
  refreshHosts();
}

// ---------------------------------------------------------------------------------------
// Connection flow

bool ApplicationController::CurrentEpoch(qulonglong requestEpoch) const {
  // Transport signals carry the epoch of the attempt that sent them. A signal from an earlier
  // attempt carries a different epoch and is ignored by the handlers.
  return requestEpoch == transport_->RequestEpoch();
}

void ApplicationController::prepareHost(const QString& hostId) {
  // Preparation starts only while disconnected. All other service requests are aborted first, so
  // only this host's capabilities reply can arrive.
  if (connectionState_ != u"disconnected" || hostId.isEmpty()) return;
  api_->AbortAll();
  capabilityHostId_ = hostId;
  pendingRequest_ = PendingRequestKind::Capabilities;
  SetError({});
  SetBusy(true);
  api_->LoadHostCapabilities(hostId);
}

void ApplicationController::cancelHostPreparation() {
  if (pendingRequest_ != PendingRequestKind::Capabilities) return;
  api_->AbortAll();
  capabilityHostId_.clear();
  pendingRequest_ = PendingRequestKind::None;
  SetBusy(false);
}

void ApplicationController::HandleHostCapabilities(const QString& hostId, const QJsonObject& capabilities) {
  // Only the reply for the host being prepared counts; cancelHostPreparation or a newer
  // prepareHost makes earlier replies stale.
  if (pendingRequest_ != PendingRequestKind::Capabilities || hostId != capabilityHostId_) return;
  pendingRequest_ = PendingRequestKind::None;
  capabilityHostId_.clear();
  SetBusy(false);
  const QJsonValue desktop = capabilities.value(QStringLiteral("desktop"));
  const QJsonValue applications = capabilities.value(QStringLiteral("applications"));
  // Capabilities must have version 1 and boolean "desktop" and "applications" fields. For example,
  // {"version":1,"desktop":false,"applications":true} emits hostCapabilitiesReady(id, false,
  // true). A missing field or version 2 shows the update message.
  if (capabilities.value(QStringLiteral("version")).toInt(0) != 1 || !desktop.isBool() ||
      !applications.isBool()) {
    SetError(QStringLiteral("The host returned invalid session capabilities. Update Zorvanesse Host and retry."));
    return;
  }
  if (desktop.toBool() || applications.toBool()) {
    Q_EMIT hostCapabilitiesReady(hostId, desktop.toBool(), applications.toBool());
  } else {
    SetError(QStringLiteral("Both session modes are disabled on this host."));
  }
}

void ApplicationController::connectHost(int index, const QString& windowsUser, const QString& windowsPassword,
                                        const QString& sessionMode) {
  backgroundHostDiscovery_ = false;
  // Video settings are checked before the session mode and credentials are validated.
  ValidateVideoSettings();
  if (sessionMode != u"desktop" && sessionMode != u"applications") {
    SetError(QStringLiteral("Unsupported session mode."));
    return;
  }
  // The index refers to the current host list. HostAt returns null for an index that is no longer
  // valid.
  const model::HostEntry* host = hosts_.HostAt(index);
  if (!host) {
    SetError(QStringLiteral("The selected host is no longer available. Refresh the host list and try again."));
    return;
  }
  const QString user = windowsUser.trimmed();
  if (user.isEmpty() || windowsPassword.isEmpty()) {
    SetError(QStringLiteral("Enter the Windows user name and password."));
    return;
  }
  // The id and name are copied before disconnectHost, which may change the host list the entry
  // lives in.
  const QString hostId = host->id;
  const QString hostName = host->name;
  if (connectionState_ != u"disconnected" || transport_->IsConnected()) disconnectHost();

  SetError({});
  SetBusy(true);
  if (hasVideoFrame_) {
    hasVideoFrame_ = false;
    Q_EMIT VideoFrameAvailabilityChanged();
  }
  // The state is set field by field here. One connectionChanged is emitted at the end, once
  // everything is consistent.
  connectionState_ = QStringLiteral("connecting");
  sessionMode_ = sessionMode;
  input_.SetApplicationsSession(ApplicationsSession());
  activeHostName_ = hostName;
  routeLabel_.clear();
  SetConnectionStage(0);
  qCInfo(AppLogCategory) << "Connecting to host" << hostId << "as" << user;
  sessionUser_ = user;
  // Any password held from an earlier attempt is overwritten before the new one is stored.
  WipeWindowsPassword();
  windowsUser_ = user;
  // A buffer of our own: the caller's string (the dialog's text) shares its buffer with
  // every copy, and a wipe through a shared copy would zero a private copy instead.
  windowsPassword_ = QString(windowsPassword.constData(), windowsPassword.size());
  connectHostId_ = hostId;
  // Stage 0 with a network-configuration request starts preparation. The preparation timer bounds
  // everything until the transport connects, and HandleTransportConnected stops it.
  pendingRequest_ = PendingRequestKind::NetworkConfiguration;
  preparationTimer_.start(kPreparationTimeoutMs);
  api_->LoadNetworkConfiguration(connectHostId_);
  Q_EMIT connectionChanged();
}

void ApplicationController::HandleNetworkConfiguration(const QJsonObject& configuration) {
  // A configuration arriving after cancel, failure or a newer attempt does not match the state and
  // is ignored.
  if (connectionState_ != u"connecting" || connectHostId_.isEmpty() ||
      pendingRequest_ != PendingRequestKind::NetworkConfiguration)
    return;
  // The transport builds an offer from the configuration. Its OfferPrepared signal carries the
  // epoch checked below.
  pendingRequest_ = PendingRequestKind::ConnectionOffer;
  SetConnectionStage(1);
  transport_->Prepare(configuration);
}

void ApplicationController::HandleOfferPrepared(const QJsonObject& offer, qulonglong requestEpoch) {
  if (!CurrentEpoch(requestEpoch) || connectionState_ != u"connecting" || connectHostId_.isEmpty() ||
      pendingRequest_ != PendingRequestKind::ConnectionOffer)
    return;
  // The offer is kept so a renewed sign-in can send it again from HandleAuthenticated.
  pendingOffer_ = offer;
  SetConnectionStage(2);
  api_->CreateConnectionOffer(connectHostId_, offer, sessionMode_);
}

void ApplicationController::HandleConnectionOffer(const QJsonObject& answer) {
  if (connectionState_ != u"connecting" || connectHostId_.isEmpty() ||
      pendingRequest_ != PendingRequestKind::ConnectionOffer)
    return;
  // An applications session needs the server to echo "session_mode". A missing or different value
  // tears the attempt down instead of starting a desktop session.
  if (ApplicationsSession() && answer.value(QStringLiteral("session_mode")).toString() != sessionMode_) {
    disconnectHost();
    SetBusy(false);
    SetError(QStringLiteral("The server does not support Applications sessions. Update the backend and host."));
    return;
  }
  pendingRequest_ = PendingRequestKind::None;
  connectHostId_.clear();
  SetConnectionStage(4);
  // std::exchange leaves both members empty, so the credentials are handed to the transport and no
  // longer held by the controller.
  QString user = std::exchange(windowsUser_, QString());
  QString password = std::exchange(windowsPassword_, QString());
  transport_->ApplyAnswer(answer, std::move(user), std::move(password));
  pendingOffer_ = QJsonObject();
}

void ApplicationController::HandleTransportConnected(const QString& hostName, qulonglong requestEpoch) {
  if (!CurrentEpoch(requestEpoch) || connectionState_ != u"connecting") return;
  // Preparation ends here. Cursor state from any earlier session is cleared before the new
  // session's records arrive.
  preparationTimer_.stop();
  ResetCursorSession();
  activeHostName_ = hostName;
  sessionEndMessage_.clear();
  connectionState_ = QStringLiteral("connected");
  SetConnectionStage(5);
  sessionClock_.start();
  SetBusy(false);
  SetPage(ApplicationsSession() ? QStringLiteral("applications") : QStringLiteral("workspace"));
  // An applications session syncs the client displays and starts the applications service. A
  // desktop session instead starts the timer that fails the session if no video frame arrives.
  if (ApplicationsSession()) {
    ValidateVideoSettings();
    clientDisplays_->active = true;
    clientDisplays_->failed = false;
    clientDisplays_->Synchronize();
    applications_->SetVideoModes(preferences_->VideoModes());
    applications_->Start();
  } else {
    videoStartTimer_.start(kVideoStartTimeoutMs);
  }
  SendAudioControl();
  // The clipboard starts only if the transport still reports a live connection when this queued
  // signal is handled.
  if (transport_->IsConnected()) clipboard_.OnSessionConnected();
  Q_EMIT connectionChanged();
}

void ApplicationController::HandleRouteChanged(const QString& route, qulonglong requestEpoch) {
  // Stale epochs and unchanged routes send no signal.
  if (!CurrentEpoch(requestEpoch) || route == routeLabel_) return;
  routeLabel_ = route;
  Q_EMIT connectionChanged();
}

void ApplicationController::HandleTransportDisconnected(const QString& reason, qulonglong requestEpoch) {
  if (!CurrentEpoch(requestEpoch) || connectionState_ == u"disconnected") return;
  // A message stored by the session, if any, takes precedence over the transport's reason and is
  // used up.
  const QString message = sessionEndMessage_.isEmpty() ? reason : std::exchange(sessionEndMessage_, QString());
  ResetCursorSession();
  disconnectHost();
  // The error is set after disconnectHost, because the teardown itself leaves the error alone.
  SetError(message);
}

void ApplicationController::HandleConnectionFailed(const QString& reason, qulonglong requestEpoch) {
  if (!CurrentEpoch(requestEpoch) || connectionState_ == u"disconnected") return;
  // A failure runs the whole teardown, so nothing of the session (media, displays,
  // decoders, remote windows) keeps running under a "disconnected" state. Before the
  // answer was handed over it also wipes the held password.
  preparationTimer_.stop();
  ResetCursorSession();
  disconnectHost();
  SetBusy(false);
  SetError(reason);
  // Unlike a disconnect from a running session, a failure always returns to the host list.
  SetPage(QStringLiteral("hosts"));
}

void ApplicationController::HandleNetworkChanged() {
  // A network change first retries a pending capabilities request for the same host.
  if (pendingRequest_ == PendingRequestKind::Capabilities && !capabilityHostId_.isEmpty()) {
    api_->LoadHostCapabilities(capabilityHostId_);
    return;
  }
  // Preparation restarts from scratch only while the answer has not been applied, that is while
  // the stage is still 0, 1 or 2, and the password is still held. The old transport state and
  // offer are discarded and the timer is restarted.
  if (connectionState_ == u"connecting" && connectionStage_ <= 2 && !connectHostId_.isEmpty() &&
      !windowsPassword_.isEmpty()) {
    transport_->Disconnect();
    pendingOffer_ = QJsonObject();
    pendingRequest_ = PendingRequestKind::NetworkConfiguration;
    SetConnectionStage(0);
    preparationTimer_.start(kPreparationTimeoutMs);
    api_->LoadNetworkConfiguration(connectHostId_);
    return;
  }
  // On an idle host list the list is refreshed quietly, as background discovery, unless a renewal
  // is running or the controller is busy.
  if (connectionState_ == u"disconnected" && page_ == u"hosts") {
    if (refreshInFlight_ || busy_) return;
    backgroundHostDiscovery_ = true;
    pendingRequest_ = PendingRequestKind::Hosts;
    api_->LoadHosts();
  }
}

void ApplicationController::HandlePreparationTimeout() {
  // A timeout that fires after the session connected or ended does nothing.
  if (connectionState_ != u"connecting") return;
  disconnectHost();
  SetBusy(false);
  SetError(QStringLiteral(
      "Connection preparation timed out before WebRTC could start. Retry the connection; if it "
      "repeats, check the Zorvanesse API and STUN reachability."));
}

void ApplicationController::HandleVideoStartTimeout() {
  // The timeout only matters for a connected session that has still shown no frame. A message
  // stored by the session is preferred over the generic one.
  if (!Connected() || hasVideoFrame_) return;
  const QString message =
      !sessionEndMessage_.isEmpty()
          ? std::exchange(sessionEndMessage_, QString())
          : QStringLiteral("The host did not initialize a video stream within 45 seconds. The display "
                           "driver or Windows session may be unavailable.");
  disconnectHost();
  SetError(message);
}

QObject* ApplicationController::applications() { return applications_.get(); }

void ApplicationController::HandlePixelFrame(uint stream, uint generation, qulonglong frame, qulonglong pts,
                                             bool key, const rail::PixelFrameBytes& bytes) {
  const auto* stored = StreamConfiguration(stream);
  // Frames are accepted only for a stream whose stored configuration matches their generation and
  // has codec 4. Frames from an older configuration of the same stream are dropped.
  if (!bytes || !stored || stored->generation != generation || stored->configuration.codec != 4) return;
  auto unit = std::make_shared<zorvan::protocol::CompletedAccessUnit>();
  unit->kind = zorvan::protocol::MediaKind::Video;
  unit->codec = 4;
  // Key frames carry flag 0x10 and others carry 0. The payload starts at offset 0 because the
  // bytes hold only the frame.
  unit->flags = key ? 0x10 : 0;
  unit->streamId = stream;
  unit->generation = generation;
  unit->frameNumber = frame;
  unit->pts = pts;
  unit->bytes = std::move(*bytes);  // the frame's only receiver that keeps its bytes
  unit->payloadOffset = 0;
  pipeline_->DispatchAccessUnit(std::move(unit));
}

void ApplicationController::DropStream(quint32 streamId) {
  // A removed stream loses its configuration, cursor state and image, and its applications cursor
  // monitor. The pointer mode is then recomputed without it.
  streamConfigurations_.remove(streamId);
  cursorStates_.remove(streamId);
  cursorImages_.remove(streamId);
  ForgetAppsCursorMonitor(streamId);
  UpdatePointerMode();
}

void ApplicationController::ResetCursorSession() {
  // Cursor images are kept here; only disconnectHost also clears them.
  input_.ResetSession();
  cursorStates_.clear();
  ResetAppsCursorState();
  awaitingCursorState_ = false;
}

void ApplicationController::WipeWindowsPassword() {
  // Overwrite the characters in place before the buffer is released (the buffer is ours
  // alone: connectHost copied it).
  diagnostics::WipeSecret(windowsPassword_);
}

void ApplicationController::ResetPreparedConnection() {
  // Credentials, the target host and the pending offer are dropped together, so a later network
  // change cannot restart preparation.
  WipeWindowsPassword();
  windowsUser_.clear();
  connectHostId_.clear();
  pendingOffer_ = QJsonObject();
}

void ApplicationController::disconnectHost() {
  // A connection being prepared holds the busy flag (connectHost set it); ending it here,
  // as the connection dialog's Cancel does, gives the host list back.
  const bool wasConnecting = connectionState_ == u"connecting";
  // Aborting all requests also ends a pending capabilities request, whose host id is cleared with
  // it.
  api_->AbortAll();
  capabilityHostId_.clear();
  // The client displays are checked for null because this teardown can run when they are not
  // there, such as from HandleNativeSessionRejected.
  if (clientDisplays_) clientDisplays_->Reset();
  sessionClock_.invalidate();
  qCInfo(AppLogCategory).noquote() << "Disconnecting from"
                                   << (activeHostName_.isEmpty() ? QStringLiteral("<no host>") : activeHostName_)
                                   << "state" << connectionState_;
  clipboard_.OnSessionDisconnected();
  recoveryJournal_.Reset();
  preparationTimer_.stop();
  pendingRequest_ = PendingRequestKind::None;
  transport_->Disconnect();
  ResetPreparedConnection();
  routeLabel_.clear();
  ResetCursorSession();
  cursorImages_.clear();
  audioPlayer_.Stop();
  microphone_->Stop();  // re-posts itself to the capture thread

  // The pipeline drops its decode, admission, recovery and slot state under its own locks
  // and queues the decoders' destruction to the decode thread.
  pipeline_->ResetVideoPipeline();
  // Monitor windows' graphics contexts are released on the platform-operations thread.
  if (!streamContexts_.isEmpty()) {
    // The contexts move into a shared container that the task owns. The member is cleared to a
    // known empty state, and the contexts are destroyed on the platform thread. If the worker is
    // already gone, the task is dropped and they are freed with the last copy of the container.
    auto contexts = std::make_shared<decltype(streamContexts_)>(std::move(streamContexts_));
    streamContexts_.clear();
    PostToPlatform([contexts]() mutable { contexts->clear(); });
  }
  windowTokens_.clear();
  applications_->Reset();
  streamConfigurations_.clear();
  // Refusals are logged only when more than one happened in the session. Both counters reset for
  // the next session.
  if (refusedStreamConfigurations_ > 1)
    qCWarning(VideoLogCategory) << "Refused" << refusedStreamConfigurations_ << "stream configurations in the session";
  refusedStreamConfigurations_ = 0;
  if (unconfiguredStreamRecords_ > 0)
    qCWarning(VideoLogCategory) << "Dropped" << unconfiguredStreamRecords_ << "records of unconfigured streams in the session";
  unconfiguredStreamRecords_ = 0;
  Q_EMIT VideoSettingsChanged();
  pendingCreations_.clear();
  Q_EMIT MonitorCreationChanged();
  sessionUser_.clear();
  Q_EMIT networkHealthChanged();
  pathInspector_.Reset();
  frameDiscardMetrics_.Clear();
  zorvan::FrameDiscardCounters::Instance().Clear();
  autoResizeTimer_.stop();
  videoStartTimer_.stop();
  autoResizeClock_.invalidate();
  requestedAutoSize_ = QSize();
  lastAppliedAutoSize_ = QSize();
  pendingRemovals_.clear();
  pendingOperations_.clear();
  pendingStreamOps_.clear();
  pendingMoves_.clear();
  pendingSignOutRequest_ = 0;
  monitors_.Clear();
  primaryStreamId_ = 0;
  hasPrimaryStream_ = false;
  if (hasVideoFrame_) {
    hasVideoFrame_ = false;
    Q_EMIT VideoFrameAvailabilityChanged();
  }
  connectionState_ = QStringLiteral("disconnected");
  activeHostName_.clear();
  // Only a teardown of a connection still being prepared clears the busy flag. Others leave it to
  // their callers.
  if (wasConnecting) SetBusy(false);
  Q_EMIT PrimaryStreamChanged();
  Q_EMIT connectionChanged();
  // Only session pages return to the host list. Sign-in and restore pages stay where they are.
  if (page_ == u"workspace" || page_ == u"applications") SetPage(QStringLiteral("hosts"));
}

}  // namespace zorvanesse::app
