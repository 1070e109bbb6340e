/*
 * Runs one RTC connection attempt at a time as a Runtime that PrepareNow builds on the object's
 * thread: the session, the two bounded event hand-overs, the input sender, audio numbering and
 * per-stream reorder buffers. An epoch counter, bumped by Prepare, Disconnect, Stop and
 * destruction, makes posted work, timers and library callbacks from an older attempt return
 * without acting. Session events reach OnSessionEvent on the object's thread. AdvanceHandshake
 * sends the encoded hello once the init channel is open. After the acknowledgement and the five
 * channels, it announces four input streams and emits Connected. Video and audio callbacks arrive
 * on library threads and pass through parsing, stream checks and reorder buffers to the sinks.
 */
#include "transport/RtcTransport.h"

#include <opus/opus.h>

#include <QJsonArray>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/records/PacketFraming.h"
#include "common/wire/SessionHello.h"
#include "diagnostics/Logging.h"
#include "diagnostics/Secrets.h"
#include "transport/AccessUnitReorderBuffer.h"
#include "transport/InboundRecords.h"
#include "transport/MediaUnits.h"
#include "transport/RtcEventDispatcher.h"
#include "transport/WifiStreamingSession.h"

namespace zorvanesse::transport {

using diagnostics::InputLogCategory;
using diagnostics::NetLogCategory;
using zorvan::Session;

namespace {

constexpr const char* kCreateFailed = "RTC transport could not create the session.";
constexpr const char* kPrepareFirst = "Prepare RTC before applying the answer.";
constexpr const char* kInvalidCredentials = "Invalid session credentials.";
constexpr const char* kInvalidAnswer = "The host did not return a valid RTC answer.";
constexpr const char* kHelloSendFailed = "Could not send the session handshake.";
constexpr const char* kInvalidHandshake = "Incompatible or invalid protobuf session handshake.";
constexpr const char* kLogonRejected = "Windows logon was rejected.";
constexpr const char* kApplicationsUnsupported =
    "This host does not support the requested Applications session. Update the host.";
constexpr const char* kInputInitFailed = "Input channel initialization failed.";
constexpr const char* kRouteLost = "The ICE route was lost and did not recover within 10 seconds.";
// %1 receives the channel-closed text built in OnSessionEvent.
constexpr const char* kChannelInterrupted =
    "The connection to the host was interrupted. Reconnect to continue. The remote Windows "
    "session may still be running. (%1)";
constexpr const char* kClientName = "Zorvanesse Desktop";
constexpr uint16_t kInputStreamHelloType = 0x204;

// The six client channels opened ordered and reliable, in creation order.
constexpr const char* kReliableChannels[] = {labels::kInit,    labels::kMouse,
                                             labels::kKeyboard, labels::kControl,
                                             labels::kAudioControl, labels::kClipboard};

// Microsecond steady clock shared by the reorder buffers and the input timestamps stamped in
// TransmitInputRecord.
uint64_t SteadyUs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Copies bytes into the std::byte vector that SendPacket takes; the size check avoids a memcpy
// from the data of an empty vector.
std::vector<std::byte> ToBytes(const std::vector<uint8_t>& packet) {
  std::vector<std::byte> out(packet.size());
  if (!packet.empty()) std::memcpy(out.data(), packet.data(), packet.size());
  return out;
}

// Writes through a volatile pointer so the zeroing stores are not dropped as dead before clear.
void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

void Wipe(std::vector<uint8_t>& bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

// Builds a 28-byte record with no trailer: magic, version 1, the little-endian type, fixed size
// 28, a flag byte and the stream kind at offset 24. Coalescable and TransmitInputRecord read the
// same header layout.
std::vector<uint8_t> InputStreamHello(uint16_t kind) {
  std::vector<uint8_t> r(28, 0);
  std::memcpy(r.data(), "VNTR", 4);
  r[4] = 1;
  r[6] = uint8_t(kInputStreamHelloType & 0xFF);
  r[7] = uint8_t(kInputStreamHelloType >> 8);
  r[8] = 28;
  r[10] = 0x02;
  r[24] = uint8_t(kind);
  return r;
}

}  // namespace

// The Windows password between ApplyAnswer and the encoded hello: one buffer, wiped when
// it goes or as soon as the hello is built.
struct RtcTransport::Secret {
  std::string bytes;
  // Destruction wipes whatever the buffer still holds, so the password is cleared however the last
  // reference goes.
  ~Secret() { Wipe(bytes); }
};

// Per-attempt state, owned by a shared_ptr. Every lambda and timer holds only a weak_ptr, so
// posted work outlives the attempt without keeping it alive. The raw pointer in userData is what
// the library callbacks cast back.
struct RtcTransport::Runtime {
  RtcTransport* owner = nullptr;
  // Compared with epoch_ by Current; a mismatch marks the runtime as stale.
  quint64 epoch = 0;
  std::shared_ptr<SessionPort> session;
  std::shared_ptr<RtcInputSender> inputSender;
  std::shared_ptr<RtcEventDispatcher> dispatcher;
  std::shared_ptr<RtcEventDispatcher> records;  // the host's records, to the record thread
  std::unique_ptr<WifiStreamingSession> wifi;

  // Guards networkStats and security, which PollStats and AdvanceHandshake write on the object's
  // thread and the getters read from any thread.
  std::mutex statsMutex;
  zorvan::ZrtcNetworkStats networkStats{};
  zorvan::ZrtcSecurityState security{};
  uint32_t statsTicks = 0;

  QString hostName;
  std::vector<uint8_t> helloBytes;  // the encoded hello until it is sent; wiped then
  uint32_t applicationsMode = 0;
  bool initOpen = false;
  bool helloSent = false;
  bool helloAcknowledged = false;
  // Bumped on every Connected and Disconnected event, so a route-loss timer can tell whether the
  // route changed after it was started.
  uint64_t routeGeneration = 0;
  std::unordered_set<std::string> openChannels;
  InboundRecords inbound;

  // Guards audio, which OnChannelRecords configures on the object's thread and OnAudioFrame stamps
  // on a library thread.
  std::mutex audioMutex;
  AudioNumbering audio;

  // Guards nativeMedia, flushArmed, reorderBuffers, announcedStreams and unannouncedLogged, shared
  // between the video callback, the flush timer and the getters.
  std::mutex mediaMutex;
  bool flushArmed = false;
  bool nativeMedia = false;
  std::unordered_map<quint32, AccessUnitReorderBuffer> reorderBuffers;
  std::array<bool, kStreamIdLimit> announcedStreams{};  // by stream id
  bool unannouncedLogged = false;
  // Atomic because it is set in OnVideoAccessUnit before mediaMutex is taken.
  std::atomic<bool> unparsedLogged{false};

  ~Runtime() { Wipe(helloBytes); }
};

// With a queued connection, the function runs later in the target object's thread through its
// event loop.
void PostToObject(QObject* target, std::function<void()> fn, Qt::ConnectionType type) {
  QMetaObject::invokeMethod(target, std::move(fn), type);
}

RtcTransport::RtcTransport(QObject* parent) : RtcTransport(LibrarySessionFactory(), parent) {}

RtcTransport::RtcTransport(SessionFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)), recordContext_(std::make_unique<QObject>()) {}

// Bumping the epoch first makes every posted lambda and pending callback of the current runtime
// return early during and after Shutdown.
RtcTransport::~RtcTransport() {
  epoch_.fetch_add(1);
  Shutdown();
  // The record hand-over is stopped: a drain still posted finds nothing to do.
  if (recordContext_->thread() != QThread::currentThread()) recordContext_.release()->deleteLater();
  std::lock_guard lock(sinkMutex_);
  unitSink_ = nullptr;
  pushResultSink_ = nullptr;
  videoUnitObserver_ = nullptr;
}

std::shared_ptr<RtcTransport::Runtime> RtcTransport::CurrentRuntime() const {
  std::lock_guard lock(transportMutex_);
  return runtime_;
}

bool RtcTransport::Current(const Runtime& runtime) const {
  return runtime.epoch == epoch_.load();
}

// QTimer::singleShot needs an event loop in the calling thread. From another thread, the timer
// start is posted to the object's thread first. Because this is the context, the timer does not
// fire once the object is gone.
void RtcTransport::StartTimer(int delayMs, std::function<void()> fn) {
  if (QThread::currentThread() == thread()) {
    QTimer::singleShot(delayMs, Qt::PreciseTimer, this, std::move(fn));
    return;
  }
  PostToObject(
      this,
      [this, delayMs, fn = std::move(fn)]() mutable {
        QTimer::singleShot(delayMs, Qt::PreciseTimer, this, std::move(fn));
      },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------- lifecycle

void RtcTransport::Prepare(const QJsonObject& networkConfiguration) {
  // The new epoch invalidates all earlier posted work; when Prepare is called twice quickly, only
  // the lambda carrying the latest epoch builds a runtime.
  const quint64 epoch = epoch_.fetch_add(1) + 1;
  connected_.store(false);
  PostToObject(
      this,
      [this, networkConfiguration, epoch] {
        if (epoch_.load() == epoch) PrepareNow(networkConfiguration, epoch);
      },
      Qt::QueuedConnection);
}

void RtcTransport::ApplyAnswer(QJsonObject answer, QString windowsUser, QString windowsPassword) {
  // Read, not bumped: ApplyAnswerNow drops the answer if Prepare, Disconnect or Stop ran in
  // between.
  const quint64 epoch = epoch_.load();
  // The password leaves the shared Qt string at once for the transport's own buffer.
  auto secret = std::make_shared<Secret>();
  {
    QByteArray utf8 = windowsPassword.toUtf8();  // a fresh, unshared buffer
    secret->bytes.assign(utf8.constData(), size_t(utf8.size()));
    // Zeroes the temporary UTF-8 copy before it is freed.
    std::memset(utf8.data(), 0, size_t(utf8.size()));
  }
  diagnostics::WipeSecret(windowsPassword);  // the caller's buffer, when it handed it over alone
  PostToObject(
      this,
      [this, answer = std::move(answer), user = std::move(windowsUser), secret, epoch]() mutable {
        ApplyAnswerNow(std::move(answer), std::move(user), std::move(secret), epoch);
      },
      Qt::QueuedConnection);
}

// The queues are stopped here on the calling thread, so nothing more is handed out at once; the
// rest of the teardown runs on the object's thread, unless a later epoch supersedes it.
void RtcTransport::Disconnect() {
  const quint64 epoch = epoch_.fetch_add(1) + 1;
  connected_.store(false);
  if (auto runtime = CurrentRuntime()) {
    if (runtime->inputSender) runtime->inputSender->Stop();
    if (runtime->dispatcher) runtime->dispatcher->Stop();
    if (runtime->records) runtime->records->Stop();
  }
  PostToObject(
      this,
      [this, epoch] {
        if (epoch_.load() == epoch) Shutdown();
      },
      Qt::QueuedConnection);
}

void RtcTransport::Stop() {
  epoch_.fetch_add(1);
  Shutdown();
}

void RtcTransport::SetMediaSinks(UnitSink unitSink, PushResultSink pushResultSink,
                                 VideoUnitObserver videoUnitObserver) {
  std::lock_guard lock(sinkMutex_);
  unitSink_ = std::move(unitSink);
  pushResultSink_ = std::move(pushResultSink);
  videoUnitObserver_ = std::move(videoUnitObserver);
}

// Swapping under the lock means a concurrent CurrentRuntime returns null from here on, while this
// local reference keeps the runtime alive until teardown ends. Does nothing when there is no
// runtime.
void RtcTransport::Shutdown() {
  connected_.store(false);
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(transportMutex_);
    runtime.swap(runtime_);
  }
  if (!runtime) return;
  if (runtime->dispatcher) {
    runtime->dispatcher->Stop();
    if (runtime->records) runtime->records->Stop();
    const auto s = runtime->dispatcher->Snapshot();
    qCInfo(NetLogCategory()).nospace()
        << "RTC callback queue: delivered=" << s.delivered << " highWater=" << s.highWater
        << " waitMaxUs=" << s.waitMaxUs << " handlerMaxUs=" << s.handlerMaxUs
        << " overflows=" << s.overflows;
  }
  if (runtime->inputSender) {
    runtime->inputSender->Stop();
    const auto s = runtime->inputSender->Snapshot();
    qCInfo(InputLogCategory()).nospace()
        << "RTC input queue: accepted=" << s.accepted << " coalesced=" << s.coalesced
        << " sent=" << s.sent << " retries=" << s.retries << " highWater=" << s.highWater;
  }
  if (runtime->session) runtime->session->Stop();
  runtime->wifi.reset();
  {
    // Held units are never delivered after the runtime ends.
    std::lock_guard lock(runtime->mediaMutex);
    // Cleared under mediaMutex, so a video callback still running finishes its push before the
    // buffers go.
    runtime->reorderBuffers.clear();
  }
}

// Tears down any earlier runtime first. The epoch is checked again because Shutdown does not
// change it, and a newer Prepare or Disconnect may have bumped it meanwhile.
void RtcTransport::PrepareNow(const QJsonObject& configuration, quint64 epoch) {
  Shutdown();
  if (epoch_.load() != epoch) return;
  auto runtime = std::make_shared<Runtime>();
  runtime->owner = this;
  runtime->epoch = epoch;
  // Lambdas stored in the runtime's own members capture this weak reference; a shared one would
  // form a cycle and the runtime would never be freed.
  std::weak_ptr<Runtime> weak = runtime;

  // Session events are posted to this object's thread. The handler copies the payload into a
  // QByteArray and ignores events of a stale runtime.
  runtime->dispatcher = std::make_shared<RtcEventDispatcher>(
      [this](std::function<void()> fn) { PostToObject(this, std::move(fn), Qt::QueuedConnection); },
      [this, weak](Session::Event event) {
        auto rt = weak.lock();
        if (!rt || !Current(*rt)) return;
        QByteArray data(reinterpret_cast<const char*>(event.data.data()),
                        qsizetype(event.data.size()));
        OnSessionEvent(rt, int(event.kind), std::move(event.text), std::move(data), event.binary);
      },
      [this, weak](const char* message) {
        auto rt = weak.lock();
        if (rt && Current(*rt)) emit ConnectionFailed(QString::fromUtf8(message), rt->epoch);
      },
      RtcEventDispatcher::Bounds{RtcEventDispatcher::kMaxEvents, kMaxPendingSessionEventBytes,
                                 RtcEventDispatcher::kOverflowMessage});
  // With every queued event at the largest message size, the count bound must be reached before
  // the byte bound.
  static_assert(kMaxPendingSessionEventBytes >=
                    RtcEventDispatcher::kMaxEvents * zorvan::kSessionMessageMaxBytes,
                "the session-event queue's byte bound must hold its count of the largest messages");

  // The host's records reach the record thread through a bounded queue: a host that sends
  // them faster than that thread handles them ends the attempt instead of growing it.
  QObject* recordContext = recordContext_.get();
  // Record hand-overs run on recordContext's thread, where ControlRecord is emitted; a stale or
  // freed runtime makes the handler do nothing.
  runtime->records = std::make_shared<RtcEventDispatcher>(
      [recordContext](std::function<void()> fn) {
        PostToObject(recordContext, std::move(fn), Qt::QueuedConnection);
      },
      [this, weak](Session::Event event) {
        auto rt = weak.lock();
        if (!rt || !Current(*rt)) return;
        emit ControlRecord(QByteArray(reinterpret_cast<const char*>(event.data.data()),
                                      qsizetype(event.data.size())),
                           rt->epoch);
      },
      [this, weak](const char* message) {
        auto rt = weak.lock();
        if (rt && Current(*rt)) emit ConnectionFailed(QString::fromUtf8(message), rt->epoch);
      },
      RtcEventDispatcher::Bounds{kMaxPendingRecords, kMaxPendingRecordBytes, kRecordOverflowMessage});

  // A factory that throws leaves the session null; the ok chain below then fails without touching
  // it and ConnectionFailed follows.
  try {
    // Runs on the library's thread; it only enqueues. The dispatcher bounds how much can pile up
    // before the object's thread catches up.
    runtime->session = factory_([weak](Session::Event event) {
      if (auto rt = weak.lock()) rt->dispatcher->Enqueue(std::move(event));
    });
  } catch (const std::exception&) {
    runtime->session = nullptr;
  }

  // Delayed drains, the Busy retries, go through a precise timer; the others are posted straight
  // to the object's thread.
  runtime->inputSender = std::make_shared<RtcInputSender>(
      [this](std::function<void()> fn, int delayMs) {
        if (delayMs > 0)
          StartTimer(delayMs, std::move(fn));
        else
          PostToObject(this, std::move(fn), Qt::QueuedConnection);
      },
      [this, weak](RtcInputSender::Channel channel, InputRecordBytes records) {
        return TransmitInputRecord(weak, channel, std::move(records));
      },
      [this, weak](const char* message) {
        auto rt = weak.lock();
        if (rt && Current(*rt)) emit Disconnected(QString::fromUtf8(message), rt->epoch);
      });

  {
    // Published before the session is created, so events and callbacks that arrive during Create
    // find the runtime current.
    std::lock_guard lock(transportMutex_);
    runtime_ = runtime;
  }
  runtime->wifi = std::make_unique<WifiStreamingSession>();

  // ICE servers: each URL of each object is one entry; the bytes live until Create returns.
  struct IceEntry {
    std::string url, username, credential;
  };
  // Owns the strings whose c_str pointers ice refers to; entries is complete before ice is built,
  // so no reallocation moves them.
  std::vector<IceEntry> entries;
  const QJsonValue servers = configuration.value(QStringLiteral("ice_servers"));
  if (servers.isArray()) {
    for (const QJsonValue& element : servers.toArray()) {
      const QJsonObject server = element.toObject();
      const QJsonValue urls = server.value(QStringLiteral("urls"));
      QJsonArray list;
      // urls may be one string or an array; a single value is wrapped so both cases take the same
      // loop.
      if (urls.isArray())
        list = urls.toArray();
      else
        list.append(urls);
      const std::string username = server.value(QStringLiteral("username")).toString().toStdString();
      const std::string credential =
          server.value(QStringLiteral("credential")).toString().toStdString();
      for (const QJsonValue& url : list)
        entries.push_back({url.toString().toStdString(), username, credential});
    }
  }
  size_t turnCount = 0;
  std::vector<zorvan::ZrtcIceServer> ice;
  for (const IceEntry& e : entries) {
    // rfind with position 0 tests for a prefix; each turn: or turns: URL counts once toward the
    // logged TURN count.
    if (e.url.rfind("turn:", 0) == 0 || e.url.rfind("turns:", 0) == 0) ++turnCount;
    ice.push_back({e.url.c_str(), e.username.c_str(), e.credential.c_str()});
  }
  qCInfo(NetLogCategory()) << "ICE configuration:" << entries.size() << "servers," << turnCount
                           << "TURN";

  zorvan::ZrtcSessionConfig config{};
  config.structSize = zorvan::kZrtcSessionConfigSize;
  config.iceServers = ice.empty() ? nullptr : ice.data();
  config.iceServerCount = ice.size();
  config.relayOnly = 0;
  // The raw runtime pointer that OnVideoAccessUnitCallback and OnAudioFrameCallback cast back.
  config.userData = runtime.get();
  config.videoCodecs = 3;
  config.onVideoAccessUnit = &RtcTransport::OnVideoAccessUnitCallback;
  config.reserved = 1;
  config.onAudioFrame = &RtcTransport::OnAudioFrameCallback;
  config.appKeyframeRecovery = 1;
  qCInfo(NetLogCategory()) << "libdatachannel/SCReAM transport ABI" << 1;

  // The && chain runs each step only while every earlier one returned Ok. The six ordered reliable
  // channels come before the relative-input channel, which is created with different arguments.
  bool ok = runtime->session != nullptr;
  try {
    SessionPort& s = *runtime->session;
    ok = ok && s.Create(config) == ZrtcResult::Ok;
    ok = ok && s.AddVideo(labels::kScreenTrack, false) == ZrtcResult::Ok;
    ok = ok && s.AddAudio(labels::kPlaybackTrack, false) == ZrtcResult::Ok;
    ok = ok && s.AddAudio(labels::kMicrophoneTrack, true) == ZrtcResult::Ok;
    for (const char* label : kReliableChannels)
      ok = ok && s.AddChannel(label, true, -1) == ZrtcResult::Ok;
    ok = ok && s.AddChannel(labels::kRelativeInput, false, 0) == ZrtcResult::Ok;
    ok = ok && s.CreateOffer() == ZrtcResult::Ok;
  } catch (const std::exception&) {
    NoteRefusal();
    ok = false;
  }
  if (!ok) emit ConnectionFailed(QString::fromUtf8(kCreateFailed), epoch);
}

void RtcTransport::ApplyAnswerNow(QJsonObject answer, QString user, std::shared_ptr<Secret> password,
                                  quint64 epoch) {
  // Returning here drops the last reference to the secret, whose destructor wipes it.
  if (epoch_.load() != epoch) return;  // the secret is wiped when the last reference goes
  auto runtime = CurrentRuntime();
  if (!runtime) {
    emit ConnectionFailed(QString::fromUtf8(kPrepareFirst), epoch);
    return;
  }
  // The SDP sits at webrtc.answer inside the answer object; a missing level yields an empty object
  // and an empty sdp string.
  const QJsonObject a = answer.value(QStringLiteral("webrtc")).toObject().value(
      QStringLiteral("answer")).toObject();
  const QString sdp = a.value(QStringLiteral("sdp")).toString();
  // The check skips the substring search when info logging is off.
  if (NetLogCategory().isInfoEnabled())
    qCInfo(NetLogCategory()) << "RTP explicit AU boundaries negotiated:"
                             << sdp.contains(QStringLiteral("generic-frame-descriptor-00"));
  {
    std::lock_guard lock(runtime->mediaMutex);
    // Both markers must appear. The flag chooses between kNativeHoldUs and kPlainHoldUs in
    // OnVideoAccessUnit and is read by NativeMediaNegotiated.
    runtime->nativeMedia = sdp.contains(QStringLiteral("x-zorvan-scream:1")) &&
                           sdp.contains(QStringLiteral("zorvan-media/90000"));
    qCInfo(NetLogCategory()) << "Native SCReAM + Reed-Solomon media negotiated:"
                             << runtime->nativeMedia;
  }
  runtime->hostName = answer.value(QStringLiteral("host_name")).toString(QStringLiteral("Zorvanesse"));

  zorvan::protocol::SessionHello hello;
  hello.username = user.toStdString();
  // The password is copied into the hello and the transport buffer is wiped at once. The reset
  // drops this function's reference, so the Secret goes as soon as no other holder remains.
  hello.password = password->bytes;
  Wipe(password->bytes);
  password.reset();
  hello.ticket = answer.value(QStringLiteral("ticket")).toString().toStdString();
  hello.client_name = kClientName;
  // Applications mode sets both mode and version to 1; mode is kept so CheckAcknowledgement can
  // compare the host's reply.
  const bool applications =
      answer.value(QStringLiteral("session_mode")).toString() == QStringLiteral("applications");
  hello.mode = applications ? 1 : 0;
  hello.version = applications ? 1 : 0;
  runtime->applicationsMode = hello.mode;

  std::vector<uint8_t> packet;
  const bool encoded = zorvan::protocol::EncodeSessionHello(hello, packet);
  // The hello, which holds the password, is cleared whether or not encoding succeeded.
  zorvan::protocol::ClearSessionHello(hello);
  if (!encoded) {
    zorvan::protocol::ClearSessionHelloPacket(packet);
    emit ConnectionFailed(QString::fromUtf8(kInvalidCredentials), runtime->epoch);
    return;
  }
  // Any hello from an earlier answer on the same runtime is wiped before it is replaced.
  // ClearSessionHelloPacket then clears whatever the moved-from packet still holds.
  Wipe(runtime->helloBytes);
  runtime->helloBytes = std::move(packet);
  zorvan::protocol::ClearSessionHelloPacket(packet);

  bool ok = a.value(QStringLiteral("type")).toString() == QStringLiteral("answer");
  if (ok) {
    try {
      // The temporary QByteArray lives until the end of the full expression, so constData stays
      // valid during the call.
      ok = runtime->session->SetRemote(false, sdp.toUtf8().constData()) == ZrtcResult::Ok;
    } catch (const std::exception&) {
      NoteRefusal();
      ok = false;
    }
  }
  if (!ok) emit ConnectionFailed(QString::fromUtf8(kInvalidAnswer), runtime->epoch);
}

// ---------------------------------------------------------------- session events

void RtcTransport::OnSessionEvent(const std::shared_ptr<Runtime>& runtime, int kind,
                                  std::string label, QByteArray data, bool binary) {
  // Runs on the object's thread, called by the dispatcher's handler only for a current runtime.
  switch (Session::EventKind(kind)) {
    case Session::EventKind::LocalOffer: {
      QJsonObject offer{{QStringLiteral("type"), QStringLiteral("offer")},
                        {QStringLiteral("sdp"), QString::fromUtf8(data)}};
      emit OfferPrepared(offer, runtime->epoch);
      return;
    }
    case Session::EventKind::Connected:
      // A Connected after a Disconnected changes the generation, so that timer sees a mismatch and
      // stays silent. Example: a disconnect sets 5 and starts a timer; a reconnect sets 6; the
      // timer finds 6 and emits nothing.
      ++runtime->routeGeneration;
      qCInfo(NetLogCategory()) << "ICE/DTLS connected";
      return;
    case Session::EventKind::Disconnected: {
      const uint64_t generation = ++runtime->routeGeneration;
      qCWarning(NetLogCategory())
          << "ICE/DTLS disconnected; allowing 10 seconds for route recovery";
      std::weak_ptr<Runtime> weak = runtime;
      // After kRouteLossMs, Disconnected is emitted only if no other route event came in and the
      // runtime is still current.
      StartTimer(kRouteLossMs, [this, weak, generation] {
        auto rt = weak.lock();
        if (!rt || !Current(*rt) || rt->routeGeneration != generation) return;
        emit Disconnected(QString::fromUtf8(kRouteLost), rt->epoch);
      });
      return;
    }
    case Session::EventKind::Error:
      emit ConnectionFailed(QString::fromUtf8(data), runtime->epoch);
      return;
    case Session::EventKind::ChannelOpen:
      // Opening the init channel makes the hello sendable; the five other channels are required
      // before Connected. AdvanceHandshake checks both on every call.
      runtime->openChannels.insert(label);
      if (label == labels::kInit) runtime->initOpen = true;
      AdvanceHandshake(runtime);
      return;
    case Session::EventKind::ChannelClosed: {
      const QString text =
          QStringLiteral("RTC channel %1 closed: %2")
              .arg(QString::fromStdString(label),
                   data.isEmpty() ? QStringLiteral("peer/transport closed") : QString::fromUtf8(data));
      qCWarning(NetLogCategory()).noquote() << text;
      emit Disconnected(QString::fromUtf8(kChannelInterrupted).arg(text), runtime->epoch);
      return;
    }
    case Session::EventKind::ChannelMessage:
      // The only message expected on init is the host's acknowledgement of the hello.
      if (label == labels::kInit) {
        CheckAcknowledgement(runtime, data, binary);
        return;
      }
      // Any other message also re-runs the idempotent handshake step. Only binary messages on the
      // three record channels are parsed as records.
      AdvanceHandshake(runtime);
      if (binary && (label == labels::kServerControl || label == labels::kWindowPixels ||
                     label == labels::kClipboard))
        OnChannelRecords(runtime, label, data);
      return;
    case Session::EventKind::SelectedRoute: {
      const QString text = QString::fromUtf8(data);
      qCInfo(NetLogCategory()).noquote() << "ICE selected route:" << text;
      // Relay is reported when either candidate in the route text is of relay type.
      const bool relay = text.contains(QStringLiteral("local=relay/"), Qt::CaseInsensitive) ||
                         text.contains(QStringLiteral("remote=relay/"), Qt::CaseInsensitive) ||
                         text.contains(QStringLiteral(" typ relay"), Qt::CaseInsensitive);
      emit RouteChanged(relay ? QStringLiteral("Relay") : QStringLiteral("Direct"), runtime->epoch);
      return;
    }
    case Session::EventKind::GatheringState:
      qCInfo(NetLogCategory()).noquote() << QString::fromUtf8(data);
      return;
    default:
      AdvanceHandshake(runtime);
      return;
  }
}

// The ack must be binary and decodable. A nonzero status is a rejection, using the host's message
// if it sent one. A zero status is accepted only when the mode matches the one requested and, in
// applications mode, the version is 1. Example: applications requested, host acks mode 0, so
// kApplicationsUnsupported.
void RtcTransport::CheckAcknowledgement(const std::shared_ptr<Runtime>& runtime,
                                        const QByteArray& data, bool binary) {
  zorvan::protocol::SessionHelloAck ack;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.constData()),
                                       size_t(data.size()));
  if (!binary || !zorvan::protocol::DecodeSessionHelloAck(bytes, ack)) {
    emit ConnectionFailed(QString::fromUtf8(kInvalidHandshake), runtime->epoch);
    return;
  }
  if (ack.status != 0) {
    emit ConnectionFailed(ack.message.empty() ? QString::fromUtf8(kLogonRejected)
                                              : QString::fromStdString(ack.message),
                          runtime->epoch);
    return;
  }
  if (ack.mode == runtime->applicationsMode && (ack.mode == 0 || ack.version == 1)) {
    runtime->helloAcknowledged = true;
    qCInfo(NetLogCategory()) << "Session handshake acknowledged";
    AdvanceHandshake(runtime);
    return;
  }
  emit ConnectionFailed(QString::fromUtf8(kApplicationsUnsupported), runtime->epoch);
}

// Called after many kinds of events and safe to repeat: the hello goes out at most once, and the
// rest runs until connected_ is set. Each stage returns early until its condition holds.
void RtcTransport::AdvanceHandshake(const std::shared_ptr<Runtime>& runtime) {
  // Needs the init channel open and an encoded hello; an answer not yet applied leaves helloBytes
  // empty and defers the send.
  if (runtime->initOpen && !runtime->helloSent && !runtime->helloBytes.empty()) {
    ZrtcResult result = ZrtcResult::Failed;
    try {
      result = runtime->session->SendMessage(labels::kInit, runtime->helloBytes.data(),
                                             runtime->helloBytes.size(), true);
    } catch (const std::exception&) {
      NoteRefusal();
    }
    if (result != ZrtcResult::Ok) {
      emit ConnectionFailed(QString::fromUtf8(kHelloSendFailed), runtime->epoch);
      return;
    }
    runtime->helloSent = true;
    // Wipes and empties the sent hello, so the password bytes do not stay in memory for the rest
    // of the session.
    zorvan::protocol::ClearSessionHelloPacket(runtime->helloBytes);
    qCInfo(NetLogCategory()) << "Session hello sent";
  }
  if (!runtime->helloAcknowledged || connected_.load()) return;
  // Every reliable channel except init must be open before the streams are announced.
  for (const char* label : {labels::kMouse, labels::kKeyboard, labels::kControl,
                            labels::kAudioControl, labels::kClipboard})
    if (runtime->openChannels.count(label) == 0) return;

  // Each of these four channels gets an InputStreamHello naming its own kind, 1 to 4; the first
  // one that cannot be framed into exactly one packet or sent fails the attempt.
  const std::pair<const char*, uint16_t> announcements[] = {
      {labels::kMouse, 1}, {labels::kKeyboard, 2}, {labels::kControl, 3}, {labels::kAudioControl, 4}};
  for (const auto& [label, kind] : announcements) {
    const std::vector<uint8_t> record = InputStreamHello(kind);
    std::vector<std::vector<uint8_t>> packets;
    bool ok = zorvan::protocol::EncodePacket(record, packets) && packets.size() == 1;
    if (ok) {
      auto bytes = ToBytes(packets[0]);
      try {
        ok = runtime->session->SendPacket(label, bytes, kControlBufferLimit) == ZrtcResult::Ok;
      } catch (const std::exception&) {
        NoteRefusal();
        ok = false;
      }
    }
    if (!ok) {
      emit ConnectionFailed(QString::fromUtf8(kInputInitFailed), runtime->epoch);
      return;
    }
  }
  try {
    const auto security = runtime->session->SecurityState();
    std::lock_guard lock(runtime->statsMutex);
    runtime->security = security;
  } catch (const std::exception&) {
    NoteRefusal();  // stopping: the session stays unprotected in the figures
  }
  // The exchange ensures only one Connected emission, stats poll and initial-record hand-over,
  // even when two calls reach here.
  if (connected_.exchange(true)) return;
  qCInfo(NetLogCategory()) << "RTC session connected";
  emit Connected(runtime->hostName, runtime->epoch);
  PollStats(runtime);
  // The records TakeInitialRecords yields go through the same bounded hand-over to the record
  // thread as later ones.
  runtime->inbound.TakeInitialRecords(
      [&runtime](InboundRecords::Record&& record) { HandOverRecord(*runtime, std::move(record)); });
}

// ---------------------------------------------------------------- inbound

void RtcTransport::OnChannelRecords(const std::shared_ptr<Runtime>& runtime,
                                    const std::string& label, const QByteArray& message) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(message.constData()),
                                       size_t(message.size()));
  // InboundRecords calls back for three kinds of outcome: a record to hand over, an audio
  // configuration record, and a stream announcement. A non-null return is the failure text that
  // ends the session.
  const char* failure = runtime->inbound.OnMessage(
      label, bytes, connected_.load(),
      [&runtime](InboundRecords::Record&& record) { HandOverRecord(*runtime, std::move(record)); },
      [&runtime](std::span<const uint8_t> record) {
        std::lock_guard lock(runtime->audioMutex);
        runtime->audio.Configure(record);
      },
      [&runtime](uint32_t streamId) {
        // Outside applications mode only stream ids below kMonitorStreams are accepted;
        // kStreamIdLimit is also the size of announcedStreams, so the index stays in range.
        const quint32 limit = runtime->applicationsMode != 0 ? kStreamIdLimit : kMonitorStreams;
        if (streamId >= limit) return;
        std::lock_guard lock(runtime->mediaMutex);
        runtime->announcedStreams[streamId] = true;
      });
  if (failure != nullptr) emit Disconnected(QString::fromUtf8(failure), runtime->epoch);
}

// Wraps the record as a binary ChannelMessage event. An overflow of the records queue ends the
// attempt with kRecordOverflowMessage.
void RtcTransport::HandOverRecord(Runtime& runtime, std::vector<uint8_t>&& record) {
  Session::Event event;
  event.kind = Session::EventKind::ChannelMessage;
  event.binary = true;
  event.data.resize(record.size());
  if (!record.empty()) std::memcpy(event.data.data(), record.data(), record.size());
  record.clear();
  runtime.records->Enqueue(std::move(event));
}

// Called on a library thread with the userData set in PrepareNow; the owner does the work.
void RtcTransport::OnVideoAccessUnitCallback(void* userData, const zorvan::ZrtcAccessUnit* unit) {
  auto* runtime = static_cast<Runtime*>(userData);
  if (runtime == nullptr || unit == nullptr) return;
  runtime->owner->OnVideoAccessUnit(*runtime, *unit);
}

void RtcTransport::OnAudioFrameCallback(void* userData, const zorvan::ZrtcAudioFrame* frame) {
  auto* runtime = static_cast<Runtime*>(userData);
  if (runtime == nullptr || frame == nullptr) return;
  runtime->owner->OnAudioFrame(*runtime, *frame);
}

void RtcTransport::OnVideoAccessUnit(Runtime& runtime, const zorvan::ZrtcAccessUnit& au) {
  // Stale runtimes, units before Connected and null data are dropped without counting.
  if (!Current(runtime) || !connected_.load() || au.data == nullptr) return;
  auto unit = ParseFrameMetadata(std::span<const uint8_t>(au.data, au.size), au.codec);
  if (!unit) {
    unparsedUnits_.fetch_add(1);
    // exchange makes the warning appear once per runtime; later drops only raise unparsedUnits_.
    if (!runtime.unparsedLogged.exchange(true)) {
      qCWarning(NetLogCategory()) << "Dropping a video unit of" << au.size << "bytes, codec" << au.codec
                                  << "without valid frame metadata (further drops are only counted)";
    }
    return;
  }
  unit->fecRepaired = au.fecRepaired != 0;
  unit->dataShards = au.dataShards;
  unit->dataShardsReceived = au.dataShardsReceived;
  unit->parityShards = au.parityShards;
  unit->parityShardsReceived = au.parityShardsReceived;
  unit->blocksRepaired = au.blocksRepaired;

  std::lock_guard lock(runtime.mediaMutex);
  // Units of a stream the host has not announced are dropped and counted; the warning appears once
  // per runtime.
  if (unit->streamId >= kStreamIdLimit || !runtime.announcedStreams[unit->streamId]) {
    unannouncedUnits_.fetch_add(1);
    if (!runtime.unannouncedLogged) {
      runtime.unannouncedLogged = true;
      qCWarning(NetLogCategory()) << "Dropping video units of stream" << unit->streamId
                                  << "which the host never configured (further drops are only counted)";
    }
    return;
  }
  const uint64_t now = SteadyUs();
  // operator[] creates the stream's buffer on its first unit; ForgetStream removes it.
  AccessUnitReorderBuffer& buffer = runtime.reorderBuffers[unit->streamId];
  auto released =
      buffer.Push(std::move(unit), now, runtime.nativeMedia ? kNativeHoldUs : kPlainHoldUs);
  // Released units are delivered with mediaMutex held, and DeliverUnit then takes sinkMutex_: the
  // lock order is mediaMutex first.
  for (auto& [released_unit, result] : released) DeliverUnit(std::move(released_unit), result);
  // flushArmed keeps at most one flush timer pending for all streams, however many units arrive.
  if (buffer.HoldsUnits() && !runtime.flushArmed) {
    runtime.flushArmed = true;
    ScheduleReorderFlush(CurrentRuntime());
  }
}

void RtcTransport::OnAudioFrame(Runtime& runtime, const zorvan::ZrtcAudioFrame& frame) {
  if (!Current(runtime) || !connected_.load() || frame.data == nullptr || frame.size == 0) return;
  // Sizes beyond the opus_int32 range are dropped rather than truncated in the cast below.
  if (frame.size > 0x7FFFFFFF) return;
  const int samples = opus_packet_get_nb_samples(frame.data, opus_int32(frame.size), 48000);
  // Opus counts samples at 48 kHz; 5760 is the 120 ms maximum for a packet. Example: a 20 ms
  // packet gives 960.
  if (samples < 1 || samples > 5760) return;
  auto unit = std::make_shared<CompletedAccessUnit>();
  {
    std::lock_guard lock(runtime.audioMutex);
    // A false Stamp means no configuration yet or a timestamp not after the last one; the frame is
    // dropped.
    if (!runtime.audio.Stamp(frame.timestamp, samples, *unit)) return;
  }
  unit->kind = zorvan::protocol::MediaKind::Audio;
  unit->codec = 16;
  unit->videoMetadata3 = 48000;  // clock rate
  unit->videoMetadata4 = uint16_t(samples);
  // The 48 kHz RTP timestamp is converted to microseconds in 64 bits so the product cannot wrap.
  // Example: 96000 becomes 2000000.
  unit->pts = uint64_t(frame.timestamp) * 1000000 / 48000;
  unit->bytes.resize(frame.size);
  std::memcpy(unit->bytes.data(), frame.data, frame.size);
  PushResult result;
  result.kind = zorvan::protocol::PushResultKind::Delivered;
  DeliverUnit(std::move(unit), result);
}

// ---------------------------------------------------------------- media sinks

void RtcTransport::DeliverUnit(std::shared_ptr<CompletedAccessUnit> unit, const PushResult& result) {
  // The sinks are copied under sinkMutex_ and called after it is released, so a sink may call
  // SetMediaSinks without deadlocking.
  UnitSink unitSink;
  PushResultSink pushResultSink;
  VideoUnitObserver observer;
  {
    std::lock_guard lock(sinkMutex_);
    unitSink = unitSink_;
    pushResultSink = pushResultSink_;
    observer = videoUnitObserver_;
  }
  if (unit->kind == zorvan::protocol::MediaKind::Video && observer) observer(*unit);
  // The push-result sink hears only about results that need a key frame or report lost units.
  if ((result.keyFrameNeeded || result.loss.unitsLost != 0) && pushResultSink)
    pushResultSink(result);
  if (unitSink) unitSink(std::move(unit));
}

void RtcTransport::ScheduleReorderFlush(const std::shared_ptr<Runtime>& runtime) {
  if (!runtime) return;
  std::weak_ptr<Runtime> weak = runtime;
  StartTimer(kReorderFlushMs, [this, weak] { FlushReorderBuffers(weak); });
}

// Delivers every unit whose hold has expired, across all streams, and re-arms itself while any
// buffer still holds units. A stale runtime, or a disconnect, leaves flushArmed set, so no new
// timer is armed for that runtime.
void RtcTransport::FlushReorderBuffers(const std::weak_ptr<Runtime>& weak) {
  auto runtime = weak.lock();
  if (!runtime || !Current(*runtime) || !connected_.load()) return;
  std::lock_guard lock(runtime->mediaMutex);
  const uint64_t now = SteadyUs();
  runtime->flushArmed = false;
  bool holding = false;
  for (auto& [stream, buffer] : runtime->reorderBuffers) {
    for (auto& [unit, result] : buffer.Expire(now)) DeliverUnit(std::move(unit), result);
    holding = holding || buffer.HoldsUnits();
  }
  if (holding) {
    runtime->flushArmed = true;
    ScheduleReorderFlush(runtime);
  }
}

void RtcTransport::ForgetStream(bool erase, quint32 streamId) {
  auto runtime = CurrentRuntime();
  if (!runtime) return;
  std::lock_guard lock(runtime->mediaMutex);
  // With erase false, the call only takes the lock and changes nothing.
  if (erase) runtime->reorderBuffers.erase(streamId);
}

// ---------------------------------------------------------------- outbound

bool RtcTransport::SendOnChannel(const char* label, const QByteArray& records) {
  auto runtime = CurrentRuntime();
  if (!runtime || !connected_.load() || records.isEmpty()) return false;
  std::vector<std::vector<uint8_t>> packets;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(records.constData()),
                                       size_t(records.size()));
  if (!zorvan::protocol::EncodePacket(bytes, packets)) return false;
  // The relative-input channel accepts only records that fit a single packet.
  if (std::strcmp(label, labels::kRelativeInput) == 0 && packets.size() != 1) return false;
  try {
    for (auto& packet : packets) {
      auto message = ToBytes(packet);
      if (runtime->session->SendPacket(label, message, kControlBufferLimit) != ZrtcResult::Ok)
        return false;
    }
  } catch (const std::exception&) {
    NoteRefusal();
    return false;
  }
  return true;
}

bool RtcTransport::SendControl(const QByteArray& records) {
  return SendOnChannel(labels::kControl, records);
}
bool RtcTransport::SendClipboard(const QByteArray& records) {
  return SendOnChannel(labels::kClipboard, records);
}
bool RtcTransport::SendAudioControl(const QByteArray& records) {
  return SendOnChannel(labels::kAudioControl, records);
}

bool RtcTransport::SendMicrophone(const QByteArray& packet, quint32 rtpTimestamp) {
  auto runtime = CurrentRuntime();
  if (!runtime || !connected_.load()) return false;
  try {
    return runtime->session->SendAudio(labels::kMicrophoneTrack, packet.constData(),
                                       size_t(packet.size()), rtpTimestamp) == ZrtcResult::Ok;
  } catch (const std::exception&) {
    NoteRefusal();
    return false;
  }
}

bool RtcTransport::EnqueueInput(RtcInputSender::Channel channel, const QByteArray& records,
                                bool coalesce) {
  auto runtime = CurrentRuntime();
  if (!runtime || !Current(*runtime) || !connected_.load()) return false;
  // The bytes are copied out of the QByteArray so the sender's queue owns them.
  InputRecordBytes bytes(reinterpret_cast<const uint8_t*>(records.constData()),
                         reinterpret_cast<const uint8_t*>(records.constData()) + records.size());
  return runtime->inputSender->Enqueue(channel, std::move(bytes), coalesce);
}

bool RtcTransport::SendKeyboard(const QByteArray& records) {
  return EnqueueInput(RtcInputSender::Channel::Keyboard, records, false);
}

bool RtcTransport::SendMouse(const QByteArray& record, bool coalesce) {
  return EnqueueInput(RtcInputSender::Channel::Mouse, record, coalesce);
}

// Runs on the object's thread from the input sender's drain. It stamps each timestamped record,
// frames the batch into one packet and maps the session's result to Sent, Busy or Failed.
RtcInputSender::Result RtcTransport::TransmitInputRecord(const std::weak_ptr<Runtime>& weak,
                                                         RtcInputSender::Channel channel,
                                                         InputRecordBytes records) {
  auto runtime = weak.lock();
  if (!runtime || !Current(*runtime) || !connected_.load()) return RtcInputSender::Result::Failed;
  const uint64_t nowUs = SteadyUs();
  size_t offset = 0;
  // Walks the records in the batch, each of a fixed part plus a trailer; a header whose sizes do
  // not fit the rest of the buffer stops the walk.
  while (records.size() - offset >= 24) {
    uint8_t* p = records.data() + offset;
    const uint16_t fixedSize = uint16_t(p[8] | p[9] << 8);
    const uint16_t flags = uint16_t(p[10] | p[11] << 8);
    const uint32_t trailing = uint32_t(p[12]) | uint32_t(p[13]) << 8 | uint32_t(p[14]) << 16 |
                              uint32_t(p[15]) << 24;
    if (fixedSize < 24 || uint64_t{fixedSize} + trailing > records.size() - offset) break;
    // For a 16-byte timestamp trailer, the eight bytes at offset 8 in the trailer get the current
    // steady microseconds, little-endian. Example: fixed size 44 means record bytes 52 to 59.
    if ((flags & 0x08) != 0 && trailing == 16)
      for (int i = 0; i < 8; ++i) p[fixedSize + 8 + i] = uint8_t(nowUs >> (8 * i));
    offset += fixedSize + trailing;
  }
  std::vector<std::vector<uint8_t>> packets;
  if (!zorvan::protocol::EncodePacket(records, packets) || packets.size() != 1)
    return RtcInputSender::Result::Failed;
  auto message = ToBytes(packets[0]);
  // The limit handed to SendPacket is never below the message's own size.
  const size_t limit = std::max(kInputMinBufferLimit, message.size());
  ZrtcResult result = ZrtcResult::Failed;
  try {
    result = runtime->session->SendPacket(
        channel == RtcInputSender::Channel::Mouse ? labels::kMouse : labels::kKeyboard, message,
        limit);
  } catch (const std::exception&) {
    NoteRefusal();
    return RtcInputSender::Result::Failed;
  }
  if (result == ZrtcResult::Ok) return RtcInputSender::Result::Sent;
  // LimitReached becomes Busy, so the sender keeps the element and retries after kBusyRetryMs.
  if (result == ZrtcResult::LimitReached) return RtcInputSender::Result::Busy;
  return RtcInputSender::Result::Failed;
}

uint64_t RtcTransport::RecordOverflows() const {
  auto runtime = CurrentRuntime();
  return runtime && runtime->records ? runtime->records->Snapshot().overflows : 0;
}

bool RtcTransport::NativeMediaNegotiated() const {
  auto runtime = CurrentRuntime();
  if (!runtime) return false;
  std::lock_guard lock(runtime->mediaMutex);
  return runtime->nativeMedia;
}

zorvan::ZrtcNetworkStats RtcTransport::NetworkStats() const {
  auto runtime = CurrentRuntime();
  if (!runtime || !Current(*runtime)) return {};
  std::lock_guard lock(runtime->statsMutex);
  return runtime->networkStats;
}

zorvan::ZrtcSecurityState RtcTransport::SecurityState() const {
  auto runtime = CurrentRuntime();
  if (!runtime || !Current(*runtime) || !connected_.load()) return {};
  std::lock_guard lock(runtime->statsMutex);
  return runtime->security;
}

// Refreshes the figures every kStatsIntervalMs while the runtime is current and connected. Any
// exception from the session ends the polling. A debug line of queue figures is written every
// kStatsLogEvery polls when debug logging is on.
void RtcTransport::PollStats(const std::shared_ptr<Runtime>& runtime) {
  if (!Current(*runtime) || !connected_.load()) return;
  if (runtime->wifi) runtime->wifi->Refresh();
  zorvan::ZrtcQueueStats queue{};
  zorvan::ZrtcDataChannelStats mouse{};
  zorvan::ZrtcDataChannelStats keyboard{};
  try {
    const auto network = runtime->session->NetworkStats();
    const auto security = runtime->session->SecurityState();
    {
      std::lock_guard lock(runtime->statsMutex);
      runtime->networkStats = network;
      runtime->security = security;
    }
    queue = runtime->session->QueueStats();
    mouse = runtime->session->ChannelStats(labels::kMouse);
    keyboard = runtime->session->ChannelStats(labels::kKeyboard);
  } catch (const std::exception&) {
    NoteRefusal();
    return;  // the session is stopping: the poll ends
  }
  const auto callbacks = runtime->dispatcher->Snapshot();
  const auto input = runtime->inputSender->Snapshot();
  ++runtime->statsTicks;
  if (runtime->statsTicks % kStatsLogEvery == 0 && NetLogCategory().isDebugEnabled()) {
    qCDebug(NetLogCategory()).nospace()
        << "RTC queues: input=" << input.queued << " inputPeak=" << input.highWater
        << " callbacks=" << callbacks.queued << " callbackPeak=" << callbacks.highWater
        << " callbackWaitMaxUs=" << callbacks.waitMaxUs
        << " callbackHandlerMaxUs=" << callbacks.handlerMaxUs
        << " adapterTasks=" << queue.pendingTasks << " adapterTaskPeak=" << queue.taskPeak
        << " adapterEvents=" << queue.pendingEvents << " adapterEventPeak=" << queue.eventPeak
        << " adapterWaitMaxUs=" << queue.longestEventWaitUs
        << " mouseSctpBytes=" << mouse.bufferedAmount
        << " mouseSctpSampledPeak=" << mouse.bufferedAmountPeak
        << " mouseSctpBlocked=" << mouse.sendsRefused
        << " mouseSendWallMaxUs=" << mouse.longestSendUs
        << " keySctpBytes=" << keyboard.bufferedAmount
        << " keySctpSampledPeak=" << keyboard.bufferedAmountPeak;
  }
  std::weak_ptr<Runtime> weak = runtime;
  StartTimer(kStatsIntervalMs, [this, weak] {
    if (auto rt = weak.lock()) PollStats(rt);
  });
}

}  // namespace zorvanesse::transport
