#pragma once
// The client's video pipeline from completed access units to published frames: dispatch
// and the "Zorvanesse video decode" thread, decoder configuration and stream teardown,
// loss recovery and the requests it sends to the host, frame delivery with the wake-up of
// the presentation, and the 500 ms session tick with its health judgements and quality
// reports. The application controller owns one, feeds it units, push results and stream
// configurations, and wires the hooks below to the transport, the audio player and the
// video surfaces.
//
// Threads: DispatchAccessUnit and HandlePushResult run on whatever thread delivers units
// (the transport's media callbacks, the GUI thread for window pixels); decoders and decode
// tasks run on the decode thread, frame delivery there or on a decoder's conversion thread
// (under the decode and frame mutexes); everything else on the thread that owns the object
// (the GUI thread). Lock order: decode mutex, then the generation table's
// mutex, then the frame mutex, then a slot's mutex. No hook, journal call or decoder call
// is made with the decode mutex held.
#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/records/RecordLayouts.h"
#include "common/video/AccessUnit.h"
#include "common/wire/SurfaceFrame.h"
#include "media/video/AlphaPlane.h"
#include "media/video/DecodeAdmission.h"
#include "media/video/LatestVideoFrameSlot.h"
#include "media/video/VideoChainStates.h"
#include "media/video/VideoDecoder.h"

namespace zorvanesse::diagnostics {
class RecoveryJournal;
}

namespace zorvanesse::app {

// The reason word of a recovery request.
enum class IdrRequestReason : uint32_t {
  TransportLoss = 1,  // depacketizer loss or unit-sequence gap
  DecodeSide = 2,     // backlog, dispatch or submit failure, side data, new decoder
  Stalled = 4,        // retry of an unanswered request, or stalled presentation
};

// What the pipeline needs of the controller's other parts.
struct VideoPipelineHooks {
  // RtcTransport::SendControl: sends one record on the control channel.
  std::function<bool(const QByteArray& record)> sendControl;
  // The controller's record sequence, incremented: the sequence of the next record the
  // pipeline writes (GUI thread). The controller's records share it, so no two records it
  // sends carry the same number. Without it the pipeline counts on its own (tests).
  std::function<uint64_t()> nextRecordSequence;
  // RtcTransport::ForgetStream(true, stream): drops the transport's reorder state.
  std::function<void(uint32_t streamId)> forgetStream;
  std::function<bool()> nativeMediaNegotiated;
  // Low 32 bits of the transport's round-trip time in microseconds.
  std::function<uint32_t()> roundTripUs;
  // AudioPlayer::PushPacket for Opus units.
  std::function<void(std::shared_ptr<zorvan::protocol::CompletedAccessUnit>)> pushAudio;
  // ApplicationController::SetError.
  std::function<void(const QString&)> setError;
  // Per published frame on the GUI thread: the controller's first-frame handling and
  // VideoSurface::OnFrameAvailable of every registered surface.
  std::function<void(const std::shared_ptr<media::VideoFrame>&,
                     const std::shared_ptr<media::LatestVideoFrameSlot>&)>
      frameAvailable;
  // The property connectionState is "connected".
  std::function<bool()> connected;
  // The session mode is "applications".
  std::function<bool()> applicationsMode;
  // The stream whose rates the telemetry reports, or -1.
  std::function<int64_t()> primaryStreamId;
  // VideoSurface::LogCadence on every registered surface.
  std::function<void()> logCadence;
  // Frames the surfaces showing a stream have drawn (the most of any one surface): the
  // "Presented FPS" rate, which falls below the decoded rate when drawing cannot keep up.
  // Without it the rate counts published frames (tests).
  std::function<uint64_t(uint32_t streamId)> surfacePresentedFrames;
  // Makes the decoder of a stream; defaults to the pixel-frame decoder for codec 4 and
  // media::windows::CreateVideoDecoder otherwise. Tests replace it.
  std::function<std::shared_ptr<media::VideoDecoder>(
      uint32_t streamId, uint8_t codec, std::shared_ptr<media::D3D11GraphicsContext>,
      media::VideoFrameCallback)>
      createDecoder;
  // Steady clock in microseconds; tests replace it.
  std::function<uint64_t()> steadyUs;
};

// One queued unit.
struct DecodeTask {
  uint32_t streamId = 0;
  std::shared_ptr<DecodeAdmissionBudget> budget;
  uint64_t admissionEpoch = 0;
  uint64_t admittedAtUs = 0;
  uint64_t bytes = 0;
  std::shared_ptr<zorvan::protocol::CompletedAccessUnit> unit;
};

// Pending push results of one stream, merged until the GUI thread takes them.
struct PushResultDigest {
  zorvan::protocol::PushResult latest = Fresh();
  zorvan::protocol::PushResult trigger = Fresh();
  zorvan::protocol::PushResult earliestGap = Fresh();
  uint64_t invalidCount = 0;
  uint64_t gapUnits = 0;
  uint64_t lostUnits = 0;
  uint64_t backpressureCount = 0;
  bool requestRecovery = false;
  bool used = false;

  static zorvan::protocol::PushResult Fresh() {
    zorvan::protocol::PushResult result;
    result.kind = zorvan::protocol::PushResultKind::Invalid;
    return result;
  }
};

class PushResultQueue {
 public:
  static constexpr size_t kCapacity = 32;
  // True when the caller must post the processing step.
  bool Add(const zorvan::protocol::PushResult& result, bool requestRecovery);
  std::vector<PushResultDigest> TakeAll();
  // Forgets every digest (a processing step already posted finds nothing).
  void Clear();

 private:
  std::mutex mutex_;
  std::array<PushResultDigest, kCapacity> digests_{};
  bool posted_ = false;
};

// The alpha planes of one application-window stream, from the surface side data of its
// units, kept until the decoded frame of the same pts takes its plane. Guarded by the
// pipeline's decode mutex.
class SurfaceAlphaState {
 public:
  static constexpr size_t kMaxPlanes = 8;
  static constexpr uint64_t kMaxBytes = 33'554'432;
  bool Register(uint32_t generation, uint64_t pts, const zorvan::protocol::rail::SurfaceFrame& frame,
                bool keyUnit);
  std::shared_ptr<const media::AlphaPlane> Take(uint32_t generation, uint64_t pts);

 private:
  uint32_t generation_ = 0;
  std::shared_ptr<const media::AlphaPlane> current_;
  std::map<uint64_t, std::shared_ptr<const media::AlphaPlane>> planes_;
};

// Delivery health of a stream: is unrecoverable loss degrading the picture.
struct DeliveryHealth {
  int64_t windowMs = 0;
  uint64_t completedUnits = 0;
  uint64_t lostUnits = 0;
  bool warmUp = true;
  bool highLoss = false;
  bool degraded = false;
};

// Network health of a stream: the warning level shown to the user.
struct NetworkHealth {
  uint64_t outageSerial = 0;
  uint32_t generation = 0;
  uint32_t lastRequestReason = 0;
  int64_t criticalUntilMs = 0;
  int64_t warningUntilMs = 0;
  int64_t windowMs = 0;
  uint64_t expectedShards = 0;
  uint64_t missingShards = 0;
  uint64_t repairedUnits = 0;
  bool poor = false;
  bool severe = false;
};

struct ProgressWatch {
  bool valid = false;
  bool requested = false;
  bool windowOpen = false;
  uint32_t generation = 0;
  uint64_t presentedCount = 0;
  uint64_t highestFrame = 0;
  uint64_t sampledAtMs = 0;
  uint64_t windowStartMs = 0;
};

class VideoPipeline : public QObject {
  Q_OBJECT

 public:
  static constexpr uint64_t kInvalidationRetryMs = 250;
  static constexpr uint64_t kKeyFrameRetryMs = 500;
  // How long a key unit admitted during an outage holds the stream's requests back while it
  // waits and decodes: longer than the largest key unit (8 MiB) takes on a slow processor,
  // short enough that a decoder which keeps a unit without a picture is asked past soon.
  static constexpr uint64_t kKeyUnitWaitMs = 4000;
  static constexpr uint64_t kUnsentRetryMs = 100;
  static constexpr uint64_t kInvalidationWindowMs = 1000;
  static constexpr int64_t kWarningHoldMs = 5000;
  static constexpr uint32_t kFirstWindowStreamId = 4;

  VideoPipeline(diagnostics::RecoveryJournal& journal, VideoPipelineHooks hooks,
                QObject* parent = nullptr);
  ~VideoPipeline() override;

  // Dispatch and decode.
  void DispatchAccessUnit(std::shared_ptr<zorvan::protocol::CompletedAccessUnit> unit);
  void CountDroppedUnits(uint32_t streamId, uint64_t count);

  // Configuration and teardown (GUI thread).
  bool ConfigureDecoder(const zorvan::protocol::StreamConfigurationEvent& event,
                        std::shared_ptr<media::D3D11GraphicsContext> context);
  void ResetVideoPipeline();
  void ReleaseVideoStream(uint32_t streamId);

  // Recovery.
  void HandlePushResult(const zorvan::protocol::PushResult& result);
  void RequestRecovery(uint32_t streamId, uint32_t generation, uint64_t frame, int reason);
  void SendRecoveryRequest(uint32_t streamId, uint32_t generation, uint64_t frame, int reason);
  bool ArmRecovery(uint32_t streamId, uint32_t generation, uint64_t frame, uint64_t pts,
                   bool recoveryUnit);
  bool MarkReferenceLoss(uint32_t streamId, uint32_t generation, uint64_t frame,
                         bool allowInvalidation);
  bool BeginStallRecovery(uint32_t streamId, uint32_t generation);

  // The 500 ms tick (GUI thread).
  void SessionTick();

  // What the controller's properties show.
  uint64_t framesDropped() const { return framesDropped_.load(); }
  double decodeMs() const { return decodeMs_.load(); }
  double encodeMs() const { return encodeMs_.load(); }
  uint8_t encoderBackend() const { return encoderBackend_.load(); }
  uint8_t frameConversionPath() const { return conversionPath_.load(); }
  double fps() const { return fps_; }
  double serverFps() const { return serverFps_; }
  double decodedFps() const { return decodedFps_; }
  bool networkPoor() const;
  int networkWarningLevel() const;
  // The same for one stream (GUI thread): its delivery-degraded flag, and 2 while its
  // severe deadline runs, 1 while its mild one does, else 0; a stream without an entry
  // reads false and 0.
  bool networkPoor(uint32_t streamId) const;
  int networkWarningLevel(uint32_t streamId) const;
  int decodeTasksInFlight() const { return tasksInFlight_.load(); }
  // Video units dropped because their stream has no decoder set up (never configured,
  // released or reset): counted here, before any per-stream state is made for them.
  uint64_t unconfiguredUnits() const { return unconfiguredUnits_.load(); }

  // The slot of a stream, or null (any thread).
  std::shared_ptr<media::LatestVideoFrameSlot> Slot(uint32_t streamId);
  // Frames presented for a stream (GUI thread).
  uint64_t PresentedFrames(uint32_t streamId) const;
  // Per-stream counters (any thread).
  struct StreamCounters {
    uint64_t receivedBytes = 0;
    uint64_t receivedUnits = 0;
    uint64_t droppedUnits = 0;
    uint64_t decodedFrames = 0;
  };
  StreamCounters Counters(uint32_t streamId);
  // Runs `step` on the decode thread and waits for it (tests and shutdown).
  void RunOnDecodeThread(const std::function<void()>& step);
  // Stops the decode thread, so that queuing a task fails (tests only).
  void StopDecodeThreadForTesting();
  const VideoChainStates& chainsForTesting() const { return chains_; }
  StreamGenerationTable& generationsForTesting() { return generations_; }

 signals:
  void TelemetryChanged();
  void SessionStatusChanged();
  void networkHealthChanged();

 private:
  struct LastSubmitted {
    uint32_t generation = 0;
    uint64_t frame = 0;
  };
  struct ConfigurationResult {
    zorvan::protocol::StreamConfigurationEvent event;
    uint64_t serial = 0;
    bool ok = false;
  };

  uint64_t NowUs() const { return hooks_.steadyUs(); }
  uint64_t NowMs() const { return hooks_.steadyUs() / 1000; }
  bool DecodeThreadRunning() const;
  bool PostToDecodeThread(std::function<void()> step);
  bool PostToOwnerThread(std::function<void()> step);

  void RunDecodeTask(DecodeTask& task);
  void DecodeAccessUnit(std::shared_ptr<zorvan::protocol::CompletedAccessUnit> unit);
  void ConfigureOnDecodeThread(const zorvan::protocol::StreamConfigurationEvent& event,
                               uint64_t serial,
                               std::shared_ptr<media::D3D11GraphicsContext> context);
  void OnDecoderConfigured(const ConfigurationResult& result);
  void DeliverDecodedFrame(std::shared_ptr<media::VideoFrame> frame, uint64_t decoderSerial);
  void WakePresentation();
  void OnFramePublished(std::shared_ptr<media::VideoFrame> frame,
                        std::shared_ptr<media::LatestVideoFrameSlot> slot, uint64_t frames);
  void ProcessPushResults();
  void RetryRecoveryRequest(uint32_t streamId, uint32_t generation, uint64_t serial,
                            uint64_t lastRequestMs, bool sent, int reason);
  // Runs RetryRecoveryRequest after `delayMs`, with the stream's last request time now.
  void ScheduleRetry(uint32_t streamId, uint32_t generation, uint64_t serial, bool sent, int reason,
                     uint64_t delayMs);
  // Under the decode mutex: a key unit admitted during the stream's outage is on its way to
  // its picture and has had less than kKeyUnitWaitMs; requests wait for it.
  bool AwaitingKeyUnitLocked(uint32_t streamId, uint32_t generation, uint64_t nowMs) const;
  uint64_t NextRecordSequence() { return hooks_.nextRecordSequence(); }
  StreamCounters& CountersLocked(uint32_t streamId) { return counters_[streamId]; }

  diagnostics::RecoveryJournal& journal_;
  VideoPipelineHooks hooks_;

  // The decode thread and the object that receives its work.
  QThread decodeThread_;
  QObject* decodeWorker_ = nullptr;

  // Guarded by decodeMutex_.
  mutable QMutex decodeMutex_;
  std::unordered_map<uint32_t, std::shared_ptr<DecodeAdmissionBudget>> budgets_;
  VideoChainStates chains_;
  std::unordered_map<uint32_t, StreamCounters> counters_;
  std::unordered_map<uint32_t, LastSubmitted> lastSubmittedUnits_;
  std::unordered_set<uint32_t> outstandingRecoveryRequests_;
  std::unordered_map<uint32_t, uint32_t> queuedRecoveryRequests_;
  std::unordered_set<uint32_t> referenceInvalidationStreams_;
  std::unordered_map<uint32_t, SurfaceAlphaState> surfaceAlpha_;
  std::unordered_map<uint32_t, uint64_t> decoderSerials_;
  uint64_t serialCounter_ = 0;

  StreamGenerationTable generations_;

  // Decode thread only.
  std::unordered_map<uint32_t, std::shared_ptr<media::VideoDecoder>> decoders_;
  std::unordered_map<uint32_t, uint64_t> lastSubmittedFrame_;

  std::atomic<int> tasksInFlight_{0};
  std::atomic<uint64_t> framesDropped_{0};
  std::atomic<double> decodeMs_{0};
  std::atomic<double> encodeMs_{0};
  std::atomic<uint8_t> encoderBackend_{0};
  std::atomic<uint8_t> conversionPath_{0};
  std::atomic<bool> firstUnitLogged_{false};
  std::atomic<bool> missingDecoderWarned_{false};
  std::atomic<uint64_t> unconfiguredUnits_{0};

  // Guarded by frameMutex_.
  std::mutex frameMutex_;
  std::unordered_map<uint32_t, std::shared_ptr<media::LatestVideoFrameSlot>> slots_;
  std::map<uint32_t, uint64_t> pendingWake_;  // stream -> frames published since the wake
  bool wakePosted_ = false;

  PushResultQueue pushResults_;

  // Owner (GUI) thread only.
  std::map<uint32_t, zorvan::protocol::StreamConfigurationEvent> configurations_;
  // The streams whose current configuration has a working decoder: only they get quality
  // reports.
  std::unordered_set<uint32_t> decodingStreams_;
  std::unordered_map<uint32_t, uint64_t> presentedFrames_;
  std::unordered_map<uint32_t, uint64_t> lastPresentedUs_;
  std::unordered_map<uint32_t, uint64_t> lastRecoveryRequestMs_;
  std::unordered_map<uint32_t, DeliveryHealth> deliveryHealth_;
  std::unordered_map<uint32_t, NetworkHealth> networkHealth_;
  std::unordered_map<uint32_t, ProgressWatch> progress_;
  bool firstFrameLogged_ = false;
  uint64_t ownRecordSequence_ = 0;  // without the controller's (tests)
  uint64_t lastCadenceMs_ = 0;
  uint64_t telemetryAtMs_ = 0;
  int64_t telemetryStream_ = -1;
  uint64_t baselinePresented_ = 0;
  uint64_t baselineReceived_ = 0;
  uint64_t baselineDecoded_ = 0;
  double fps_ = 0;
  double serverFps_ = 0;
  double decodedFps_ = 0;
};

}  // namespace zorvanesse::app
