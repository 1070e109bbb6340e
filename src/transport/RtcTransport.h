#pragma once
// RtcTransport: the client's side of one real-time session with a host. It turns the
// service's network configuration into a session (tracks and data channels in the order
// the host expects), reports the local offer, applies the host's answer, runs the session
// handshake, carries records both ways, delivers video and audio units through the
// per-stream reorder buffers to the media sinks, polls the transport statistics and tears
// everything down again.
//
// Each connection attempt gets a fresh Runtime stamped with a request epoch; queued work,
// timers and signals of older attempts find a newer epoch and do nothing, and the
// controller ignores signals of other epochs.
//
// Secrets: the Windows password handed to ApplyAnswer is moved at once into one buffer
// that the transport owns; it is wiped as soon as the hello is encoded, and the encoded
// hello is wiped once sent. Neither the password nor the ticket is ever written to a log
// line, a signal or an error text.
//
// A session that has begun stopping refuses calls with an exception; every call of the
// transport into the session treats that refusal as "not connected" (false, counted),
// so no exception leaves the transport.
//
// Thread contract: the object lives on the thread "Zorvanesse transport lifecycle"; all
// work that touches the session runs there, except ControlRecord, which is emitted on the
// thread that created the transport (the GUI thread) from a bounded queue, so that a host
// cannot queue records without end. Prepare, ApplyAnswer, Disconnect,
// SetMediaSinks, RequestEpoch, IsConnected, ForgetStream, NetworkStats,
// SecurityState, NativeMediaNegotiated and the sends may be called from any thread. Stop runs on the
// transport thread. Lock order: media mutex, then sink mutex; the transport mutex guards
// only the runtime pointer and is never held with another lock.
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/video/AccessUnit.h"
#include "transport/RtcInputSender.h"
#include "transport/SessionPort.h"

namespace zorvanesse::transport {

using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::PushResult;

inline constexpr const char* kTransportThreadName = "Zorvanesse transport lifecycle";

// Channel labels and track names: the one definition for the whole client.
namespace labels {
inline constexpr const char* kInit = "zorvanesse/init/1";
inline constexpr const char* kMouse = "zorvanesse/mouse/1";
inline constexpr const char* kKeyboard = "zorvanesse/keyboard/1";
inline constexpr const char* kControl = "zorvanesse/control/1";
inline constexpr const char* kAudioControl = "zorvanesse/audio-control/1";
inline constexpr const char* kClipboard = "zorvanesse/clipboard/1";
inline constexpr const char* kRelativeInput = "zorvanesse/relative-input/1";
inline constexpr const char* kSignaling = "zorvanesse/rtc-signaling/1";
inline constexpr const char* kServerControl = "zorvanesse/server-control/1";
inline constexpr const char* kWindowPixels = "zorvanesse/window-pixels/1";
inline constexpr const char* kScreenTrack = "screen/0";
inline constexpr const char* kPlaybackTrack = "playback";
inline constexpr const char* kMicrophoneTrack = "microphone";
}  // namespace labels

// Wraps fn in a slot object and invokes it on target's thread with `type`.
void PostToObject(QObject* target, std::function<void()> fn, Qt::ConnectionType type);

class RtcTransport : public QObject {
  Q_OBJECT

 public:
  struct Runtime;
  using UnitSink = std::function<void(std::shared_ptr<CompletedAccessUnit>)>;
  using PushResultSink = std::function<void(PushResult)>;
  using VideoUnitObserver = std::function<void(const CompletedAccessUnit&)>;

  static constexpr size_t kControlBufferLimit = 262144;
  static constexpr size_t kInputMinBufferLimit = 1024;
  static constexpr int kStatsIntervalMs = 250;
  static constexpr int kStatsLogEvery = 20;
  static constexpr int kRouteLossMs = 10000;
  static constexpr int kReorderFlushMs = 12;
  static constexpr uint64_t kNativeHoldUs = 24000;
  static constexpr uint64_t kPlainHoldUs = 12000;
  // Video units are taken only for streams the host has announced with a stream
  // configuration: its monitors 0 to 3, and in an applications session its window
  // streams up to 31. Other units are dropped and counted before any state is kept.
  static constexpr quint32 kMonitorStreams = 4;
  static constexpr quint32 kStreamIdLimit = 32;
  // The session's events wait for the transport thread in a queue of at most 256 events;
  // its byte bound holds 256 messages of the largest size the session accepts, so that the
  // count governs. A 1 MiB bound held only 64 of the 16 KiB messages a window's pixels
  // come in: a first window frame of a few megabytes, arriving while the transport thread
  // was held up for a few tens of milliseconds, ended the session.
  static constexpr uint64_t kMaxPendingSessionEventBytes = 16ull << 20;
  // The host's records wait for the record thread in a bounded queue: at most this many
  // records and bytes (room for a clipboard item of the largest size, 16 MiB, three times
  // over); beyond them the attempt fails with kRecordOverflowMessage.
  static constexpr size_t kMaxPendingRecords = 4096;
  static constexpr uint64_t kMaxPendingRecordBytes = 64ull << 20;
  static constexpr const char* kRecordOverflowMessage =
      "The host sent control records faster than the client could handle them; reconnect the session.";

  explicit RtcTransport(QObject* parent = nullptr);
  // With a session factory of the caller's choice (tests put a scripted fake here).
  explicit RtcTransport(SessionFactory factory, QObject* parent = nullptr);
  ~RtcTransport() override;

  void Prepare(const QJsonObject& networkConfiguration);
  void ApplyAnswer(QJsonObject answer, QString windowsUser, QString windowsPassword);
  void Disconnect();
  void Stop();
  void SetMediaSinks(UnitSink unitSink, PushResultSink pushResultSink,
                     VideoUnitObserver videoUnitObserver);
  quint64 RequestEpoch() const { return epoch_.load(); }
  bool IsConnected() const { return connected_.load(); }
  void ForgetStream(bool erase, quint32 streamId);

  bool SendControl(const QByteArray& records);
  bool SendClipboard(const QByteArray& records);
  bool SendAudioControl(const QByteArray& records);
  bool SendMicrophone(const QByteArray& packet, quint32 rtpTimestamp);
  bool SendKeyboard(const QByteArray& records);
  bool SendMouse(const QByteArray& record, bool coalesce);
  bool NativeMediaNegotiated() const;
  zorvan::ZrtcNetworkStats NetworkStats() const;
  // What protects the current session (from the peer connection, read when the session
  // connects and at every statistics poll); all zero when not connected.
  zorvan::ZrtcSecurityState SecurityState() const;

  // Session calls refused because the session was stopping (each counted once).
  uint64_t StoppingRefusals() const { return stoppingRefusals_.load(); }
  // Video units dropped because the host never announced their stream.
  uint64_t UnannouncedUnits() const { return unannouncedUnits_.load(); }
  // Video units dropped because they carry no valid frame metadata for their codec (or are
  // of another codec, or larger than 8 MiB).
  uint64_t UnparsedUnits() const { return unparsedUnits_.load(); }
  // Times the current attempt's record queue overflowed (0 or 1).
  uint64_t RecordOverflows() const;

 signals:
  void OfferPrepared(QJsonObject offer, qulonglong requestEpoch);
  void Connected(QString hostName, qulonglong requestEpoch);
  void Disconnected(QString reason, qulonglong requestEpoch);
  void ConnectionFailed(QString reason, qulonglong requestEpoch);
  void ControlRecord(QByteArray record, qulonglong requestEpoch);
  void RouteChanged(QString route, qulonglong requestEpoch);

 private:
  struct Secret;

  void PrepareNow(const QJsonObject& networkConfiguration, quint64 epoch);
  void ApplyAnswerNow(QJsonObject answer, QString windowsUser, std::shared_ptr<Secret> password,
                      quint64 epoch);
  void Shutdown();
  std::shared_ptr<Runtime> CurrentRuntime() const;
  bool Current(const Runtime& runtime) const;

  void OnSessionEvent(const std::shared_ptr<Runtime>& runtime, int kind, std::string label,
                      QByteArray data, bool binary);
  void AdvanceHandshake(const std::shared_ptr<Runtime>& runtime);
  void CheckAcknowledgement(const std::shared_ptr<Runtime>& runtime, const QByteArray& data,
                            bool binary);
  void OnChannelRecords(const std::shared_ptr<Runtime>& runtime, const std::string& label,
                        const QByteArray& message);
  static void HandOverRecord(Runtime& runtime, std::vector<uint8_t>&& record);
  void OnVideoAccessUnit(Runtime& runtime, const zorvan::ZrtcAccessUnit& unit);
  void OnAudioFrame(Runtime& runtime, const zorvan::ZrtcAudioFrame& frame);
  static void OnVideoAccessUnitCallback(void* userData, const zorvan::ZrtcAccessUnit* unit);
  static void OnAudioFrameCallback(void* userData, const zorvan::ZrtcAudioFrame* frame);

  void DeliverUnit(std::shared_ptr<CompletedAccessUnit> unit, const PushResult& result);
  void ScheduleReorderFlush(const std::shared_ptr<Runtime>& runtime);
  void FlushReorderBuffers(const std::weak_ptr<Runtime>& runtime);

  bool SendOnChannel(const char* label, const QByteArray& records);
  RtcInputSender::Result TransmitInputRecord(const std::weak_ptr<Runtime>& runtime,
                                             RtcInputSender::Channel channel,
                                             InputRecordBytes records);
  bool EnqueueInput(RtcInputSender::Channel channel, const QByteArray& records, bool coalesce);
  void PollStats(const std::shared_ptr<Runtime>& runtime);

  // Runs fn after delayMs on this object's thread (armed there when called elsewhere).
  void StartTimer(int delayMs, std::function<void()> fn);
  void NoteRefusal() { stoppingRefusals_.fetch_add(1); }

  SessionFactory factory_;
  mutable std::mutex transportMutex_;
  std::shared_ptr<Runtime> runtime_;
  std::atomic<quint64> epoch_{1};
  std::atomic<bool> connected_{false};
  std::mutex sinkMutex_;
  UnitSink unitSink_;
  PushResultSink pushResultSink_;
  VideoUnitObserver videoUnitObserver_;
  std::atomic<uint64_t> stoppingRefusals_{0};
  std::atomic<uint64_t> unannouncedUnits_{0};
  std::atomic<uint64_t> unparsedUnits_{0};
  // Lives on the thread that created the transport (the record thread): ControlRecord is
  // emitted there, from the bounded record queue.
  std::unique_ptr<QObject> recordContext_;
};

}  // namespace zorvanesse::transport
